#!/bin/bash
# Runs inside the qemu guest (see vm.sh): streams from vivid with sound from the snd-aloop
# loopback through lumarectix-probe at PAL and at NTSC, checks that SECAM and a non-YUY2 format are
# reported for refusal, and records with lumarectix-record when it is built: at PAL and NTSC, and
# across the card being unbound from its driver and bound again, across a loss of signal
# (vivid's standard_signal_mode) and while the card drops half its buffers.
# Reads OUT/env (BUILD, TONE, RECORD_SECONDS); writes OUT/*.txt and OUT/rec-*/.
set -u
out=$1
. "$out/env"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp
probe=$BUILD/tools/lumarectix-probe
record=$BUILD/app/lumarectix-record
mic=plughw:Loopback,1,0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
value() { sed -n "s/^$1=//p" "$2" | head -n1; }
atleast() {  # name file minimum
  local v
  v=$(value "$1" "$2")
  [[ -n $v && $v -ge $3 ]] || fail "$2: $1 is ${v:-missing}, expected at least $3"
}
equals() {
  local v
  v=$(value "$1" "$2")
  [[ $v == "$3" ]] || fail "$2: $1 is ${v:-missing}, expected $3"
}

v4l2-ctl -d /dev/video0 -c osd_text_mode=2
# The tone plays into the loopback's other side for the whole run.
(while :; do aplay -q -D plughw:Loopback,0,0 "$TONE" || exit; done) &
tone_pid=$!

stream() {  # name seconds fps: 4 s through the probe, then the frame and sound checks
  local name=$1 seconds=$2 fps_x100=$3 file=$out/$1.txt
  "$probe" --driver vivid --seconds "$seconds" --audio-device "$mic" >"$file" 2>&1
  local rc=$?
  echo "== $name (rc $rc)"
  cat "$file"
  [[ $rc -eq 0 ]] || fail "$name: probe exit status $rc"
  equals status_300 "$file" 1
  equals status_301 "$file" 1
  atleast frames "$file" $((seconds * fps_x100 * 90 / 10000))
  atleast preview_frames "$file" $((seconds * fps_x100 * 90 / 10000))
  atleast audio_bytes "$file" $((seconds * 176400 * 90 / 100))
  atleast audio_peak "$file" 1000
}

stream pal 4 2500
equals standard "$out/pal.txt" 3
equals height "$out/pal.txt" 576

v4l2-ctl -d /dev/video0 -s ntsc
v4l2-ctl -d /dev/video0 --get-standard | head -n1
stream ntsc 4 2997
equals standard "$out/ntsc.txt" 1
equals height "$out/ntsc.txt" 480

v4l2-ctl -d /dev/video0 -s secam
"$probe" --driver vivid --recordable --audio-device "$mic" >"$out/secam.txt" 2>&1
rc=$?
echo "== secam (rc $rc)"
cat "$out/secam.txt"
[[ $rc -eq 3 ]] || fail "secam: probe exit status $rc, expected 3 (not recordable)"
equals standard "$out/secam.txt" 6

v4l2-ctl -d /dev/video0 -s pal
v4l2-ctl -d /dev/video0 -v pixelformat=UYVY
"$probe" --driver vivid --recordable --audio-device "$mic" >"$out/uyvy.txt" 2>&1
rc=$?
echo "== uyvy (rc $rc)"
cat "$out/uyvy.txt"
[[ $rc -eq 3 ]] || fail "uyvy: probe exit status $rc, expected 3 (not recordable)"
equals compression "$out/uyvy.txt" 0x59565955
equals standard "$out/uyvy.txt" 3
v4l2-ctl -d /dev/video0 -v pixelformat=YUYV

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 ]]; then
  for std in pal ntsc; do
    v4l2-ctl -d /dev/video0 -s $std
    # Quarter-size pictures and Windows Media Video 8, the cheaper encoder: the encoder runs
    # on an emulated processor here, and what is checked is the card's path, not the codec.
    v4l2-ctl -d /dev/video0 -v width=360,height=$([[ $std == pal ]] && echo 288 || echo 240)
    v4l2-ctl -d /dev/video0 -V | grep -i "width/height"
    mkdir -p "$out/rec-$std"
    echo "== lumarectix-record at $std"
    "$record" --driver vivid --folder "$out/rec-$std/" --file-length 10s \
      --video-codec "Windows Media Video 8" \
      --for "${RECORD_SECONDS}s" --audio-device "$mic" >"$out/rec-$std.txt" 2>&1
    rc=$?
    cat "$out/rec-$std.txt"
    [[ $rc -eq 0 ]] || fail "lumarectix-record at $std: exit status $rc"
  done
