#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them; CTest calls it (see
# tests/fuzz/CMakeLists.txt), and it can be run by hand:
#   tests/fuzz/fuzz.sh build <fuzz-build-dir>
#   tests/fuzz/fuzz.sh run <fuzz-build-dir> <target> [runs]
# A run replays every seed of tests/fuzz/seeds/<target>/ and then tries <runs>
# mutations (QR_FUZZ_RUNS, default 200000) from a fixed random seed, for at most
# QR_FUZZ_SECONDS (default 30) so that the default test run stays short, under
# AddressSanitizer and UBSan. Any crash, leak or sanitizer report fails it; the
# input that did it is kept in <fuzz-build-dir>/work/<target>/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: fuzz.sh build|run ...}
build=${2:?fuzz build directory}

case "$cmd" in
  build)
    cxx=$(command -v clang++ || command -v clang++-14 || true)
    cc=$(command -v clang || command -v clang-14 || true)
    if [ -z "$cxx" ] || [ -z "$cc" ]; then
      echo "fuzz: clang is not installed (scripts/setup installs it)" >&2
      exit 1
    fi
    generator=()
    if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
    if [ ! -f "$build/CMakeCache.txt" ]; then
      cmake -S "$here/project" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx"
    else
      # The targets' source lists are read from the fuzz sources at configure
      # time, so a changed list needs the configure step again.
      cmake -S "$here/project" -B "$build" >/dev/null
    fi
    cmake --build "$build" --parallel "$(nproc)"
    ;;
  run)
    target=${3:?fuzz target name}
    runs=${4:-${QR_FUZZ_RUNS:-200000}}
    fuzzer="$build/fuzz_$target"
    seeds="$here/seeds/$target"
    if [ ! -x "$fuzzer" ]; then
      echo "fuzz: $fuzzer was not built" >&2
      exit 1
    fi
    if [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
      echo "fuzz: no seeds in $seeds: every fuzz target needs a seed corpus" >&2
      exit 1
    fi
    work="$build/work/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    # New inputs go to the scratch corpus (first directory), never into the seeds.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
    exec "$fuzzer" -runs="$runs" -seed=1 -timeout=60 -rss_limit_mb=2048 -max_total_time="${QR_FUZZ_SECONDS:-30}" \
      -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
    ;;
  *)
    echo "fuzz: unknown command $cmd" >&2
    exit 2
    ;;
esac
