#!/usr/bin/env bash
# Longer fuzz runs of the disc image parsers (cue sheets and CHD containers)
# than the bounded ones of the test suite. Usage: bench/fuzz_discs.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QR_BUILD_DIR:-$root/build}
runs=${1:-5000000}
"$root/tests/fuzz/fuzz.sh" build "$build/fuzz"
for target in cue_sheet chd_image; do
  echo "== fuzz $target ($runs runs)"
  # The test suite's time cap does not apply here.
  "$build/fuzz/fuzz_$target" -runs="$runs" -seed=0 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz/work/$target/" -print_final_stats=1 \
    "$(mkdir -p "$build/fuzz/work/$target/corpus" && echo "$build/fuzz/work/$target/corpus")" \
    "$root/tests/fuzz/seeds/$target"
done
