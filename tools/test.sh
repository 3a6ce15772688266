#!/usr/bin/env bash
# Builds keldro and runs every test:
#   1. the native build's unit and end-to-end tests, the manual page's
#      checks and the install tree;
#   2. the same under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer;
#   3. KELDRO.EXE cross-built with MinGW-w64, its tests run under Wine, and
#      the release zip;
#   4. each fuzz target for KELDRO_FUZZ_SECONDS (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh g++-mingw-w64-x86-64-posix wine wine64 clang libclang-rt-dev e2fsprogs \
  mandoc man-db

step() { printf '\n=== %s\n' "$*"; }

step "native build and tests"
cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release

step "sanitizers"
cmake --preset asan
cmake --build --preset asan -j "$(nproc)"
ctest --preset asan

step "Windows build and tests under Wine"
# One Wine server for the whole run keeps each program start quick.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p 2>/dev/null || true  # already running is fine
trap 'wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows
cpack --preset windows

step "fuzzing"
bash tools/fuzz.sh
