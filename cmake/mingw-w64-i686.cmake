# Cross-build for 32-bit Windows, tested under Wine's 32-bit loader (Debian
# package wine32:i386).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELDRO_TRIPLET i686-w64-mingw32)
set(KELDRO_EMULATORS wine)
# Built for the x87 unit, so that PCs without SSE2 run it too: its 80-bit
# intermediates are why the depth is decoded by a division, exact at the
# range limits in any precision.
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
