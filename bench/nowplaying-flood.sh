#!/usr/bin/env bash
# Feeds Murvale a stand-in adapter that floods it for a while, then asks it to quit.
#   bench/nowplaying-flood.sh [build folder] [reports|covers] [seconds]
# reports: distinct track reports back to back; covers: back-to-back lines of about 15 MB
# (a new cover size on every line). Prints the resident memory every 5 s, its peak, and how
# long Murvale took to end after SIGTERM. Targets: under 300 MB resident, gone within 2 s.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mode=${2:-covers}
seconds=${3:-60}
[ -x "$build/src/Murvale" ] || { echo "no $build/src/Murvale: build first" >&2; exit 2; }
case $mode in reports | covers) ;; *) echo "mode: reports or covers" >&2; exit 2 ;; esac

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/adapter/MediaRemoteAdapter.framework" "$work/home"
cat >"$work/adapter/mediaremote-adapter.pl" <<'PERL'
#!/usr/bin/perl
use strict;
use warnings;
use MIME::Base64 qw(encode_base64);
$| = 1;
my $mode = $ENV{FLOOD_MODE};
my $art = encode_base64('c' x (11 * 1024 * 1024), '') if $mode eq 'covers';
for (my $n = 0;; ++$n) {
    if ($mode eq 'covers') {
        # Four more base64 characters each time: every line is a new report.
        my $cover = $art . ('AAAA' x ($n % 1000));
        print qq({"type":"data","diff":true,"payload":{"title":"Cover $n","album":"Flood","artworkData":"$cover"}}\n);
    } else {
        print qq({"type":"data","diff":true,"payload":{"title":"Track $n","artist":"Artist $n","album":"Album $n","playing":true}}\n);
    }
}
PERL

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache MURVALE_ADAPTER_DIR=$work/adapter FLOOD_MODE=$mode
export QT_QPA_PLATFORM=offscreen
"$build/src/Murvale" >/dev/null 2>&1 &
pid=$!

rss_mb() { awk '/^VmRSS:/ { print int($2 / 1024) }' "/proc/$pid/status" 2>/dev/null || echo 0; }
peak=0
for ((t = 1; t <= seconds; ++t)); do
    sleep 1
    kill -0 "$pid" 2>/dev/null || { echo "Murvale ended by itself after ${t} s" >&2; exit 1; }
    rss=$(rss_mb)
    ((rss > peak)) && peak=$rss
    ((t % 5 == 0)) && echo "${t} s: ${rss} MB resident"
done

ms() { echo $(($(date +%s%N) / 1000000)); }
start=$(ms)
kill -TERM "$pid"
while kill -0 "$pid" 2>/dev/null && (($(ms) - start < 30000)); do sleep 0.02; done
took=$(($(ms) - start))
if kill -0 "$pid" 2>/dev/null; then
    echo "still running 30 s after SIGTERM"
    exit 1
fi
pid=
printf 'mode %s, %s s: peak %s MB resident; quit %d.%03d s after SIGTERM\n' "$mode" "$seconds" \
    "$peak" $((took / 1000)) $((took % 1000))
