#!/bin/sh
# The sound encoder's share of a recording's processor time: the same test-signal recording
# (PAL, 20 s, the default codecs) once with FFmpeg's wmav2 behind the VBR qualities and once
# with ours (LX_WMA_ENCODER=own), user + system seconds from /usr/bin/time -v; bench_wma gives
# the encoder's own time per second of sound.
#   bench/wma_cpu.sh BUILD_DIR [SECONDS]
set -eu
build=${1:?build directory}
seconds=${2:-20}
record="$build/app/lumarectix-record"
for which in ffmpeg own; do
    dir=$(mktemp -d)
    LX_WMA_ENCODER=$which /usr/bin/time -v "$record" --driver "Test Signal" --folder "$dir" \
        --file-length 60s --for "${seconds}s" >/dev/null 2>"$dir/time.txt" || true
    user=$(sed -n 's/.*User time (seconds): //p' "$dir/time.txt")
    sys=$(sed -n 's/.*System time (seconds): //p' "$dir/time.txt")
    bytes=$(find "$dir" -name '*.wmv' -exec cat {} + | wc -c)
    echo "$which: user ${user}s system ${sys}s for ${seconds}s recorded, ${bytes} bytes"
    rm -rf "$dir"
done
