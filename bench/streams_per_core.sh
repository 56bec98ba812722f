#!/usr/bin/env bash
# Streams per core: N real-time recordings at once on a set of K cores (taskset), ours beside
# FFmpeg -threads 1 on the same job (the test signal's picture and sound, stamped, WMV 8 at
# 1024 kbps with WMA 96 kbps, 10-second files). For each N in the list it prints whether every
# stream kept up:
#   ours    every summary says dropped 0 and lost at a full queue 0
#   ffmpeg  every process ended within 2 % (plus 1 s) of the job's length and wrote every frame
#           (FFmpeg never drops: a starved process falls behind real time instead)
#
#   bench/streams_per_core.sh [--cores 4,5] [--duration SECONDS] [--build DIR] [--work DIR] N...
#
# Needs ffmpeg, taskset and fontconfig (tools/install-deps.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores="4,5"
duration=30
build="$root/build-bench"
work="${TMPDIR:-/tmp}/lx-streams"
counts=()
while (($#)); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -*) echo "usage: $0 [--cores LIST] [--duration SECONDS] [--build DIR] [--work DIR] N..." >&2
        exit 2 ;;
    *) counts+=("$1"); shift ;;
  esac
done
((${#counts[@]})) || counts=(8 12 16)

if [[ ! -x "$build/app/lumarectix-record" || ! -x "$build/tools/bench_chain" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_BUILD_UI=OFF >/dev/null
fi
ninja -C "$build" lumarectix-record bench_rawsignal bench_chain >/dev/null
record="$build/app/lumarectix-record"
chain="$build/tools/bench_chain"
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing" >&2; exit 1; }
calc() { awk "BEGIN { print ($*) }"; }

rm -rf "$work"
mkdir -p "$work"
k=$(tr ',' '\n' <<<"$cores" | wc -l)
echo "machine: $(nproc) cores; streams on cores $cores ($k); ${duration} s each;" \
  "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/tools/bench_rawsignal" --seconds "$duration" --video "$work/signal.yuv" \
  --audio "$work/signal.pcm" >/dev/null
font=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
printf "drawtext=fontfile=%s:text='%%{localtime\\\\:%%b, %%d %%Y. %%T}':fontsize=13:fontcolor=0xC2C2C2:box=1:boxcolor=black@0.5:boxborderw=2:x=w-tw-4:y=h-th-5\n" \
  "$font" >"$work/drawtext.txt"

ours_round() {  # N: true when no stream dropped a frame
  local n=$1 i bad=0
  for ((i = 0; i < n; i++)); do
    mkdir -p "$work/o$i"
    taskset -c "$cores" "$record" --driver "Test Signal" --folder "$work/o$i" --file-length 10s \
      --for "${duration}s" --bitrate 1024 --video-codec "Windows Media Video 8" >"$work/o$i.log" 2>&1 &
  done
  wait
  for ((i = 0; i < n; i++)); do
    grep -q 'lost at a full queue 0,.*dropped 0$' "$work/o$i.log" || bad=$((bad + 1))
    rm -rf "$work/o$i"
  done
  echo "  ours   $n streams: $bad with frames dropped"
  ((bad == 0))
}

ffmpeg_round() {  # N: true when every stream kept real time and wrote every frame
  local n=$1 i bad=0 limit
  limit=$(calc "$duration * 1.02 + 1")
  for ((i = 0; i < n; i++)); do
    mkdir -p "$work/f$i"
    (
      start=$(date +%s.%N)
      taskset -c "$cores" ffmpeg -hide_banner -nostdin -loglevel error -threads 1 \
        -re -f rawvideo -pix_fmt yuyv422 -s 720x576 -framerate 25 -i "$work/signal.yuv" \
        -re -f s16le -ar 44100 -ac 2 -i "$work/signal.pcm" \
        -filter_script:v "$work/drawtext.txt" \
        -c:v wmv2 -b:v 1024k -g 200 -force_key_frames 'expr:gte(t,n_forced*10)' \
        -c:a wmav2 -b:a 96k -f segment -segment_time 10 -segment_format asf \
        "$work/f$i/%05d.wmv" >"$work/f$i.log" 2>&1
      calc "$(date +%s.%N) - $start" >"$work/f$i.wall"
    ) &
  done
  wait
  for ((i = 0; i < n; i++)); do
    local files=("$work/f$i"/*.wmv) frames wall
    frames=$("$chain" "${files[@]}" 2>/dev/null | awk '$1 == "frames" { print $2 }')
    wall=$(cat "$work/f$i.wall")
    if [[ $(calc "$wall > $limit") == 1 || ${frames:-0} -lt $((duration * 25)) ]]; then
      bad=$((bad + 1))
    fi
    rm -rf "$work/f$i"
  done
  echo "  ffmpeg $n streams: $bad behind real time or short"
  ((bad == 0))
}

for n in "${counts[@]}"; do
  ours_round "$n" || true
  ffmpeg_round "$n" || true
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
