# Cross-build for 32-bit ARM Linux (ARMv7, hard float), tested under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KELDRO_TRIPLET arm-linux-gnueabihf)
set(KELDRO_EMULATORS qemu-arm)
# qemu-arm 7.2 passes a SIGBUS raised in a mapped file on to the program
# with the host's fault address cut to 32 bits, not the program's own
# address. With the program's memory placed at a multiple of 4 GiB in the
# host the two agree; by default qemu places it at 4 KiB, and the handler
# for a log cut short while mapped would look at the page after the fault.
set(KELDRO_EMULATOR_ARGS -B 0x100000000)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
