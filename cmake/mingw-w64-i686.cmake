# Cross-build for 32-bit Windows, tested under Wine's 32-bit loader (Debian
# package wine32:i386).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELDRO_TRIPLET i686-w64-mingw32)
set(KELDRO_EMULATORS wine)
# Doubles worked out in SSE2 registers, as on every other target. With the
# x87 unit's 80-bit intermediates 10000 x 0.1 comes out above 1000.0 and the
# deepest valid sounding (1000.0) is dropped. Windows 8 and later need SSE2.
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
