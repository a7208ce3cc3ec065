#!/usr/bin/env bash
# Frame generation takes only what the real frames leave over: the bundled
# demo as a 30 frames-per-second game (Square held on pad 1) in a window under
# a virtual X server, with the OpenGL renderer on its render thread, runs
# QR_FRAMEGEN_SECONDS (default 30) seconds once without and once with frame
# generation. The frame report (every second) gives the program's frame rate;
# the mean after the first five seconds of each run is printed with their
# ratio, which should stay at 1 (at least 0.98), and the generated frames per
# second of the second run.
#
#   bench/framegen_fps.sh [build folder]     (default build/, or $QR_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QR_BUILD_DIR:-$root/build}}
# The program runs in a scratch folder, so a relative build folder is made whole.
[ -d "$build" ] && build=$(cd "$build" && pwd)
exe="$build/app/quillrune"
seconds=${QR_FRAMEGEN_SECONDS:-30}
[ -x "$exe" ] || {
  echo "framegen_fps: no program at $exe (build first)" >&2
  exit 2
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
for mode in off on; do
  dir="$work/$mode"
  mkdir -p "$dir/state"
  gen=0
  [ "$mode" = on ] && gen=1
  (cd "$dir" && PSX_HOLD_PADS=7fff PSX_HOST_REFRESH_HZ=60 PSX_RENDER_THREAD=1 PSX_FRAME_GEN=$gen \
    PSX_FRAME_REPORT_MS=1000 timeout -s INT "$seconds" xvfb-run -a -s "-screen 0 1280x1024x24" "$exe" \
    --renderer opengl --game "$build/app/game-4x3.toml" --memcard-dir "$dir/state" >"$dir/out.txt" 2>&1) || true
done
python3 - "$work/off/out.txt" "$work/on/out.txt" <<'PY'
import re, sys
def rates(path):
    fps, gen = [], []
    for line in open(path, errors="replace"):
        m = re.search(r"elapsed_ms=(\d+) fps=([\d.]+) .* gen_fps=([\d.]+)", line)
        if m and int(m.group(1)) >= 5000:
            fps.append(float(m.group(2)))
            gen.append(float(m.group(3)))
    return (sum(fps) / len(fps), sum(gen) / len(gen)) if fps else (0.0, 0.0)
off, _ = rates(sys.argv[1])
on, gen = rates(sys.argv[2])
if off <= 0 or on <= 0:
    print("framegen_fps: no frame report lines")
    sys.exit(1)
print(f"frame generation off: {off:.1f} fps; on: {on:.1f} fps ({on / off:.3f} of off), {gen:.1f} generated frames/s")
sys.exit(0 if on / off >= 0.98 else 1)
PY
