#!/usr/bin/env bash
# Records the same job three ways on this machine and compares them: our headless recorder on the
# test signal, FFmpeg and a GStreamer pipeline on the same picture and sound from raw files
# (bench_rawsignal), each paced at real time, stamping the local time, WMV 8 at 1024 kbps (ours
# named so: the peers have no WMV 9) with WMA audio, cut into 10-second files. Every chain is
# read back with bench_chain (frame codes, sample counts, beeps against flashes). Then a
# throughput run: the largest clock speed at which our recorder drops nothing, beside FFmpeg's
# encode-only speed on the same frames, both pinned to one core.
#
#   bench/compare.sh [--duration SECONDS] [--build DIR] [--work DIR] [--no-throughput]
#                    [--throughput-only]
#
# Needs ffmpeg, gst-launch-1.0 with gstreamer1.0-libav and -plugins-bad (asfmux), GNU time and
# fontconfig (tools/install-deps.sh --test installs them). A peer whose tools are missing is
# skipped with a note.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=60
build="$root/build-bench"
work="${TMPDIR:-/tmp}/lx-compare"
throughput=1
realtime=1
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-throughput) throughput=0; shift ;;
    --throughput-only) realtime=0; shift ;;
    *) echo "usage: $0 [--duration SECONDS] [--build DIR] [--work DIR] [--no-throughput]" \
         "[--throughput-only]" >&2; exit 2 ;;
  esac
done

