#!/usr/bin/env bash
# Host instructions that eight entry hooks bound elsewhere in the code add to
# each dispatch of bench_recomp_calls: callgrind counts the instructions of the
# timed runs (run_counting) without and with the hooks, and the difference is
# divided by the dispatches the benchmark prints. The count does not depend on
# the machine's load. Target: about 40 instructions per dispatch at most.
# Usage: bench/hooks_callgrind.sh [build folder] (default build-bench, then build).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-}
if [[ -z $build ]]; then
  build=$here/build-bench
  [[ -x $build/bench/bench_recomp_calls ]] || build=$here/build
fi
[[ $build = /* ]] || build=$PWD/$build
bench=$build/bench/bench_recomp_calls
command -v valgrind > /dev/null || { echo "hooks_callgrind: valgrind is not installed (scripts/setup)" >&2; exit 1; }
[[ -x $bench ]] || { echo "hooks_callgrind: $bench is not built" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # $1 = 0 or 1; prints "<instructions> <dispatches>"
  local out=$work/out.$1 log=$work/log.$1
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect='*run_counting*' \
    "$bench" --benchmark_filter="BM_generated_calls_entry_hooks_elsewhere/$1/" > "$log" 2>&1
  local ir dispatches
  ir=$(grep -m1 '^summary:' "$out" | awk '{print $2}')
  dispatches=$(grep -m1 -o 'entry hooks elsewhere [a-z]*: [0-9]* dispatches' "$log" | awk '{print $5}')
  [[ -n $ir && -n $dispatches ]] || { echo "hooks_callgrind: no count for arg $1" >&2; cat "$log" >&2; exit 1; }
  echo "$ir $dispatches"
}

read -r off_ir off_n < <(count 0)
read -r on_ir on_n < <(count 1)
[[ $off_n == "$on_n" ]] || echo "hooks_callgrind: the runs dispatched differently ($off_n, $on_n)" >&2
awk -v a="$off_ir" -v b="$on_ir" -v n="$on_n" 'BEGIN {
  printf "entry hooks elsewhere: %.1f host instructions per dispatch (%d dispatches; %d without, %d with) (target at most about 40)\n",
         (b - a) / n, n, a, b }'
