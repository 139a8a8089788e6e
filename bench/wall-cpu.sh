#!/usr/bin/env bash
# What the settled album wall costs: MurvaleWall in a 1280 x 720 window on Xvfb over 200 covers,
# its CPU and the X server's over one stretch once the entrance has settled and the wall only
# pans. The X server's share is the yardstick: it moves every pixel the wall shows.
#   bench/wall-cpu.sh [build folder] [seconds]
# Target: the wall <= 2 x the X server's CPU, measured together. Prints `make bench`'s
# "summary:" lines.
set -euo pipefail
source "$(dirname "$0")/lib/cpu-time.sh"
build=$(cd "${1:-build}" && pwd)
seconds=${2:-30}
[ -x "$build/src/MurvaleWall" ] || { echo "no $build/src/MurvaleWall: build first" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
    sleep 1
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# 200 covers of 600 x 600 pixels under the names the cover cache gives them.
covers=$work/home/.local/share/Murvale/covers/played
mkdir -p "$covers" "$work/frames"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=600x600:rate=25 -frames:v 200 \
    -q:v 4 "$work/frames/%03d.jpg"
i=0
for frame in "$work/frames"/*.jpg; do
    mv "$frame" "$covers/$(printf '%016x-%016x.jpg' "$i" "$((i + 1000))")"
    i=$((i + 1))
done

export HOME=$work/home XDG_DATA_HOME=$work/home/.local/share XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
"$build/src/MurvaleWall" --window >/dev/null 2>&1 &
wall=$!
pids+=("$wall")
# The entrance settles within 15 s at the latest; the first bitmap follows at once.
sleep 18
kill -0 "$wall" 2>/dev/null || { echo "MurvaleWall ended by itself" >&2; exit 1; }
# PERF_OUT=<file> records where the settled wall's time goes first.
if [ -n "${PERF_OUT:-}" ]; then
    perf record ${PERF_ARGS:--g} -p "$wall" -o "$PERF_OUT" -- sleep 20 >/dev/null 2>&1
fi

threads_ns "$wall" >"$work/wall0"; threads_ns "$xvfb" >"$work/xvfb0"; t0=$(date +%s.%N)
sleep "$seconds"
threads_ns "$wall" >"$work/wall1"; threads_ns "$xvfb" >"$work/xvfb1"; t1=$(date +%s.%N)
w=$(used_ns "$work/wall0" "$work/wall1") x=$(used_ns "$work/xvfb0" "$work/xvfb1")
awk -v w="$w" -v x="$x" -v hz=1000000000 -v s0="$t0" -v s1="$t1" -v n="$seconds" 'BEGIN {
    d = s1 - s0
    wp = 100 * w / hz / d
    xp = 100 * x / hz / d
    ok = xp > 0 && wp <= 2 * xp
    printf "settled wall: MurvaleWall %.2f %%, Xvfb %.2f %% of a core over %d s: %s\n", wp, xp, n,
        ok ? "ok" : "FAIL"
    printf "summary:\twall-cpu\tsettled wall %% of a core\t%.4g\tXvfb %% of a core\t%.4g\t%.2fx\t<= 2.00x\t%s\n",
        wp, xp, (xp > 0 ? wp / xp : 0), (ok ? "ok" : "FAIL")
    exit ok ? 0 : 1 }'
