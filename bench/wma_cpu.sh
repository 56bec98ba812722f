#!/bin/sh
# The sound encoder's share of a recording's processor time: the same test-signal recording
# (PAL, 20 s, the default codecs) once with FFmpeg's wmav2 behind the VBR qualities and once
# with ours (LX_WMA_ENCODER=own). User + system seconds from /usr/bin/time -v; where perf is
# installed (and may sample this user's processes), also the share of the recording's samples
# in the sound encoder: our lx::wma functions, or libavcodec (which the recording uses for
# nothing but the sound: the picture is our own WMV 9). bench_wma gives the encoder's own time
# per second of sound.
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
    if command -v perf >/dev/null 2>&1; then
        dir=$(mktemp -d)
        if LX_WMA_ENCODER=$which perf record -q -F 4000 -o "$dir/perf.data" "$record" \
            --driver "Test Signal" --folder "$dir" --file-length 60s --for "${seconds}s" \
            >/dev/null 2>&1; then
            perf report -i "$dir/perf.data" --no-children --sort dso,sym --stdio 2>/dev/null |
                awk -v which="$which" '
                    /^ +[0-9.]+%/ { p = $1; sub("%", "", p)
                        if (which == "own" && /lx::wma::/) s += p
                        if (which == "ffmpeg" && /libavcodec/) s += p }
                    END { printf "%s: the sound encoder %.1f %% of the recording'"'"'s samples\n", which, s }'
        fi
        rm -rf "$dir"
    fi
done
