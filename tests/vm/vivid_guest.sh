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
# The tone into the loopback: TONE over and over, in periods of one PAL frame's sound (the
# loopback on a sound timer wants every stream of a cable at the timer's period).
tone_on() {
  (
    trap 'kill $player 2>/dev/null; exit 0' TERM
    while :; do
      aplay -q -D plughw:Loopback,0,0 --period-size=1764 --buffer-size=44100 "$TONE" &
      player=$!
      # A player the loopback timed out (its timer stalled past 10 s) starts again.
      wait $player
    done
  ) &
  tone_pid=$!
}
tone_off() {
  kill $tone_pid 2>/dev/null
  wait $tone_pid 2>/dev/null
}
# The tone plays into the loopback's other side for the whole run.
tone_on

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
# The recording's second on the first status line of the K-th loss of signal in FILE.
loss_second() {  # file k
  local t
  t=$(awk -v k=$2 '/^REC / {lost = index($0, "NO SIGNAL from") > 0
    if (lost && !was && ++n == k) {print $2; exit}; was = lost}' "$1")
  [[ -n $t ]] && echo $((10#${t:0:2} * 3600 + 10#${t:3:2} * 60 + 10#${t:6:2}))
}
# The metric NAME from the recorder's metrics on PORT once it is VALUE (at most 20 s), or as it
# is then.
metric_when() {  # port name value
  local text v
  for _ in $(seq 100); do
    exec 3<>/dev/tcp/127.0.0.1/$1 || return
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    text=$(timeout 20 cat <&3)
    exec 3<&-
    v=$(sed -n "s/^$2 //p" <<<"$text" | head -n1)
    [[ $v == "$3" ]] && break
    sleep 0.2  # nothing to wait on but the server's next update
  done
  echo "$v"
}

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 ]]; then
  # A pulled cable, as vivid gives it on this input: no signal, then no sync lock. Each is in
  # the status line and the metrics within 2 s, its end too; the manifest lists both and the
  # recording goes on.
  echo "== vivid without a signal, then without sync lock, while recording"
  # An eighth of the picture: without a signal the card gives noise, which costs the emulated
  # encoder many times a picture's worth, and a starved guest would time its own status lines.
  quarter_pal /dev/video0
  v4l2-ctl -d /dev/video0 -v width=180,height=144
  ip link set lo up
  nosig=$out/rec-nosignal.txt
  "$record" --driver vivid --folder "$out/rec-nosignal/" --file-length 10s --for 34s \
    --video-codec "Windows Media Video 8" --audio-device "$mic" --metrics 9190 >"$nosig" 2>&1 &
  pid=$!
  wait_for_line "$nosig" "^REC 00:00:04" || fail "no signal: the recording did not start"
  for mode in 1 2; do
    set_at=$(rec_second "$nosig")
    v4l2-ctl -d /dev/video0 -c standard_signal_mode=$mode
    for _ in $(seq 300); do  # the k-th loss on the status line
      said_at=$(loss_second "$nosig" $mode)
      [[ -n $said_at ]] && break
      sleep 0.2  # nothing to wait on but the file
    done
    [[ -n $said_at ]] || { fail "no signal ($mode): not reported"; continue; }
    # The input is read once a second and the status line printed once a second: within 2 s,
    # give or take the status line's own second.
    echo "no signal ($mode): set at $set_at s, on the status line at $said_at s"
    ((said_at - set_at <= 3)) || fail "no signal ($mode): reported after $((said_at - set_at)) s"
    present=$(metric_when 9190 lumarectix_signal_present 0)
    metric_at=$(rec_second "$nosig")
    echo "no signal ($mode): lumarectix_signal_present ${present:-missing} at $metric_at s"
    [[ $present == 0 ]] && ((metric_at - set_at <= 3)) ||
      fail "no signal ($mode): the metrics said ${present:-nothing} at $metric_at s"
    v4l2-ctl -d /dev/video0 -c standard_signal_mode=0
    for _ in $(seq 300); do  # its end, in the status line within 2 s too
      [[ $(count_lines "$nosig" "^EVT_SIGNAL_BACK") -ge $mode ]] && break
      sleep 0.2  # nothing to wait on but the file
    done
    [[ $(count_lines "$nosig" "^EVT_SIGNAL_BACK") -ge $mode ]] ||
      fail "no signal ($mode): its end not reported"
    # The first status line after its end is clean again (a loaded guest may skip seconds).
    for _ in $(seq 300); do
      after=$(awk -v k=$mode '/^EVT_SIGNAL_BACK/ {n++; next} n >= k && /^REC / {print; exit}' \
        "$nosig")
      [[ -n $after ]] && break
      sleep 0.2  # nothing to wait on but the file
    done
    [[ -n $after ]] || fail "no signal ($mode): the recording stopped"
    [[ $after == *"NO SIGNAL"* ]] && fail "no signal ($mode): still reported after it came back"
    present=$(metric_when 9190 lumarectix_signal_present 1)
    [[ $present == 1 ]] || fail "no signal ($mode): the metrics still say ${present:-nothing}"
  done
  wait $pid
  rc=$?
  cat "$nosig"
  [[ $rc -eq 0 ]] || fail "no signal: exit status $rc"
  manifest=$out/rec-nosignal/manifest.txt
  grep -E " ev=signal(lost|back) " "$manifest"
  [[ $(count_lines "$manifest" " ev=signallost ") -eq 2 ]] || fail "no signal: not listed"
  [[ $(count_lines "$manifest" " ev=signalback ") -eq 2 ]] || fail "no signal: its end not listed"
  [[ $(count_lines "$manifest" " ev=signallost .*status=no%20horizontal%20sync%20lock") -eq 1 ]] ||
    fail "no signal: the loss of sync lock not listed as such"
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

