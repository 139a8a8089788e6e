#!/usr/bin/env bash
# What the open popover costs while a track plays: Murvale's CPU and the X server's, first with
# the popover closed, then open, on Xvfb with trayer as the tray and a stand-in adapter playing
# one track with a 1000 x 1000 cover. Catalogues point at a closed loopback port.
#   bench/popover-cpu.sh [build folder] [seconds per phase]
# Target: open <= 2 x closed + 1 % of a core for Murvale while the machine is busy; on a quiet
# one, open <= 1.5 x closed + 0.5 %. Prints `make bench`'s "summary:" lines: the first target
# is checked, the quiet one and the X server's shares are reported.
set -euo pipefail
source "$(dirname "$0")/lib/cpu-time.sh"
build=$(cd "${1:-build}" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$build/src/Murvale" ] || { echo "no $build/src/Murvale: build first" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
    # Murvale's own children (its adapter) are ended with it.
    [ -n "${murvale:-}" ] && pids+=($(pgrep -P "$murvale" || true))
    # Murvale first and gently, so that it ends its adapter too.
    for ((i = ${#pids[@]} - 1; i >= 0; --i)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
    sleep 2
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/adapter/MediaRemoteAdapter.framework" "$work/home/config/Murvale"
cp "$here/tests/fixtures/tools/fake-adapter.pl" "$work/adapter/mediaremote-adapter.pl"
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1000x1000 -frames:v 1 \
    "$work/cover.jpg"
art=$(base64 -w0 "$work/cover.jpg")
printf 'line {"type":"data","diff":false,"payload":{"title":"Song","artist":"Artist","album":"Album","bundleIdentifier":"org.example.player","playing":true,"artworkData":"%s"}}\n' \
    "$art" >"$work/steps"
printf '{"didAutoPopFirstLaunchV1": true, "serviceEnabled": true}\n' \
    >"$work/home/config/Murvale/com.murvale.app.json"

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
export MURVALE_ADAPTER_DIR=$work/adapter FAKE_ADAPTER_STEPS=$work/steps QT_QPA_PLATFORM=xcb
for name in CLOUD ITUNES MUSICBRAINZ COVERART DEEZER; do
    export "MURVALE_${name}_BASE=http://127.0.0.1:9"
done
unset WAYLAND_DISPLAY

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")
trayer --edge top --align right --widthtype request --height 24 --SetDockType true \
    >/dev/null 2>&1 &
pids+=("$!")
sleep 2
"$build/src/Murvale" >/dev/null 2>&1 &
murvale=$!
pids+=("$murvale")
sleep 8

# Prints "<murvale %> <xvfb %>" of one core over the phase.
measure() {
    local t0 t1
    threads_ns "$murvale" >"$work/m0"; threads_ns "$xvfb" >"$work/x0"; t0=$(date +%s.%N)
    sleep "$seconds"
    threads_ns "$murvale" >"$work/m1"; threads_ns "$xvfb" >"$work/x1"; t1=$(date +%s.%N)
    awk -v m="$(used_ns "$work/m0" "$work/m1")" -v x="$(used_ns "$work/x0" "$work/x1")" \
        -v s0="$t0" -v s1="$t1" \
        'BEGIN { d = s1 - s0; printf "%.3f %.3f\n", 100 * m / 1e9 / d, 100 * x / 1e9 / d }'
}

read -r closedM closedX < <(measure)
echo "popover closed: Murvale ${closedM} %, Xvfb ${closedX} % of a core over ${seconds} s"
# A second start opens the running one's popover and ends at once.
"$build/src/Murvale" >/dev/null 2>&1 || true
sleep 3
xwininfo -root -tree | grep "Murvale" >&2 || true
[ -n "${DEBUG_LOG:-}" ] && find "$work/home" -name "*.log" -exec tail -n 30 {} \; >&2
# PERF_OUT=<file> records where the open popover's time goes first.
if [ -n "${PERF_OUT:-}" ]; then
    perf record ${PERF_ARGS:--g} -p "$murvale" -o "$PERF_OUT" -- sleep 20 >/dev/null 2>&1
fi
read -r openM openX < <(measure)
echo "popover open:   Murvale ${openM} %, Xvfb ${openX} % of a core over ${seconds} s"
awk -v cm="$closedM" -v om="$openM" -v cx="$closedX" -v ox="$openX" 'BEGIN {
    limit = 2 * cm + 1
    quiet = 1.5 * cm + 0.5
    ok = om <= limit
    printf "target: open <= 2 x closed + 1 = %.2f %%: %s\n", limit, ok ? "ok" : "FAIL"
    printf "quiet machine: open <= 1.5 x closed + 0.5 = %.2f %%: %s\n", quiet,
        (om <= quiet ? "within" : "beyond")
    printf "summary:\tpopover-cpu\topen popover %% of a core\t%.4g\t2 x closed + 1 %%\t%.4g\t%.2fx\t<= 1.00x\t%s\n",
        om, limit, om / limit, ok ? "ok" : "FAIL"
    printf "summary:\tpopover-cpu\topen popover %% of a core (quiet goal)\t%.4g\t1.5 x closed + 0.5 %%\t%.4g\t%.2fx\t-\tinfo\n",
        om, quiet, om / quiet
    printf "summary:\tpopover-cpu\tclosed popover %% of a core\t%.4g\t-\t-\t-\t-\tinfo\n", cm
    printf "summary:\tpopover-cpu\tXvfb %% of a core, popover open\t%.4g\tpopover closed\t%.4g\t%.2fx\t-\tinfo\n",
        ox, cx, (cx > 0 ? ox / cx : 0)
    exit ok ? 0 : 1 }'
