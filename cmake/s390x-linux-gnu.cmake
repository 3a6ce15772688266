# Cross-build for IBM Z Linux, tested under qemu-s390x. Big-endian: its tests
# show that decoding the little-endian log does not lean on the host's byte
# order.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KELDRO_TRIPLET s390x-linux-gnu)
set(KELDRO_EMULATORS qemu-s390x)
# qemu-s390x 7.2 passes a SIGBUS raised in a mapped file on to the program
# with the two 32-bit halves of the fault address swapped (it copies the
# host's siginfo as a pid and a uid, each byte-swapped). No setting avoids
# that, so what a log cut short while mapped does cannot be seen under it:
# the tests of that are skipped here, with this reason.
set(KELDRO_SIGBUS_UNTESTABLE "qemu-s390x 7.2 gives SIGBUS handlers a garbled fault address")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
