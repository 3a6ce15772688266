# Cross-build for 64-bit ARM Linux, tested under qemu-aarch64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELDRO_TRIPLET aarch64-linux-gnu)
set(KELDRO_EMULATORS qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
