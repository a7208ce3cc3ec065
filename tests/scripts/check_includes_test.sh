#!/usr/bin/env bash
# The layer check passes on the source tree, and fails, naming the file and the
# folders, on a tree where a lower folder reaches up.
set -euo pipefail
check=$1
tree=$2
"$check" "$tree" >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/core" "$scratch/gpu" "$scratch/gl"
printf '#include "core/bus.h"\n#include "include/psx_runtime.h"\n' > "$scratch/gpu/fine.cpp"
printf '#include "gpu/gpu.h"\n' > "$scratch/gl/fine.cpp"
"$check" "$scratch" >/dev/null
printf '#include <cstdint>\n  #  include "gl/gl_renderer.h"\n' > "$scratch/core/up.h"
if out=$("$check" "$scratch"); then
  echo "a core header that includes gl/ passed the check"; exit 1
fi
grep -q 'core/up.h:2: core/ includes gl/' <<<"$out" || { echo "unexpected report: $out"; exit 1; }
echo "layer check holds"