fi

# Waits (at most 60 s) until FILE has a line matching PATTERN.
wait_for_line() {  # file pattern
  for _ in $(seq 300); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.2  # nothing to wait on but the file
  done
  return 1
}
quarter_pal() {  # device
  v4l2-ctl -d "$1" -s pal
  v4l2-ctl -d "$1" -v width=360,height=288
  v4l2-ctl -d "$1" -c osd_text_mode=2
}
numbered_from_zero() {  # folder: the files are 00000, 00001, ... with no gap
  local n=0 f
  for f in "$1"/*.wmv; do
    [[ $(basename "$f") == $(printf '%05d-' $n)* ]] || return 1
    n=$((n + 1))
  done
  ((n > 0))
}

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 ]]; then
  # The card unbound from its driver while recording and bound again: one recorder goes on.
  echo "== vivid unbound and bound again while recording"
  quarter_pal /dev/video0
  "$record" --driver vivid --folder "$out/rec-replug/" --file-length 10s --for 30s --reconnect \
    --audio-device "$mic" >"$out/rec-replug.txt" 2>&1 &
  replug=$!
  wait_for_line "$out/rec-replug.txt" "^REC 00:00:08" || fail "replug: the recording did not start"
  echo vivid.0 >/sys/bus/platform/drivers/vivid/unbind || fail "replug: cannot unbind vivid.0"
  wait_for_line "$out/rec-replug.txt" "NO SIGNAL" || fail "replug: the loss was not reported"
  sleep 3  # the card stays away this long
  # It comes back with its default format (full size): the recorder takes whatever the card
  # gives, as after a real replug; the emulated processor then drops frames, which is not what
  # this part checks.
  echo vivid.0 >/sys/bus/platform/drivers/vivid/bind || fail "replug: cannot bind vivid.0"
  wait $replug
  rc=$?
  cat "$out/rec-replug.txt"
  [[ $rc -eq 0 ]] || fail "replug: exit status $rc"
  grep -qE "^gaps: 1," "$out/rec-replug.txt" || fail "replug: the gap is not in the summary"
  grep -q "recording again after a gap" "$out/rec-replug.txt" || fail "replug: no reconnect"
  numbered_from_zero "$out/rec-replug" || fail "replug: the numbering does not continue"
fi

rec_second() {  # file: the recording's second in its last status line
  local t
  t=$(grep '^REC ' "$1" | tail -n1 | cut -d' ' -f2)
  [[ -n $t ]] || { echo 0; return; }
  echo $((10#${t:0:2} * 3600 + 10#${t:3:2} * 60 + 10#${t:6:2}))
}
count_lines() {  # file pattern
  grep -cE "$2" "$1" 2>/dev/null || true
}

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 ]]; then
  # A pulled cable, as vivid gives it on this input: no signal. It is in the status line within
  # 2 s, its end too; the manifest lists both and the recording goes on.
  echo "== vivid without a signal while recording"
  quarter_pal /dev/video0
  nosig=$out/rec-nosignal.txt
  "$record" --driver vivid --folder "$out/rec-nosignal/" --file-length 10s --for 26s \
    --video-codec "Windows Media Video 8" --audio-device "$mic" >"$nosig" 2>&1 &
  pid=$!
  wait_for_line "$nosig" "^REC 00:00:04" || fail "no signal: the recording did not start"
  for mode in 1; do
    set_at=$(rec_second "$nosig")
    v4l2-ctl -d /dev/video0 -c standard_signal_mode=$mode
    wait_for_line "$nosig" "^REC .*NO SIGNAL from" || fail "no signal ($mode): not reported"
    # The first status line that says it (a loaded guest may skip seconds after it).
    said_at=$(grep -E "^REC .*NO SIGNAL from" "$nosig" | head -n1 | cut -d' ' -f2)
    said_at=$((10#${said_at:0:2} * 3600 + 10#${said_at:3:2} * 60 + 10#${said_at:6:2}))
    # The input is read once a second and the status line printed once a second: within 2 s,
    # give or take the status line's own second.
    ((said_at - set_at <= 3)) || fail "no signal ($mode): reported after $((said_at - set_at)) s"
    v4l2-ctl -d /dev/video0 -c standard_signal_mode=0
    for _ in $(seq 300); do  # its end, in the status line within 2 s too
      [[ $(count_lines "$nosig" "^EVT_SIGNAL_BACK") -ge $mode ]] && break
      sleep 0.2  # nothing to wait on but the file
    done
    [[ $(count_lines "$nosig" "^EVT_SIGNAL_BACK") -ge $mode ]] ||
      fail "no signal ($mode): its end not reported"
    # The first status line after its end is clean again (a loaded guest may skip seconds).
    for _ in $(seq 300); do
      after=$(awk '/^EVT_SIGNAL_BACK/ {seen = 1; next} seen && /^REC / {print; exit}' "$nosig")
      [[ -n $after ]] && break
      sleep 0.2  # nothing to wait on but the file
    done
    [[ -n $after ]] || fail "no signal ($mode): the recording stopped"
    [[ $after == *"NO SIGNAL"* ]] && fail "no signal ($mode): still reported after it came back"
  done
  wait $pid
  rc=$?
  cat "$nosig"
  [[ $rc -eq 0 ]] || fail "no signal: exit status $rc"
  manifest=$out/rec-nosignal/manifest.txt
  [[ $(count_lines "$manifest" " ev=signallost ") -eq 1 ]] || fail "no signal: not listed"
  [[ $(count_lines "$manifest" " ev=signalback ") -eq 1 ]] || fail "no signal: its end not listed"
  "$BUILD/app/lumarectix-verify" "$out/rec-nosignal/" || fail "no signal: verify failed"

  # Half the card's buffers dropped for a while: counted, repeated in place, and the chain of
  # files still verifies (each frame counted once in its file's times).
  echo "== vivid dropping half its buffers while recording"
  drop=$out/rec-drop.txt
  "$record" --driver vivid --folder "$out/rec-drop/" --file-length 10s --for 24s \
    --video-codec "Windows Media Video 8" --audio-device "$mic" >"$drop" 2>&1 &
  pid=$!
  wait_for_line "$drop" "^REC 00:00:03" || fail "dropped buffers: the recording did not start"
  v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=50
  wait_for_line "$drop" "^REC 00:00:18" || fail "dropped buffers: the recording stopped"
  v4l2-ctl -d /dev/video0 -c percentage_of_dropped_buffers=0
  wait $pid
  rc=$?
  cat "$drop"
  [[ $rc -eq 0 ]] || fail "dropped buffers: exit status $rc"
  grep -qE "^frames: .*dropped [1-9]" "$drop" || fail "dropped buffers: none counted"
  "$BUILD/app/lumarectix-verify" "$out/rec-drop/" || fail "dropped buffers: verify failed"
fi

kill $tone_pid 2>/dev/null
echo "guest failures: $failures"
[[ $failures -eq 0 ]]
