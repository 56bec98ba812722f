#!/usr/bin/env bash
# The real-driver test: boots a kernel with vivid and snd-aloop (vm.sh), runs vivid_guest.sh
# inside, then reads the recorded files back with ffprobe.
#
#   tests/vm/vivid_test.sh BUILD_DIR [RECORD_SECONDS]
#
# Exit status 0 passed, 77 skipped (no qemu or kernel package), anything else failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
seconds=${2:-30}
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null ||
  { echo "SKIP: ffmpeg is not installed"; exit 77; }
[[ -x $build/tools/lumarectix-probe ]] || { echo "lumarectix-probe is not built in $build"; exit 1; }

out=$(mktemp -d /tmp/lx-vivid.XXXXXX)
trap 'rm -rf "$out"' EXIT
ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=20" -ac 2 -ar 44100 \
  -c:a pcm_s16le "$out/tone.wav"
record=0
[[ -x $build/app/lumarectix-record ]] && record=$seconds
printf 'BUILD=%q\nTONE=%q\nRECORD_SECONDS=%q\n' "$build" "$out/tone.wav" "$record" >"$out/env"

status=0
LX_VIVID_CARDS=2 "$here/vm.sh" "$here/vivid_guest.sh" "$out" || status=$?
[[ $status -eq 77 ]] && exit 77
failures=0
[[ $status -eq 0 ]] || { echo "FAIL: the guest checks failed (status $status)"; failures=1; }

# Files recorded in the guest, read back here: every file has sound and picture, and the
# chain holds the whole recording's frames at the standard's rate.
check_recording() {  # std fps_x100
  local dir=$out/rec-$1 fps=$2 frames=0 files=0
  shopt -s nullglob
  local list=("$dir"/*.wmv)
  ((${#list[@]} > 0)) || { echo "FAIL: no files recorded at $1"; failures=$((failures + 1)); return; }
  for f in "${list[@]}"; do
    local v a
    v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    a=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    echo "$1: $(basename "$f"): video packets ${v:-none}, audio packets ${a:-none}"
    [[ -n $a && $a -gt 0 ]] || { echo "FAIL: $f has no sound"; failures=$((failures + 1)); }
    [[ $v =~ ^[0-9]+$ ]] || { echo "FAIL: $f has no video"; failures=$((failures + 1)); v=0; }
    frames=$((frames + v))
    files=$((files + 1))
  done
  local want=$((seconds * fps / 100))
  echo "$1: $files files, $frames frames (a full $seconds s is $want)"
  ((frames >= want * 98 / 100)) ||
    { echo "FAIL: $1: $frames frames, expected about $want"; failures=$((failures + 1)); }
  grep -E "^frames:" "$out/rec-$1.txt" || true
  if grep -qE "dropped [1-9]" "$out/rec-$1.txt"; then
    echo "FAIL: $1: the recorder dropped frames"
    failures=$((failures + 1))
  fi
}
# The recording across a replug: every file has picture and sound.
check_files() {  # name
  local f v a n=0
  shopt -s nullglob
  for f in "$out/rec-$1"/*.wmv; do
    v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    a=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    echo "$1: $(basename "$f"): video packets ${v:-none}, audio packets ${a:-none}"
    [[ $v =~ ^[1-9][0-9]*$ && $a =~ ^[1-9][0-9]*$ ]] ||
      { echo "FAIL: $f lacks picture or sound"; failures=$((failures + 1)); }
    n=$((n + 1))
  done
  ((n > 0)) || { echo "FAIL: no files in rec-$1"; failures=$((failures + 1)); }
}
# The longest stretch of silence in a file's sound (at least half a second), in seconds; its
# loudest sample in dB.
longest_silence() {  # file
  ffmpeg -hide_banner -nostats -i "$1" -map 0:a -af silencedetect=noise=-60dB:d=0.5 -f null - \
    2>&1 | sed -n 's/.*silence_duration: \([0-9.]*\).*/\1/p' | sort -n | tail -n1
}
max_volume() {  # file
  ffmpeg -hide_banner -nostats -i "$1" -map 0:a -af volumedetect -f null - 2>&1 |
    sed -n 's/.*max_volume: \(-\{0,1\}[0-9]*\).*/\1/p'
}
# The files of a recording after the first FROM carry the tone throughout (quiet: only silence).
check_sound_from() {  # name from loud|quiet
  local f n=0 v
  shopt -s nullglob
  for f in "$out/rec-$1"/*.wmv; do
    n=$((n + 1))
    ((n > $2)) || continue
    if [[ $3 == loud ]]; then
      v=$(longest_silence "$f")
      echo "$1: $(basename "$f"): longest silence ${v:-none}"
      [[ -z $v ]] || { echo "FAIL: $f: $v s of silence"; failures=$((failures + 1)); }
    else
      v=$(max_volume "$f")
      echo "$1: $(basename "$f"): loudest ${v:-unknown} dB"
      [[ -n $v ]] && ((v < -80)) || { echo "FAIL: $f: not silent"; failures=$((failures + 1)); }
    fi
  done
  ((n > $2)) || { echo "FAIL: rec-$1 has $n files"; failures=$((failures + 1)); }
}
if ((record > 0)); then
  check_recording pal 2500
  check_recording ntsc 2997
  check_files replug
  # The sound back after a stall, after its device came back; silence after a stall for good.
  check_files stall-10s
  check_sound_from stall-10s 2 loud
  check_files stall-for-good
  check_sound_from stall-for-good 2 quiet
  check_files soundaway
  check_sound_from soundaway 2 loud
fi
((failures == 0)) || exit 1
echo "vivid test passed"
