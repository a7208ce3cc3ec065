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
# when every second has at least 59 new frames. Beside them it prints what the
# paced run costs: the CPU time of the program's main thread and of the whole
# process over the counted seconds (from /proc, after the first
# QR_WINDOW_WARMUP seconds, default 6), as a share of one core. A third run
# repeats the software renderer with the idle-loop skip on (PSX_IDLE_SKIP=1).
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
warmup=${QR_WINDOW_WARMUP:-6}
for run in software opengl software+idle-skip; do
  renderer=${run%%+*}
  idle=0
  [ "$run" != "$renderer" ] && idle=1
  dir="$work/$run"
  mkdir -p "$dir/state"
  # The program runs under timeout, whose process id is kept to stop it once
  # the frames are counted (timeout hands the signal on to the program).
  (cd "$dir" && PSX_IDLE_SKIP=$idle exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c 'echo $$ >"$0/timeout.pid"; exec timeout "$@"' \
    "$dir" $((seconds + 60)) "$exe" --renderer "$renderer" --game "$work/game.toml" --memcard-dir "$dir/state" \
    >"$dir/out.txt" 2>&1) &
  runner=$!
  if ! python3 - "$dir/psx_freeze_heartbeat.json" "$seconds" "$run" "$dir/timeout.pid" "$exe" "$warmup" <<'PY'; then status=1; fi
import json, os, sys, time
path, seconds, renderer, timeout_pid_file, exe, warmup = sys.argv[1:7]
seconds, warmup = int(seconds), float(warmup)
samples = []  # (write time of the heartbeat, guest frame count)
tick = os.sysconf("SC_CLK_TCK")

def program_pid():
    # The program is the child of timeout, whose id the runner wrote down.
    try:
        tpid = open(timeout_pid_file).read().split()[0]
        for child in open(f"/proc/{tpid}/task/{tpid}/children").read().split():
            if os.path.realpath(f"/proc/{child}/exe") == os.path.realpath(exe):
                return child
    except (OSError, IndexError):
        pass
    return None

def cpu_seconds(stat_path):
    # utime and stime, fields 14 and 15, after the command name in parentheses.
    fields = open(stat_path).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

pid, cpu_start, cpu_end, first_frame_at = None, None, None, None
deadline = time.monotonic() + seconds + 50 + warmup
while time.monotonic() < deadline:
    if pid is None:
        pid = program_pid()
    try:
        # The file is replaced whole (written under a temporary name, then
        # renamed), so the opened file's time belongs to the count it holds.
        with open(path) as f:
            written = os.fstat(f.fileno()).st_mtime_ns * 1e-9
            frame = json.load(f)["frame_count"]
    except (OSError, ValueError, KeyError):
        frame = None
    if frame is not None and frame > 0:
        if cpu_start is None:
            # The counted seconds begin after the warm-up.
            if pid is not None and first_frame_at is not None and time.monotonic() - first_frame_at >= warmup:
                try:
                    cpu_start = (time.monotonic(), cpu_seconds(f"/proc/{pid}/task/{pid}/stat"),
                                 cpu_seconds(f"/proc/{pid}/stat"))
                except OSError:
                    pass
            elif first_frame_at is None:
                first_frame_at = time.monotonic()
        if cpu_start is not None and (not samples or written > samples[-1][0]):
            samples.append((written, frame))
        if samples and samples[-1][0] - samples[0][0] >= seconds + 1:
            try:
                cpu_end = (time.monotonic(), cpu_seconds(f"/proc/{pid}/task/{pid}/stat"),
                           cpu_seconds(f"/proc/{pid}/stat"))
            except OSError:
                cpu_end = None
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
if cpu_start and cpu_end:
    wall = cpu_end[0] - cpu_start[0]
    print(f"{renderer}: CPU over {wall:.0f} s: main thread {100 * (cpu_end[1] - cpu_start[1]) / wall:.1f} % of a core, "
          f"whole process {100 * (cpu_end[2] - cpu_start[2]) / wall:.1f} %")
else:
    print(f"{renderer}: no CPU figures (the program's /proc entry was not found)")
sys.exit(0 if slowest >= 59 else 1)
PY
  [ -f "$dir/timeout.pid" ] && kill "$(cat "$dir/timeout.pid")" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