# The recording's second on the first status line after a line matching PATTERN (waited for, at
# most 60 s); -1 when none came.
status_second() {  # file pattern
  local t
  for _ in $(seq 300); do
    t=$(awk -v p="$2" '$0 ~ p {seen = 1; next} seen && /^REC / {print $2; exit}' "$1")
    [[ -n $t ]] && break
    sleep 0.2  # nothing to wait on but the file
  done
  [[ -n $t ]] || { echo -1; return; }
  echo $((10#${t:0:2} * 3600 + 10#${t:3:2} * 60 + 10#${t:6:2}))
}
utc_ms() {  # an ISO 8601 UTC time with milliseconds: milliseconds since the epoch
  local s
  s=$(date -u -d "$1" +%s%3N 2>/dev/null) && echo "$s"
}
manifest_value() {  # manifest event key: the key's value on the first line of that event
  grep -m1 " ev=$2 " "$1" | tr ' ' '\n' | sed -n "s/^$3=//p"
}
# Every file but the last holds a file's length of frames (10 s at PAL), to two frames: a
# switch falls between two frames, and a loaded guest's card delivers a frame late now and then.
files_on_time() {  # folder
  local list=("$1"/*.wmv) f v
  ((${#list[@]} >= 2)) || return 1
  for f in "${list[@]:0:${#list[@]}-1}"; do
    v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
      -of csv=p=0 "$f")
    [[ $v =~ ^[0-9]+$ ]] && ((v >= 248 && v <= 252)) || { echo "$f: $v frames"; return 1; }
  done
}

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 ]]; then
  # A sound input that stalls without an error: the loopback's cables run on the sound timer of
  # another stream (a player on substream 7, on its own timer), and that player is stopped, so
  # its stream runs dry and stops; the recorder's sound device stays open and delivers nothing.
  # The source is read when a cable is made: the clock's cable before, the tone's after.
  tone_off
  quarter_pal /dev/video0
  # The clock plays what its feeder gives; a stopped feeder lets it run dry (a second's buffer)
  # and stop. A player that the loopback timed out (a loaded guest) starts again.
  mkfifo /tmp/clock
  (while :; do
    aplay -q -D hw:Loopback,0,7 -t raw -f S16_LE -c 2 -r 44100 --period-size=1764 \
      --buffer-size=44100
  done) </tmp/clock &
  clock_pid=$!
  dd if=/dev/zero of=/tmp/clock bs=7056 status=none &
  feeder_pid=$!
  for _ in $(seq 100); do  # the clock's cable made (on its own timer) before the source is set
    grep -q "state: RUNNING" /proc/asound/Loopback/pcm0p/sub7/status 2>/dev/null && break
    sleep 0.1  # nothing to wait on but the file
  done
  # The playback stream of substream 7 of device 0 is timer subdevice 14.
  echo "Loopback,0,14" >/proc/asound/Loopback/timer_source || fail "stall: no timer source"
  tone_on
  stall_case() {  # name seconds return(yes|no) options...
    local name=$1 seconds=$2 back=$3 log=$out/rec-$1.txt
    shift 3
    echo "== the sound stalls while recording ($name)"
    "$record" --driver vivid --folder "$out/rec-$name/" --file-length 10s --for "${seconds}s" \
      --video-codec "Windows Media Video 8" --audio-device "$mic" "$@" >"$log" 2>&1 &
    local pid=$!
    wait_for_line "$log" "^REC 00:00:06" || fail "$name: the recording did not start"
    local stalled_at
    stalled_at=$(rec_second "$log")
    kill -STOP $feeder_pid
    wait_for_line "$log" "^REC .*no sound from \"$mic\"" || fail "$name: the stall not said"
    said=$(status_second "$log" "^EVT_SOUND_LOST")
    echo "$name: stalled at $stalled_at s, said at $said s"
    # The clock's second of buffer, the watchdog's half second, the status line's second.
    ((said >= 0 && said - stalled_at <= 4)) || fail "$name: said $((said - stalled_at)) s late"
    if [[ $back == yes ]]; then
      wait_for_line "$log" "^REC 00:00:$(printf %02d $((stalled_at + 10)))" ||
        fail "$name: the recording stopped in the stall"
      kill -CONT $feeder_pid
      local resumed_at
      resumed_at=$(rec_second "$log")
      wait_for_line "$log" "^EVT_SOUND_BACK" || fail "$name: the sound did not come back"
      back_at=$(status_second "$log" "^EVT_SOUND_BACK")
      echo "$name: resumed at $resumed_at s, back on the status line at $back_at s"
      ((back_at >= 0 && back_at - resumed_at <= 4)) ||
        fail "$name: the sound came back $((back_at - resumed_at)) s after it returned"
    fi
    wait $pid
    local rc=$?
    cat "$log"
    [[ $rc -eq 0 ]] || fail "$name: exit status $rc"
    grep -qE "dropped [1-9]" "$log" && fail "$name: picture frames were lost"
    files_on_time "$out/rec-$name" || fail "$name: the files did not switch on time"
    local manifest=$out/rec-$name/manifest.txt
    [[ $(count_lines "$manifest" " ev=soundlost ") -eq 1 ]] || fail "$name: the loss not listed"
    if [[ $back == yes ]]; then
      [[ $(count_lines "$manifest" " ev=soundback ") -eq 1 ]] || fail "$name: the end not listed"
      # Silence of the stall's own length: from the last sound before it to the first after.
      local silence since back missing_ms
      silence=$(manifest_value "$manifest" soundback silence_samples)
      since=$(utc_ms "$(manifest_value "$manifest" soundlost since_utc)")
      back=$(utc_ms "$(manifest_value "$manifest" soundback at)")
      missing_ms=$((back - since))
      echo "$name: $silence samples of silence listed for $missing_ms ms without sound"
      [[ -n $silence ]] && ((missing_ms > 5000)) &&
        ((silence * 1000 / 44100 - missing_ms <= 300 && missing_ms - silence * 1000 / 44100 <= 300)) ||
        fail "$name: $silence samples of silence for $missing_ms ms without sound"
    else
      [[ $(count_lines "$manifest" " ev=soundback ") -eq 0 ]] || fail "$name: a return listed"
      grep -qE "silence for lost sound [1-9][0-9]{5,}" "$log" || fail "$name: no silence counted"
    fi
    "$BUILD/app/lumarectix-verify" "$out/rec-$name/" || fail "$name: verify failed"
  }
  stall_case stall-10s 34 yes --reconnect
  stall_case stall-for-good 26 no
  kill -CONT $feeder_pid
  kill $feeder_pid $clock_pid
  wait $feeder_pid $clock_pid 2>/dev/null
  tone_off
  echo >/proc/asound/Loopback/timer_source

  # The sound device taken away (its driver unbound: reads fail) and given back while the
  # picture goes on: silence in its place, and the device opened again when it is back.
  echo "== the sound device goes away and comes back while recording"
  tone_on
  log=$out/rec-soundaway.txt
  "$record" --driver vivid --folder "$out/rec-soundaway/" --file-length 10s --for 30s \
    --video-codec "Windows Media Video 8" --audio-device "$mic" --reconnect >"$log" 2>&1 &
  pid=$!
  wait_for_line "$log" "^REC 00:00:06" || fail "sound away: the recording did not start"
  tone_off
  # The unbind waits until the recorder has let the device go.
  echo snd_aloop.0 >/sys/bus/platform/drivers/snd_aloop/unbind ||
    fail "sound away: cannot unbind the loopback"
  wait_for_line "$log" "^REC .*no sound from \"$mic\"" || fail "sound away: the loss not said"
  gone_at=$(rec_second "$log")
  wait_for_line "$log" "^REC 00:00:$(printf %02d $((gone_at + 4)))" ||
    fail "sound away: the recording stopped"
  echo snd_aloop.0 >/sys/bus/platform/drivers/snd_aloop/bind ||
    fail "sound away: cannot bind the loopback"
  tone_on
  wait_for_line "$log" "^EVT_SOUND_BACK" || fail "sound away: the device was not opened again"
  wait $pid
  rc=$?
  cat "$log"
  [[ $rc -eq 0 ]] || fail "sound away: exit status $rc"
  # The picture goes on (a frame may go while the device is let go on the capture thread).
  grep -E "^frames:" "$log"
  files_on_time "$out/rec-soundaway" || fail "sound away: the files did not switch on time"
  manifest=$out/rec-soundaway/manifest.txt
  grep " ev=soundlost " "$manifest" | grep -q " cause=" || fail "sound away: no cause listed"
  [[ $(count_lines "$manifest" " ev=soundback ") -eq 1 ]] || fail "sound away: no return listed"
  echo "sound away: $(manifest_value "$manifest" soundback silence_samples) samples of silence"
  "$BUILD/app/lumarectix-verify" "$out/rec-soundaway/" || fail "sound away: verify failed"
  tone_off
fi

if [[ -x $record && ${RECORD_SECONDS:-0} -gt 0 && -e /dev/video1 ]]; then
  # Two cards of one name: the first disconnected (vivid's own control) while the second
  # streams into a recorder of its own, and kept away (vivid brings a disconnected card back
  # when its last user lets it go: this shell holds it open) until after the second recorder
  # has ended and left its card free. The first recorder waits for its own card by its bus, says
  # so, never takes the second, and takes its own card back when it returns.
  echo "== two cards, the first gone while the second records"
  quarter_pal /dev/video0
  quarter_pal /dev/video1
  first=$out/rec-first.txt second=$out/rec-second.txt
  "$record" --device /dev/video1 --folder "$out/rec-second/" --file-length 10s --for 14s \
    --video-codec "Windows Media Video 8" --audio-device none >"$second" 2>&1 &
  second_pid=$!
  "$record" --driver vivid --folder "$out/rec-first/" --file-length 10s --for 30s --reconnect \
    --video-codec "Windows Media Video 8" --audio-device "$mic" >"$first" 2>&1 &
  first_pid=$!
  wait_for_line "$first" "^REC 00:00:05" || fail "two cards: the first did not start"
  exec 7</dev/video0
  v4l2-ctl -d /dev/video0 -c disconnect=1 || fail "two cards: cannot disconnect the first"
  wait_for_line "$first" "waiting for the card at platform:vivid-000" ||
    fail "two cards: the first does not say which card it waits for"
  wait $second_pid
  second_rc=$?
  sleep 3  # the second card lies free this long while the first card is away
  grep -q "recording again after a gap" "$first" && fail "two cards: the first took another card"
  exec 7<&-
  wait_for_line "$first" "recording again after a gap" || fail "two cards: the first not back"
  wait $first_pid
  rc=$?
  cat "$first"
  [[ $rc -eq 0 ]] || fail "two cards: the first's exit status $rc"
  cat "$second"
  [[ $second_rc -eq 0 ]] || fail "two cards: the second's exit status $second_rc"
  grep -qE "^gaps: [1-9]" "$second" && fail "two cards: the second had a gap"
  for who in first:vivid-000:vivid-001 second:vivid-001:vivid-000; do
    IFS=: read -r name own other <<<"$who"
    lines=$(grep " ev=device " "$out/rec-$name/manifest.txt")
    echo "$lines"
    [[ $(grep -c . <<<"$lines") -ge $([[ $name == first ]] && echo 2 || echo 1) ]] ||
      fail "two cards: the $name's manifest does not name its card at each start"
    grep -q "$other" <<<"$lines" && fail "two cards: the $name recorded the other card"
    grep -vq "$own" <<<"$lines" && fail "two cards: the $name has a device line without its card"
  done
  "$BUILD/app/lumarectix-verify" "$out/rec-first/" || fail "two cards: the first's verify failed"
  "$BUILD/app/lumarectix-verify" "$out/rec-second/" ||
    fail "two cards: the second's verify failed"
fi

tone_off
echo "guest failures: $failures"
[[ $failures -eq 0 ]]
