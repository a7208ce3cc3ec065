#!/usr/bin/env bash
# The bundled demo in a window under a virtual X server, as scripts/run shows
# it, once with the software renderer and once with the OpenGL renderer at
# internal scale 1 (native resolution): each run lasts QR_WINDOW_SECONDS
# (default 60) seconds of guest frames, and the guest frame count of
# psx_freeze_heartbeat.json (rewritten every 100 ms) is read every 20 ms. Each
# count is timed by the file's own modification time (the moment the program
# wrote it), not by when it was read: timed by the reading, each second's count
# was off by up to the reading interval at either end, a frame or two. The
# frames of every whole second (the count between two seconds, interpolated
# between writes) are printed with the slowest second; the demo holds its pace
# when every second has at least 59 new frames.
#
#   bench/window_fps.sh [build folder]     (default build/, or $QR_BUILD_DIR)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QR_BUILD_DIR:-$root/build}}
# The program runs in a scratch folder, so a relative build folder is made whole.
[ -d "$build" ] && build=$(cd "$build" && pwd)
exe="$build/app/quillrune"
seconds=${QR_WINDOW_SECONDS:-60}
[ -x "$exe" ] || {
  echo "window_fps: no program at $exe (build first)" >&2
  exit 2
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The demo's configuration with the internal resolution at its native scale
# (the OpenGL renderer's scale 1); the software renderer always draws at it.
sed 's/^\[video\]$/[video]\ninternal_resolution = "native"/' "$build/app/game.toml" >"$work/game.toml"
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
status=0
for renderer in software opengl; do
  dir="$work/$renderer"
  mkdir -p "$dir/state"
  # The program runs under timeout, whose process id is kept to stop it once
  # the frames are counted (timeout hands the signal on to the program).
  (cd "$dir" && exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c 'echo $$ >"$0/timeout.pid"; exec timeout "$@"' \
    "$dir" $((seconds + 60)) "$exe" --renderer "$renderer" --game "$work/game.toml" --memcard-dir "$dir/state" \
    >"$dir/out.txt" 2>&1) &
  runner=$!
  if ! python3 - "$dir/psx_freeze_heartbeat.json" "$seconds" "$renderer" <<'PY'; then status=1; fi
import json, os, sys, time
path, seconds, renderer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
samples = []  # (write time of the heartbeat, guest frame count)
deadline = time.monotonic() + seconds + 50
while time.monotonic() < deadline:
    try:
        # The file is replaced whole (written under a temporary name, then
        # renamed), so the opened file's time belongs to the count it holds.
        with open(path) as f:
            written = os.fstat(f.fileno()).st_mtime_ns * 1e-9
            frame = json.load(f)["frame_count"]
    except (OSError, ValueError, KeyError):
        frame = None
    if frame is not None and frame > 0:
        if not samples or written > samples[-1][0]:
            samples.append((written, frame))
        if samples[-1][0] - samples[0][0] >= seconds + 1:
            break
    time.sleep(0.02)
if len(samples) < 2 or samples[-1][0] - samples[0][0] < seconds:
    print(f"{renderer}: the heartbeat showed no {seconds} s of guest frames ({len(samples)} readings)")
    sys.exit(1)

def frames_at(t):
    # The count at host time t, interpolated between the readings around it.
    for (t0, f0), (t1, f1) in zip(samples, samples[1:]):
        if t0 <= t <= t1:
            return f0 + (f1 - f0) * (t - t0) / (t1 - t0)
    return samples[-1][1]

start = samples[0][0]
per_second = [frames_at(start + k + 1) - frames_at(start + k) for k in range(seconds)]
slowest = min(per_second)
worst = per_second.index(slowest)
print(f"{renderer}: frames per second over {seconds} s: " + " ".join(f"{v:.0f}" for v in per_second))
verdict = "holds 59.94" if slowest >= 59 else "below 59"
print(f"{renderer}: slowest second {slowest:.1f} frames (second {worst + 1}), "
      f"mean {sum(per_second) / seconds:.2f}; {verdict}")
sys.exit(0 if slowest >= 59 else 1)
PY
  [ -f "$dir/timeout.pid" ] && kill "$(cat "$dir/timeout.pid")" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
