# Cross-build for 32-bit x86 Linux, tested under qemu-i386, which runs even
# where the kernel runs no 32-bit programs. The compiler's default is
# Debian's i386 baseline: i686 without SSE2, so floating point goes through
# the x87 unit and its 80-bit intermediates, as in the 32-bit Windows
# program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KELDRO_TRIPLET i686-linux-gnu)
set(KELDRO_EMULATORS qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
