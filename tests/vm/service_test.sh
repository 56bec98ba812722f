#!/usr/bin/env bash
# The recorder as a real systemd service: installs the build (cmake --install) into a tree that
# the qemu guest mounts over the install prefix, boots the guest with systemd as PID 1
# (vm.sh --systemd), runs service_guest.sh inside, then reads the recorded files back here.
#
#   [LX_SERVICE_CARDS=2] tests/vm/service_test.sh BUILD_DIR
#
# Exit status 0 passed, 77 skipped (no qemu, kernel package, systemd or udev), else failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
command -v ffmpeg >/dev/null && command -v ffprobe >/dev/null || skip "ffmpeg is not installed"
[[ -x /lib/systemd/systemd ]] || skip "systemd is not installed"
# Without udev the device nodes keep root-only modes and the video and audio groups mean nothing.
[[ -x /lib/systemd/systemd-udevd ]] || skip "udev is not installed (Debian package udev)"
[[ -x $build/app/lumarectix-record ]] || { echo "lumarectix-record is not built in $build"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# The guest mounts the installed tree over the prefix: one that holds the system cannot be.
case $prefix in
  / | /usr | /usr/ | "") skip "the install prefix ${prefix:-(none)} cannot be shadowed in the guest" ;;
esac

out=$(mktemp -d /tmp/lx-service.XXXXXX)
trap 'rm -rf "$out"' EXIT
DESTDIR=$out/root cmake --install "$build" >/dev/null
ffmpeg -v error -f lavfi -i "sine=frequency=1000:duration=20" -ac 2 -ar 44100 \
  -c:a pcm_s16le "$out/tone.wav"
# One card by default. LX_SERVICE_CARDS=2 records two cards at once, one service each: under
# emulation on a loaded machine two encoders at once drop a few frames now and then, so the
# suite runs one.
cards=${LX_SERVICE_CARDS:-1}
[[ $cards == 1 || $cards == 2 ]] || { echo "LX_SERVICE_CARDS must be 1 or 2"; exit 2; }
printf 'PREFIX=%q\nTONE=%q\nVIVID_CARDS=%q\n' "$prefix" "$out/tone.wav" "$cards" >"$out/env"

status=0
LX_VIVID_CARDS=$cards "$here/vm.sh" --systemd "$here/service_guest.sh" "$out" || status=$?
[[ $status -eq 77 ]] && exit 77
failures=0
[[ $status -eq 0 ]] || { echo "FAIL: the guest checks failed (status $status)"; failures=1; }

# Each service's files: numbered from 00000 without a gap, each with picture and sound; the
# three files closed before the stop hold their ten seconds at 25 frames a second.
shopt -s nullglob
for ((c = 0; c < cards; c++)); do
  files=("$out/rec-vivid$c"/*.wmv)
  ((${#files[@]} >= 3)) ||
    { echo "FAIL: card $c: ${#files[@]} files recorded"; failures=$((failures + 1)); }
  n=0
  for f in "${files[@]}"; do
    v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    a=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    echo "card $c: $(basename "$f"): video packets ${v:-none}, audio packets ${a:-none}"
    [[ $(basename "$f") == $(printf '%05d-' $n)* ]] ||
      { echo "FAIL: $f breaks the numbering"; failures=$((failures + 1)); }
    [[ $v =~ ^[1-9][0-9]*$ && $a =~ ^[1-9][0-9]*$ ]] ||
      { echo "FAIL: $f lacks picture or sound"; failures=$((failures + 1)); v=0; }
    if ((n < 3 && v < 245)); then
      echo "FAIL: $f has $v frames, a full 10 s file has 250"
      failures=$((failures + 1))
    fi
    n=$((n + 1))
  done
done
((failures == 0)) || exit 1
echo "service test passed"
