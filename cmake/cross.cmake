# Shared by the cross-build toolchain files: Debian's cross compilers for
# KELDRO_TRIPLET, the target's headers and libraries from /usr/<triplet>
# only, and the emulator (first of KELDRO_EMULATORS found) that runs the
# built programs, tests included, on this machine, with KELDRO_EMULATOR_ARGS.
# The including file sets CMAKE_SYSTEM_NAME, CMAKE_SYSTEM_PROCESSOR,
# KELDRO_TRIPLET, KELDRO_EMULATORS and any KELDRO_EMULATOR_ARGS first.
set(CMAKE_FIND_ROOT_PATH /usr/${KELDRO_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # MinGW-w64 with posix threads.
  set(CMAKE_C_COMPILER ${KELDRO_TRIPLET}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${KELDRO_TRIPLET}-g++-posix)
  set(CMAKE_RC_COMPILER ${KELDRO_TRIPLET}-windres)
  # One self-contained .exe: no libstdc++, libgcc or winpthread DLLs needed.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
  set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
else()
  set(CMAKE_C_COMPILER ${KELDRO_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${KELDRO_TRIPLET}-g++)
  # Every program static, the unit tests too: qemu-user then runs them
  # without the target's loader and shared libraries.
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
endif()
# Debian keeps Wine's loaders themselves out of PATH, in /usr/lib/wine;
# calling the one for the program's word size skips the wrapper's guesses.
find_program(KELDRO_EMULATOR NAMES ${KELDRO_EMULATORS} HINTS /usr/lib/wine)
if(KELDRO_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELDRO_EMULATOR} ${KELDRO_EMULATOR_ARGS})
endif()
