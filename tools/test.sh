#!/usr/bin/env bash
# Builds keldro and runs every test: the native build, then KELDRO.EXE
# cross-built with MinGW-w64 and tested under Wine, then the release zip.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh g++-mingw-w64-x86-64-posix wine wine64

cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release

# One Wine server for the whole run keeps each program start quick.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver -p 2>/dev/null || true  # already running is fine
trap 'wineserver -k 2>/dev/null || true' EXIT
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true

cmake --preset windows
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows
cpack --preset windows
