# Cross-build for 64-bit Windows, tested under 64-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KELDRO_TRIPLET x86_64-w64-mingw32)
set(KELDRO_EMULATORS wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
