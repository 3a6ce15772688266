# Cross-build for 32-bit ARM Linux (ARMv7, hard float), tested under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KELDRO_TRIPLET arm-linux-gnueabihf)
set(KELDRO_EMULATORS qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
