#!/usr/bin/env bash
# The porting benchmark: builds the program for a game (bench/game.sh GAME.toml) in a Release
# folder of its own (build-bench-game/<folder of its game.toml>, or $QR_BENCH_GAME_BUILD_DIR),
# then runs bench_game (the game's guest instructions per CPU second against the console's clock)
# and bench_system (the whole program against real time) on it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$#" -lt 1 ] || [ ! -f "$1" ]; then
  echo "usage: bench/game.sh GAME.toml [bench_game arguments]" >&2
  exit 2
fi
toml=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
build=${QR_BENCH_GAME_BUILD_DIR:-$root/build-bench-game/$(basename "$(dirname "$toml")")}
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release -DQR_GAME_TOML="$toml" \
  -DQR_BUILD_TESTS=OFF -DQR_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel "${QR_BENCH_JOBS:-$(nproc)}" --target bench_game bench_system
echo "== bench_game"
"$build/bench/bench_game" "$@"
echo "== bench_system"
x=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then x=(xvfb-run -a -s "-screen 0 1280x1024x24"); fi
"${x[@]}" "$build/bench/bench_system"
