#!/usr/bin/env bash
# Resident memory over many track changes, each with its own 1000 x 1000 cover: the real
# Murvale follows a stand-in adapter that writes the next track once the last one's cover is
# in, with the popover open. Catalogues point at a closed loopback port.
#   bench/track-memory.sh [build folder] [changes]
# Prints the resident memory after 50, 200, 500 and every 250 changes; target: the figure at
# the end within 10 MB of the one after 50.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
changes=${2:-1000}
[ -x "$build/src/Murvale" ] || { echo "no $build/src/Murvale: build first" >&2; exit 2; }

work=$(mktemp -d)
pid=
cleanup() {
    # Gently first, so that Murvale ends its adapter too.
    if [ -n "$pid" ]; then
        local children
        children=$(pgrep -P "$pid" || true)
        kill -TERM "$pid" 2>/dev/null || true
        sleep 2
        kill -KILL "$pid" $children 2>/dev/null || true
        wait 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/adapter/MediaRemoteAdapter.framework" "$work/home/config/Murvale" "$work/covers"
for i in $(seq 0 9); do
    ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1000x1000:rate=1" \
        -ss "$i" -frames:v 1 "$work/covers/$i.jpg"
done
printf '{"didAutoPopFirstLaunchV1": true, "serviceEnabled": true}\n' \
    >"$work/home/config/Murvale/com.murvale.app.json"

cat >"$work/adapter/mediaremote-adapter.pl" <<'PERL'
#!/usr/bin/perl
# Writes track after track, each once Murvale has logged the one before as shown.
use strict;
use warnings;
use MIME::Base64 qw(encode_base64);
$| = 1;
my ($covers, $log, $progress, $count) = @ENV{qw(TRACK_COVERS TRACK_LOG TRACK_PROGRESS TRACK_COUNT)};
my @art;
for my $i (0 .. 9) {
    open my $fh, '<:raw', "$covers/$i.jpg" or die "$covers/$i.jpg: $!";
    local $/;
    push @art, scalar <$fh>;
}
sub logged {
    my ($text) = @_;
    open my $fh, '<', $log or return 0;
    local $/;
    my $all = <$fh> // '';
    return index($all, $text) >= 0;
}
for my $n (1 .. $count) {
    # Bytes after the picture's end make every cover a file of its own.
    my $cover = encode_base64($art[$n % 10] . "track $n", '');
    print qq({"type":"data","diff":false,"payload":{"title":"Song $n","artist":"Artist $n","album":"Album $n","bundleIdentifier":"org.example.player","playing":true,"artworkData":"$cover"}}\n);
    for (my $waited = 0; $waited < 200 && !logged("《Album $n》"); ++$waited) {
        select(undef, undef, undef, 0.02);
    }
    open my $fh, '>', "$progress.new" or die;
    print $fh "$n\n";
    close $fh;
    rename "$progress.new", $progress;
}
sleep 1 while 1;
PERL

export HOME=$work/home XDG_DATA_HOME=$work/home/data XDG_CONFIG_HOME=$work/home/config
export XDG_CACHE_HOME=$work/home/cache XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
for name in CLOUD ITUNES MUSICBRAINZ COVERART DEEZER; do
    export "MURVALE_${name}_BASE=http://127.0.0.1:9"
done
export MURVALE_ADAPTER_DIR=$work/adapter TRACK_COVERS=$work/covers TRACK_COUNT=$changes
export TRACK_LOG=$XDG_DATA_HOME/Murvale/app.log TRACK_PROGRESS=$work/progress
"$build/src/Murvale" >/dev/null 2>&1 &
pid=$!
sleep 3
# A second start opens the running one's popover.
"$build/src/Murvale" >/dev/null 2>&1 || true

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$pid/status"; }
echo "start: $(rss_mb) MB resident"
next=50
first=
last=
while :; do
    kill -0 "$pid" 2>/dev/null || { echo "Murvale ended by itself" >&2; exit 1; }
    done=$(cat "$work/progress" 2>/dev/null || echo 0)
    if ((done >= next)); then
        sleep 1
        last=$(rss_mb)
        [ -n "$first" ] || first=$last
        echo "after $done changes: $last MB resident"
        ((done >= changes)) && break
        case $next in 50) next=200 ;; 200) next=500 ;; *) next=$((next + 250)) ;; esac
        ((next > changes)) && next=$changes
    fi
    sleep 0.2
done
[ -n "${DEBUG_LOG:-}" ] && tail -n 40 "$TRACK_LOG" >&2
# Every cover the log calls stored must be in the played folder's index and on disk; a store
# passed over in the flood is logged as such. The last stores get a moment to land.
sleep 3
read -r stored missing passed < <(perl -MJSON::PP -e '
    my ($log, $folder) = @ARGV;
    my %onDisk;
    if (open my $fh, "<:raw", "$folder/index.json") {
        local $/;
        my $index = JSON::PP->new->decode(scalar <$fh>);
        for my $entry (values %$index) {
            $onDisk{$entry->{meta}{album}} = 1 if -f "$folder/$entry->{file}";
        }
    }
    my ($stored, $missing, $passed) = (0, 0, 0);
    open my $lh, "<:encoding(UTF-8)", $log or die "$log: $!";
    while (my $line = <$lh>) {
        if ($line =~ /\x{81EA}\x{5E26}\x{9AD8}\x{6E05}\x{5C01}\x{9762}\x{5DF2}\x{5B58}\x{5165}\x{7F13}\x{5B58}\x{FF1A}\x{300A}(.*)\x{300B}/) {
            ++$stored;
            ++$missing unless $onDisk{$1};
        }
        ++$passed if $line =~ /\x{5C01}\x{9762}\x{5F85}\x{5199}\x{79EF}\x{538B}/;
    }
    print "$stored $missing $passed\n";
' "$TRACK_LOG" "$XDG_DATA_HOME/Murvale/covers/played")
echo "covers logged stored: $stored, of them not on disk: $missing; passed over: $passed"
awk -v a="$first" -v b="$last" -v missing="$missing" 'BEGIN {
    grown = b - a
    ok = grown <= 10 && missing == 0
    printf "growth after the first 50: %.1f MB (target <= 10): %s\n", grown, (grown <= 10 ? "ok" : "FAIL")
    printf "summary:\ttrack-memory\tresident MB grown after the first 50 changes\t%.4g\t-\t-\t-\t<= 10\t%s\n",
        grown, (grown <= 10 ? "ok" : "FAIL")
    printf "summary:\ttrack-memory\tcovers logged stored, not on disk\t%d\t-\t-\t-\t<= 0\t%s\n",
        missing, (missing == 0 ? "ok" : "FAIL")
    exit ok ? 0 : 1 }'
