#!/usr/bin/env bash
# Builds keldro and converts the bundled sample log in build/sample/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target keldro -j "$(nproc)" >/dev/null
mkdir -p build/sample
cp samples/sample.KVL build/sample/
cd build/sample
../release/keldro sample
echo "--- first lines of build/sample/sample.CSV:"
head -n 5 sample.CSV
