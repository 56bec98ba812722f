#!/usr/bin/env bash
# CPU per recorded minute, ours beside FFmpeg, in paired rounds: every round runs the three
# sides at the same time, each pinned to a core of its own, on the same picture and sound (our
# recorder on its test signal, FFmpeg on the raw dump that bench_rawsignal writes with the
# generator's own picture and sound functions), paced at real time, stamping the local time,
# WMV 8 at 1024 kbps with WMA 96 kbps in 10-second files:
#   ours         lumarectix-record --driver "Test Signal"
#   ffmpeg-t1    ffmpeg -threads 1 (one encoder thread, the fair yardstick)
#   ffmpeg       ffmpeg with its default threads (pinned too: they share the one core)
# CPU is user + system of the whole process (GNU time), divided by the minutes of video its
# files hold (read back by bench_chain). Prints every round, then per side the median and the
# spread, and the ratios ours / ffmpeg-t1 and ours / ffmpeg taken round by round.
#
#   bench/cpu_rounds.sh [--rounds N] [--duration SECONDS] [--cores A,B,C] [--build DIR]
#                       [--work DIR] [--signal OPTIONS] [--video-codec NAME] [--bitrate KBPS]
#
# --signal gives both sides the same card's picture (noise=N, source=FILE: the recorder's test
# signal options, bench_rawsignal writes the same content for FFmpeg); --video-codec is ours
# (FFmpeg codes wmv2 throughout); --bitrate is both sides' video rate (1024).
#
# Needs ffmpeg, GNU time, taskset and fontconfig (tools/install-deps.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
duration=60
cores="1,2,3"
build="$root/build-bench"
work="${TMPDIR:-/tmp}/lx-rounds"
signal=""
codec="Windows Media Video 8"
kbps=1024
while (($#)); do
  case $1 in
    --signal) signal=$2; shift 2 ;;
    --video-codec) codec=$2; shift 2 ;;
    --bitrate) kbps=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--duration SECONDS] [--cores A,B,C] [--build DIR]" \
         "[--work DIR] [--signal OPTIONS] [--video-codec NAME] [--bitrate KBPS]" >&2; exit 2 ;;
  esac
done
IFS=, read -r core_ours core_t1 core_ff <<<"$cores"

if [[ ! -x "$build/app/lumarectix-record" || ! -x "$build/tools/bench_chain" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_BUILD_UI=OFF >/dev/null
fi
ninja -C "$build" lumarectix-record bench_rawsignal bench_chain >/dev/null
record="$build/app/lumarectix-record"
chain="$build/tools/bench_chain"
timer=/usr/bin/time
[[ -x $timer ]] || { echo "GNU time (/usr/bin/time) is missing: apt-get install time" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }

calc() { awk "BEGIN { print ($*) }"; }

rm -rf "$work"
mkdir -p "$work"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "job: ${duration} s at real time, $rounds rounds; ours on core $core_ours, ffmpeg -threads 1" \
  "on $core_t1, ffmpeg default threads on $core_ff"
echo "content: ${signal:-the test signal}; ours $codec, ffmpeg wmv2, ${kbps} kbps"
"$build/tools/bench_rawsignal" --seconds "$duration" --video "$work/signal.yuv" \
  --audio "$work/signal.pcm" --signal "$signal" >/dev/null
font=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
printf "drawtext=fontfile=%s:text='%%{localtime\\\\:%%b, %%d %%Y. %%T}':fontsize=13:fontcolor=0xC2C2C2:box=1:boxcolor=black@0.5:boxborderw=2:x=w-tw-4:y=h-th-5\n" \
  "$font" >"$work/drawtext.txt"

ffmpeg_job() {  # ffmpeg_job OUTDIR THREAD-OPTIONS...
  local out=$1; shift
  ffmpeg -hide_banner -nostdin -loglevel error "$@" \
    -re -f rawvideo -pix_fmt yuyv422 -s 720x576 -framerate 25 -i "$work/signal.yuv" \
    -re -f s16le -ar 44100 -ac 2 -i "$work/signal.pcm" \
    -filter_script:v "$work/drawtext.txt" \
    -c:v wmv2 -b:v "${kbps}k" -g 200 -force_key_frames 'expr:gte(t,n_forced*10)' \
    -c:a wmav2 -b:a 96k \
    -f segment -segment_time 10 -segment_format asf "$out/%05d.wmv"
}

# per_minute NAME ROUND: CPU seconds per recorded minute of that run.
per_minute() {
  local dir="$work/$1.$2" user sys frames files
  read -r user sys <"$dir.time"
  files=("$dir"/*.wmv)
  frames=$("$chain" "${files[@]}" 2>/dev/null | awk '$1 == "frames" { print $2 }')
  calc "($user + $sys) / ($frames / 25 / 60)"
}

sides=(ours ffmpeg-t1 ffmpeg)
declare -A fig
for ((r = 1; r <= rounds; r++)); do
  for s in "${sides[@]}"; do mkdir -p "$work/$s.$r"; done
  "$timer" -f "%U %S" -o "$work/ours.$r.time" taskset -c "$core_ours" "$record" \
    --driver "Test Signal" --folder "$work/ours.$r" --file-length 10s --for "${duration}s" \
    --bitrate "$kbps" --video-codec "$codec" --signal "$signal" >"$work/ours.$r.log" 2>&1 &
  "$timer" -f "%U %S" -o "$work/ffmpeg-t1.$r.time" taskset -c "$core_t1" \
    bash -c "$(declare -f ffmpeg_job); work='$work'; kbps='$kbps'; ffmpeg_job '$work/ffmpeg-t1.$r' -threads 1" \
    >"$work/ffmpeg-t1.$r.log" 2>&1 &
  "$timer" -f "%U %S" -o "$work/ffmpeg.$r.time" taskset -c "$core_ff" \
    bash -c "$(declare -f ffmpeg_job); work='$work'; kbps='$kbps'; ffmpeg_job '$work/ffmpeg.$r'" \
    >"$work/ffmpeg.$r.log" 2>&1 &
  wait
  line="round $r:"
  for s in "${sides[@]}"; do
    fig[$s.$r]=$(per_minute "$s" "$r")
    line+=$(printf "  %s %.2f" "$s" "${fig[$s.$r]}")
  done
  echo "$line   ($(grep '^frames:' "$work/ours.$r.log" | sed -E 's/.*(dropped [0-9-]+).*/ours \1/'))"
  rm -f "$work"/*."$r"/*.wmv
done

# stats VALUES...: median, min and max.
stats() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.3f  (%.3f - %.3f)", m, v[1], v[NR] }'; }
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for s in "${sides[@]}"; do
  vals=()
  for ((r = 1; r <= rounds; r++)); do vals+=("${fig[$s.$r]}"); done
  printf "%-10s CPU s per recorded minute: %s\n" "$s" "$(stats "${vals[@]}")"
done
for peer in ffmpeg-t1 ffmpeg; do
  vals=()
  for ((r = 1; r <= rounds; r++)); do vals+=("$(calc "${fig[ours.$r]} / ${fig[$peer.$r]}")"); done
  printf "ours / %-9s %s\n" "$peer" "$(stats "${vals[@]}")"
done
