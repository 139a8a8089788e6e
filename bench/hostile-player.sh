#!/usr/bin/env bash
# Runs Murvale three times against a stand-in adapter and compares the longest main-loop stall
# of each run (MURVALE_STALL_PROBE) after its first 5 s:
#   plain:    a new track every half second, short texts and a 600 x 600 picture;
#   fields:   the same with title, artist and album of 4 MB each;
#   artwork:  the same with a 5,700 x 5,700 picture (two of them in turn, each report a new one).
#   bench/hostile-player.sh [build folder] [seconds per run]
# Goal: the stall of the hostile runs within 2x of the plain run's.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seconds=${2:-20}
[ -x "$build/src/Murvale" ] || { echo "no $build/src/Murvale: build first" >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/adapter/MediaRemoteAdapter.framework"
cat >"$work/adapter/mediaremote-adapter.pl" <<'PERL'
#!/usr/bin/perl
use strict;
use warnings;
$| = 1;
exit 0 unless ($ARGV[1] // '') eq 'stream';
my @art;
for my $file (split /:/, $ENV{HOSTILE_ART}) {
    open(my $in, '<', $file) or die "$file: $!";
    local $/;
    push @art, scalar <$in>;
    close $in;
}
my $text = $ENV{HOSTILE_MODE} eq 'fields' ? 'x' x (4 * 1024 * 1024) : 'Name';
for (my $n = 0;; ++$n) {
    my $art = $art[$n % @art];
    print qq({"type":"data","payload":{"title":"$text $n","artist":"$text","album":"$text $n","bundleIdentifier":"org.example.bench","playing":true,"artworkData":"$art"}}\n);
    select(undef, undef, undef, 0.5);
}
PERL

# A grey PNG of the given side, base64 on one line.
picture() {
    python3 - "$1" <<'PY'
import base64, struct, sys, zlib
side = int(sys.argv[1])
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
row = b'\x00' + b'\x5a' * side
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 0, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(row * side, 9)) + chunk(b'IEND', b''))
sys.stdout.write(base64.b64encode(png).decode())
PY
}
picture 600 >"$work/small.b64"
picture 5700 >"$work/huge1.b64"
picture 5699 >"$work/huge2.b64"

# The longest stall in ms after the first 5 s of a run of the given mode.
run() {
    local mode=$1 art=$2 home=$work/home-$1
    mkdir -p "$home"
    (
        export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config
        export XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run
        mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
        export MURVALE_ADAPTER_DIR=$work/adapter HOSTILE_MODE=$mode HOSTILE_ART=$art
        export MURVALE_STALL_PROBE=$work/stalls-$mode.txt QT_QPA_PLATFORM=offscreen
        for name in CLOUD ITUNES MUSICBRAINZ COVERART DEEZER; do
            export "MURVALE_${name}_BASE=http://127.0.0.1:9"
        done
        exec "$build/src/Murvale" >/dev/null 2>&1
    ) &
    pid=$!
    sleep "$((seconds + 5))"
    kill -0 "$pid" 2>/dev/null || { echo "Murvale ended by itself in the $mode run" >&2; exit 1; }
    kill -TERM "$pid"
    local waited=0
    while kill -0 "$pid" 2>/dev/null && ((waited < 300)); do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
        echo "the $mode run was still running 30 s after SIGTERM" >&2
        exit 1
    fi
    wait "$pid" 2>/dev/null || true
    pid=
    awk '$1 >= 5 && $2 > m { m = $2 } END { printf "%.1f\n", m + 0 }' "$work/stalls-$mode.txt"
}

plain=$(run plain "$work/small.b64")
echo "plain run, ${seconds} s: longest main-loop stall ${plain} ms"
fields=$(run fields "$work/small.b64")
echo "4 MB fields, ${seconds} s: longest main-loop stall ${fields} ms"
artwork=$(run artwork "$work/huge1.b64:$work/huge2.b64")
echo "5,700 x 5,700 pictures, ${seconds} s: longest main-loop stall ${artwork} ms"

status=0
summary() {
    local figure=$1 value=$2
    local verdict
    verdict=$(awk -v v="$value" -v r="$plain" 'BEGIN {
        ratio = r > 0 ? v / r : 0
        printf "%.2fx\t<= 2.00x\t%s", ratio, (r > 0 && ratio <= 2) ? "ok" : "FAIL" }')
    printf 'summary:\thostile-player\t%s\t%s\tplain run\t%s\t%s\n' "$figure" "$value" "$plain" \
        "$verdict"
    [[ $verdict == *ok ]] || status=1
}
summary "longest stall, 4 MB fields (ms)" "$fields"
summary "longest stall, 5700x5700 pictures (ms)" "$artwork"
exit $status
