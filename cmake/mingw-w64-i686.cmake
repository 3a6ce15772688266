# Cross-build for 32-bit Windows, tested under Wine's 32-bit loader (Debian
# package wine32:i386).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELDRO_TRIPLET i686-w64-mingw32)
set(KELDRO_EMULATORS wine)
# Where 32-bit Wine runs under qemu-i386 (a kernel that runs no 32-bit x86
# programs), the test preset sets the emulated CPU: a Pentium III, the
# oldest Wine starts on (no SSE2).
set(KELDRO_QEMU_CPUS pentium3)
# Built for the x87 unit, so that PCs without SSE2 run it too: its 80-bit
# intermediates are why the depth is decoded by a division, exact at the
# range limits in any precision.
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
