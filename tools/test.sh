#!/usr/bin/env bash
# Builds keldro and runs every test:
#   1. the native build's unit and end-to-end tests, the manual page's
#      checks, the install tree and the packages;
#   2. the same under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer;
#   3. KELDRO.EXE for 64- and 32-bit Windows cross-built with MinGW-w64, the
#      same tests run under Wine, and the release zips;
#   4. keldro for 64- and 32-bit ARM, 32-bit x86 and big-endian s390x Linux
#      cross-built, the same tests run under qemu-user (the 32-bit ARM ones
#      twice: on an ARMv6 and an ARMv7 core); the .deb and .tar.gz packages;
#   5. the same commit built again in another folder: every program and
#      package must come out byte for byte the same;
#   6. each fuzz target for KELDRO_FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 \
  g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-i686-linux-gnu g++-s390x-linux-gnu qemu-user \
  clang libclang-rt-dev e2fsprogs mandoc man-db

step() { printf '\n=== %s (%d s in)\n' "$*" "$SECONDS"; }

step "native build and tests"
cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release
cpack --preset release

step "sanitizers"
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan

# One Wine server per prefix for the whole run, started with the prefix's
# own services before any test: each program then starts quickly, and no
# service started by a test holds the test's output pipe open. The 32-bit
# build has a prefix of its own (as in its test preset): one made before
# wine32 was installed cannot run 32-bit programs.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_x86_prefix=$PWD/build/wine-x86
wine_up() {  # LOADER: makes the prefix in WINEPREFIX (default ~/.wine) ready
  mkdir -p "${WINEPREFIX:-$HOME/.wine}"
  wineserver -p 2>/dev/null || true  # already running is fine
  "$1" wineboot --init >/dev/null 2>&1 || true
}
trap 'wineserver -k 2>/dev/null || true
      WINEPREFIX=$wine_x86_prefix wineserver -k 2>/dev/null || true' EXIT

step "64-bit Windows build and tests under Wine"
wine_up /usr/lib/wine/wine64
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows
cpack --preset windows

step "32-bit Windows build and tests under Wine"
(
  export WINEPREFIX=$wine_x86_prefix WINEARCH=win32
  wine_up /usr/lib/wine/wine
  cmake --preset windows-x86
  cmake --build --preset windows-x86 -j "$(nproc)"
  ctest --preset windows-x86
  cpack --preset windows-x86
)

for preset in linux-arm64 linux-armhf linux-i386 linux-s390x; do
  step "$preset build and tests under qemu-user"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset"
done
# The same 32-bit ARM build once more, emulating an ARMv7 core.
step "linux-armhf tests again on a Cortex-A7"
ctest --preset linux-armhf-cortex-a7
cpack --preset linux-arm64
cpack --preset linux-armhf
cpack --preset linux-i386

step "reproducible builds: the same commit built again in build/rebuild"
python3 tools/reproducible.py --programs linux-s390x \
  --packages release linux-arm64 linux-armhf linux-i386 windows windows-x86

step "fuzzing"
bash tools/fuzz.sh
step "all passed"
