#!/usr/bin/env bash
# Builds keldro and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"
ctest --preset release
