#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for KELDRO_FUZZ_SECONDS
# (default 60) from the seed corpus in fuzz/corpus. New inputs go to
# build/fuzz/corpus-*, never into the repository. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${KELDRO_FUZZ_SECONDS:-60}
cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)"
for target in derive_name convert; do
  work=build/fuzz/corpus-$target
  mkdir -p "$work"
  echo "fuzzing $target for $seconds s (seeds: $(ls fuzz/corpus/$target | wc -l))"
  (cd build/fuzz && "./${target}_fuzz" -max_total_time="$seconds" -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="crash-$target-" \
      "corpus-$target" "../../fuzz/corpus/$target") 2>&1 |
    grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added|==|SUMMARY)|Fuzz|derive_name:|conversion differs"
  echo "corpus now $(ls "$work" | wc -l) inputs"
done
