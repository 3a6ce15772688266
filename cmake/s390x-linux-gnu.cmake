# Cross-build for IBM Z Linux, tested under qemu-s390x. Big-endian: its tests
# show that decoding the little-endian log does not lean on the host's byte
# order.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(KELDRO_TRIPLET s390x-linux-gnu)
set(KELDRO_EMULATORS qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