if [[ ! -x "$build/app/lumarectix-record" || ! -x "$build/tools/bench_chain" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_BUILD_UI=OFF \
    -DBUILD_TESTING=OFF >/dev/null
fi
ninja -C "$build" lumarectix-record lumarectix-siggen bench_rawsignal bench_chain >/dev/null
record="$build/app/lumarectix-record"
chain="$build/tools/bench_chain"
timer=/usr/bin/time
[[ -x $timer ]] || { echo "GNU time (/usr/bin/time) is missing: apt-get install time" >&2; exit 1; }

# calc EXPR: floating-point arithmetic; a comparison gives 1 or 0.
calc() { awk "BEGIN { print ($*) }"; }

rm -rf "$work"
mkdir -p "$work"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "job: ${duration} s at real time, PAL 720x576 YUY2 25 fps, 44.1 kHz stereo, 10 s files,"
echo "     WMV 1024 kbps (ours 1024x1024 bit/s, peers 1024000), WMA 96 kbps, local time stamped"
echo "work folder: $work"
"$build/tools/bench_rawsignal" --seconds "$duration" --video "$work/signal.yuv" \
  --audio "$work/signal.pcm" >/dev/null

realtime_job() {
font=$(fc-match -f '%{file}' 'DejaVu Sans:bold')
# The stamp as our recorder draws it: "Mar, 05 2007. 14:07:09", lower right, half-transparent box.
printf "drawtext=fontfile=%s:text='%%{localtime\\\\:%%b, %%d %%Y. %%T}':fontsize=13:fontcolor=0xC2C2C2:box=1:boxcolor=black@0.5:boxborderw=2:x=w-tw-4:y=h-th-5\n" \
  "$font" >"$work/drawtext.txt"

declare -A cpu rss wall ran
# run NAME COMMAND...: runs the recorder under GNU time, its output in $work/NAME.log.
run() {
  local name=$1; shift
  mkdir -p "$work/$name"
  echo "recording: $name"
  if "$timer" -f "%U %S %M %e" -o "$work/$name.time" "$@" >"$work/$name.log" 2>&1; then
    ran[$name]=1
  else
    echo "  $name failed (exit $?), see $work/$name.log"
    ran[$name]=0
    return 0
  fi
  read -r user sys maxkb elapsed <"$work/$name.time"
  cpu[$name]=$(awk "BEGIN { print $user + $sys }")
  rss[$name]=$maxkb
  wall[$name]=$elapsed
}

run ours "$record" --driver "Test Signal" --folder "$work/ours" --file-length 10s \
  --for "${duration}s" --bitrate 1024 --video-codec "Windows Media Video 8"

if command -v ffmpeg >/dev/null; then
  run ffmpeg ffmpeg -hide_banner -nostdin -loglevel error \
    -re -f rawvideo -pix_fmt yuyv422 -s 720x576 -framerate 25 -i "$work/signal.yuv" \
    -re -f s16le -ar 44100 -ac 2 -i "$work/signal.pcm" \
    -filter_script:v "$work/drawtext.txt" \
    -c:v wmv2 -b:v 1024k -g 200 -force_key_frames 'expr:gte(t,n_forced*10)' \
    -c:a wmav2 -b:a 96k \
    -f segment -segment_time 10 -segment_format asf "$work/ffmpeg/%05d.wmv"
else
  echo "ffmpeg is missing: that peer is skipped"
fi

gst_missing=""
if command -v gst-inspect-1.0 >/dev/null; then
  for e in rawvideoparse rawaudioparse identity clockoverlay videoconvert audioconvert \
    avenc_wmv2 avenc_wmav2 asfmux splitmuxsink; do
    gst-inspect-1.0 "$e" >/dev/null 2>&1 || gst_missing+=" $e"
  done
else
  gst_missing=" gst-launch-1.0"
fi
if [[ -z $gst_missing ]]; then
  run gstreamer gst-launch-1.0 -q -e \
    filesrc location="$work/signal.yuv" \
    ! rawvideoparse width=720 height=576 format=yuy2 framerate=25/1 ! identity sync=true \
    ! clockoverlay time-format="%b, %d %Y. %H:%M:%S" halignment=right valignment=bottom \
    shaded-background=true shading-value=128 font-desc="DejaVu Sans Bold 9" \
    ! videoconvert ! avenc_wmv2 bitrate=1048576 gop-size=200 ! queue ! mux.video \
    filesrc location="$work/signal.pcm" \
    ! rawaudioparse format=pcm pcm-format=s16le sample-rate=44100 num-channels=2 \
    ! identity sync=true ! audioconvert ! avenc_wmav2 bitrate=96000 ! queue ! mux.audio_%u \
    splitmuxsink name=mux muxer-factory=asfmux max-size-time=10000000000 \
    send-keyframe-requests=true location="$work/gstreamer/%05d.wmv"
else
  echo "GStreamer elements missing:$gst_missing: that peer is skipped"
fi

# The generator's own share of our figure: the test signal streamed alone, 10 times real time.
"$timer" -f "%U %S" -o "$work/siggen.time" "$build/tools/lumarectix-siggen" \
  --for "$duration" --clock-speed 10 >/dev/null 2>&1 || true
read -r gu gs <"$work/siggen.time" || true

# key NAME KEY: a figure from bench_chain's report of NAME.
key() { awk -v k="$2" '$1 == k { print $2 }' "$work/$1.chain"; }
key_of() { key "$2" "$1"; }  # key_of KEY NAME, for the table rows
echo
printf "%-34s" ""
names=()
for n in ours ffmpeg gstreamer; do
  [[ ${ran[$n]:-0} == 1 ]] || continue
  names+=("$n")
  chain_files=("$work/$n"/*.wmv)  # in name order, which is recording order
  "$chain" "${chain_files[@]}" >"$work/$n.chain" 2>/dev/null || true
  printf "%14s" "$n"
done
echo
row() {  # label, function of name
  local label=$1 fn=$2  # fn: a command and its first arguments; the name goes last
  printf "%-34s" "$label"
  for n in "${names[@]}"; do printf "%14s" "$($fn "$n")"; done
  echo
}
minutes() { calc "$(key "$1" frames) / 25 / 60"; }
cpu_per_min() { printf "%.2f" "$(calc "${cpu[$1]} / $(minutes "$1")")"; }
files() { local f=("$work/$1"/*.wmv); echo "${#f[@]}"; }
wall_of() { echo "${wall[$1]}"; }
rss_of() { echo "$((rss[$1] / 1024))"; }
codes_of() { echo "$(key "$1" first_code)..$(key "$1" last_code)"; }
inside_of() { echo "$(key "$1" lost_inside)/$(key "$1" dup_inside)"; }
row "wall time (s)" wall_of
row "CPU s per recorded minute" cpu_per_min
row "peak memory (MiB)" rss_of
row "files" files
row "frames written (decoded)" "key_of frames"
row "frame codes first..last" codes_of
row "frames lost at boundaries" "key_of lost_boundary"
row "frames repeated at boundaries" "key_of dup_boundary"
row "frames lost/repeated inside" inside_of
row "unreadable frame codes" "key_of unreadable"
row "audio samples decoded" "key_of audio_samples"
row "audio gap at a boundary (worst)" "key_of audio_gap_max"
row "sound start vs picture (samples)" "key_of audio_start_vs_video_max"
row "A/V offset, worst file (ms)" "key_of av_offset_max_ms"
row "stream start-time gap (ms)" "key_of pts_start_gap_max_ms"
row "beeps without their flash" "key_of beeps_unmatched"
echo
echo "audio gap: > 0 input samples that no file holds, < 0 samples added (for ours the WMA"
echo "encoder's end padding: its summary below has the PCM each file got)."
if [[ -n ${gu:-} ]]; then
  printf "of ours, the test signal generator alone: %.2f CPU s per minute\n" \
    "$(calc "($gu + $gs) * 60 / $duration")"
fi
for n in ffmpeg gstreamer; do
  [[ ${ran[$n]:-0} == 1 ]] || continue
  printf "ours / %s CPU per recorded minute: %.3f\n" "$n" \
    "$(calc "$(cpu_per_min ours) / $(cpu_per_min "$n")")"
done
echo "ours' summary:"
grep -E '^(summary|frames:|audio:|  )' "$work/ours.log" | sed 's/^/  /'
}
((realtime)) && realtime_job

((throughput)) || exit 0

# Throughput on one core. FFmpeg's encode-only speed on the same frames: no stamp, no pacing,
# one thread, both streams encoded, nothing written.
core=$("$root/bench/pick_core.sh")
echo
echo "throughput, pinned to core $core:"
# Other work on a shared machine lands on the same core now and then: both sides get their
# best of a few tries (FFmpeg the fastest of three, ours a speed that is clean in one of two).
if command -v ffmpeg >/dev/null; then
  best=""
  for _ in 1 2 3; do
    "$timer" -f "%e" -o "$work/encode.time" taskset -c "$core" ffmpeg -hide_banner -nostdin \
      -loglevel error -threads 1 \
      -f rawvideo -pix_fmt yuyv422 -s 720x576 -framerate 25 -i "$work/signal.yuv" \
      -f s16le -ar 44100 -ac 2 -i "$work/signal.pcm" \
      -c:v wmv2 -b:v 1024k -g 200 -c:a wmav2 -b:a 96k -f null -
    t=$(cat "$work/encode.time")
    if [[ -z $best || $(calc "$t < $best") == 1 ]]; then best=$t; fi
  done
  limit=$(calc "$duration / $best")
  printf "  FFmpeg encode-only: %.2f x real time\n" "$limit"
else
  limit=0
fi

# clean SPEED PIN: records 40 clock seconds at SPEED; true when no frame was dropped.
clean() {
  local out="$work/speed.log" pin=()
  [[ $2 == 1 ]] && pin=(taskset -c "$core")
  rm -rf "$work/speed"
  "${pin[@]}" "$record" --driver "Test Signal" --folder "$work/speed" --file-length 10s \
    --for 40s --bitrate 1024 --video-codec "Windows Media Video 8" --clock-speed "$1" \
    >"$out" 2>&1 || return 1
  local line dropped full written
  line=$(grep '^frames:' "$out")
  dropped=$(sed -E 's/.*dropped ([0-9-]+).*/\1/' <<<"$line")
  full=$(sed -E 's/.*lost at a full queue ([0-9]+).*/\1/' <<<"$line")
  written=$(sed -E 's/.*written ([0-9]+);.*/\1/' <<<"$line")
  [[ $dropped == 0 && $full == 0 ]] && ((written >= 998 && written <= 1002))
}
clean_once_in_two() { clean "$1" "$2" || clean "$1" "$2"; }
# largest PIN: the largest clean speed, to 0.25, by bisection between 1 and 16.
largest() {
  local lo=1 hi=16 mid
  clean_once_in_two "$lo" "$1" || { echo 0; return; }
  while [[ $(calc "$hi - $lo > 0.25") == 1 ]]; do
    mid=$(calc "($lo + $hi) / 2")
    if clean_once_in_two "$mid" "$1"; then lo=$mid; else hi=$mid; fi
  done
  printf "%.2f" "$lo"
}
pinned=$(largest 1)
echo "  ours, largest clock speed with nothing dropped: $pinned x"
if [[ $(calc "$limit > 0") == 1 ]]; then
  printf "  ours / FFmpeg encode-only: %.2f\n" "$(calc "$pinned / $limit")"
fi
echo "  ours on all $(nproc) cores: $(largest 0) x"
