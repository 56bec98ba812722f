#!/usr/bin/env bash
# The desktop program on a real X server (Xvfb) on the test signal: it opens, records for a
# while through Start and Stop, saves a picture of its window and closes; the files it wrote
# must read back with ffprobe.   usage: xvfb_window_test.sh PATH/TO/lumarectix
set -euo pipefail
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rec" "$work/settings"
printf '[General]\nPath=%s/rec/\n' "$work" > "$work/settings/user.conf"

LUMARECTIX_SETTINGS_DIR="$work/settings" LUMARECTIX_INSTANCE_NAME="lx-xvfb-$$" \
  timeout 120 xvfb-run -a -s "-screen 0 1024x768x24" \
  "$program" --driver "Test Signal" --screenshot "$work/window.png" \
  --screenshot-after 1500 --record-for 3000 2> "$work/stderr" || {
    cat "$work/stderr"; exit 1; }

[[ -s "$work/window.png" ]] || { echo "no screenshot"; exit 1; }
shopt -s nullglob
files=("$work"/rec/*.wmv)
(( ${#files[@]} >= 1 )) || { echo "no recording"; exit 1; }
for f in "${files[@]}"; do
  frames=$(ffprobe -v error -count_frames -select_streams v:0 \
           -show_entries stream=nb_read_frames -of csv=p=0 "$f")
  echo "$(basename "$f"): $frames video frames"
  (( frames >= 25 )) || { echo "too few frames in $f"; exit 1; }
done

# No card: the message is shown (pictured, then closed) and the program ends with status 3.
set +e
LUMARECTIX_SETTINGS_DIR="$work/settings" LUMARECTIX_INSTANCE_NAME="lx-xvfb-$$" \
  timeout 60 xvfb-run -a -s "-screen 0 1024x768x24" \
  "$program" --driver "No Such Card" --screenshot "$work/nocard.png" 2> "$work/stderr"
rc=$?
set -e
[[ $rc -eq 3 ]] || { echo "no card: exit status $rc, expected 3"; cat "$work/stderr"; exit 1; }
[[ -s "$work/nocard.png" ]] || { echo "no picture of the no-card message"; exit 1; }
echo "no card: exit status 3, message pictured"
