#!/bin/bash
# Runs inside the qemu guest booted with systemd as PID 1 (vm.sh --systemd): installs the built
# recorder as a system service the way a package does (the unit, its system user), starts one
# instance per vivid card with sound from the snd-aloop loopback and checks it as systemd
# sees it (ready, status line, watchdog pings, journal fields, the sandbox really applied), then
# one on a test signal that stalls, which the watchdog must restart.
# A second recorder on the card in use is refused. With VIVID_CARDS=2 two instances record at
# once, one per card.
# Reads OUT/env (PREFIX, TONE, VIVID_CARDS); OUT/root holds the `cmake --install` tree.
# Writes OUT/rec-vivid0/ (and rec-vivid1/) and OUT/rec-stall/.
set -u
out=$1
. "$out/env"
export PATH=$PREFIX/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp SYSTEMD_PAGER= SYSTEMD_COLORS=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
prop() { systemctl show -p "$2" --value "$1"; }

# Waits until a line of the unit's journal (from its start on) matches PATTERN, at most SECONDS.
wait_journal() {  # unit seconds pattern
  local rc
  coproc J { exec timeout "$2" journalctl -u "$1" -f -n all -o cat; }
  grep -m1 -qE "$3" <&"${J[0]}"
  rc=$?
  kill "$J_PID" 2>/dev/null
  wait "$J_PID" 2>/dev/null
  return $rc
}

# The installed tree over the prefix, as a package would put it there.
mount --bind "$out/root$PREFIX" "$PREFIX" || { echo "FAIL: cannot mount the install tree"; exit 1; }
systemctl daemon-reload
systemd-sysusers || fail "systemd-sysusers failed"
getent passwd lumarectix >/dev/null || fail "the system user lumarectix was not created"
for g in video audio; do
  id -nG lumarectix | tr ' ' '\n' | grep -qx $g || fail "lumarectix is not in the group $g"
done
echo "== the unit as installed"
systemctl cat lumarectix-record@.service | head -n 1

# One service per card, each with its own loopback sound: card N records from subdevice N of
# the loopback's capture side while the tone plays into subdevice N of the other side.
cards=${VIVID_CARDS:-1}
# The configuration folder of an install under PREFIX, where its unit reads NAME.conf.
confdir=$PREFIX/etc/lumarectix
grep -qF -- "--config $confdir/%i.conf" "$PREFIX/lib/systemd/system/lumarectix-record@.service" ||
  fail "the unit does not read $confdir"
mkdir -p "$confdir"
tone_pids=()
units=()
for ((c = 0; c < cards; c++)); do
  # Quarter-size pictures and Windows Media Video 8, the cheaper encoder: the encoder runs on
  # an emulated processor here, and what is checked is the service, not the codec.
  v4l2-ctl -d /dev/video$c -s pal
  v4l2-ctl -d /dev/video$c -v width=360,height=288
  v4l2-ctl -d /dev/video$c -c osd_text_mode=2
  (while :; do aplay -q -D plughw:Loopback,0,$c "$TONE" || exit; done) &
  tone_pids+=($!)
  cat >"$confdir/vivid$c.conf" <<CONF
device = /dev/video$c
audio-device = plughw:Loopback,1,$c
folder = /var/lib/lumarectix/vivid$c
file-length = 10s
bitrate = 256
video-codec = Windows Media Video 8
metrics = 127.0.0.1:$((9101 + c))
reconnect = yes
CONF
  units+=(lumarectix-record@vivid$c.service)
done
uid=$(id -u lumarectix)

# The sandbox as the running recorder has it.
check_sandbox() {  # pid
  local pid=$1
  grep -E "^(Uid|Groups|NoNewPrivs|Seccomp|CapEff|CapBnd):" "/proc/$pid/status"
  grep -qE "^Uid:\s+$uid\s" "/proc/$pid/status" || fail "the recorder does not run as lumarectix"
  grep -qE "^NoNewPrivs:\s+1$" "/proc/$pid/status" || fail "NoNewPrivs is not set"
  grep -qE "^Seccomp:\s+2$" "/proc/$pid/status" || fail "no system call filter"
  grep -qE "^CapEff:\s+0+$" "/proc/$pid/status" || fail "the recorder holds capabilities"
  grep -qE "^CapBnd:\s+0+$" "/proc/$pid/status" || fail "the capability bounding set is not empty"
  # mountinfo: mount point is field 5, its options field 6, the root within its file system 4.
  mount_field() { awk -v m="$1" -v f="$2" '$5 == m {v = $f} END {print v}' "/proc/$pid/mountinfo"; }
  [[ $(mount_field / 6) == ro,* ]] || fail "/ is writable to the recorder"
  [[ $(mount_field "$PREFIX" 6) == ro,* ]] || fail "$PREFIX is writable to the recorder"
  [[ $(mount_field /var/lib/lumarectix 6) == rw,* ]] ||
    fail "the state directory is not writable to the recorder"
  [[ $(mount_field /tmp 4) == */systemd-private-*/tmp ]] || fail "/tmp is not private"
  [[ -n $(mount_field /root 6) ]] || fail "/root is not hidden from the recorder"
}

# Metrics on loopback, through the sandbox's address families.
check_metrics() {  # port
  local metrics
  if exec 3<>/dev/tcp/127.0.0.1/$1; then
    printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
    metrics=$(timeout 20 cat <&3)
    exec 3<&-
    grep -E "^lumarectix_frames_written_total" <<<"$metrics" || fail "no frames_written on :$1"
  else
    fail "the metrics port $1 is not open"
  fi
}

echo "== systemctl start ${units[*]}"
t0=$(date +%s%N)
# Type=notify: start returns once every recorder sent READY=1, that is had its first file open.
timeout 180 systemctl start "${units[@]}" || fail "${units[*]} did not start"
t1=$(date +%s%N)
echo "ready after $(((t1 - t0) / 1000000)) ms"
declare -A ping1
for ((c = 0; c < cards; c++)); do
  unit=${units[c]}
  [[ $(prop "$unit" ActiveState) == active ]] || fail "$unit is $(prop "$unit" ActiveState)"
  status=$(prop "$unit" StatusText)
  echo "$unit: status: $status"
  [[ -n $status ]] || fail "$unit: no STATUS= from the recorder"
  pid=$(prop "$unit" MainPID)
  echo "$unit: main pid $pid, watchdog $(prop "$unit" WatchdogUSec)"
  ping1[$c]=$(prop "$unit" WatchdogTimestampMonotonic)
  check_sandbox "$pid"
  check_metrics $((9101 + c))
done

# A second recorder on a card a service records from, in a process of its own: refused.
"$PREFIX/bin/lumarectix-record" --driver /dev/video0 --folder /tmp/second/ --for 5s \
  --audio-device plughw:Loopback,1,7 >/tmp/second.txt 2>&1
rc=$?
echo "second recorder on /dev/video0: exit status $rc"
cat /tmp/second.txt
[[ $rc -eq 3 ]] || fail "the second recorder on /dev/video0 exited with $rc, not 3"
grep -q "another recorder is already recording from /dev/video0" /tmp/second.txt ||
  fail "the second recorder did not say why it was refused"

# Three files closed by each (30 s), then stop.
for ((c = 0; c < cards; c++)); do
  unit=${units[c]}
  wait_journal "$unit" 240 "^closed .*/00002-" || fail "$unit: the third file was not closed in time"
  ping2=$(prop "$unit" WatchdogTimestampMonotonic)
  echo "$unit: watchdog pings at ${ping1[$c]} and $ping2 (monotonic us)"
  [[ $ping2 -gt ${ping1[$c]} ]] || fail "$unit: no watchdog ping while recording"
  echo "== systemctl status $unit"
  systemctl status "$unit" --no-pager -n 0 | grep -E "Active:|Status:"
  systemctl status "$unit" --no-pager -n 0 | grep -q "Status: \"" ||
    fail "$unit: systemctl status shows no status"
done
systemctl stop "${units[@]}"
for ((c = 0; c < cards; c++)); do
  unit=${units[c]}
  result=$(prop "$unit" Result) code=$(prop "$unit" ExecMainStatus)
  echo "$unit: stopped: result $result, exit status $code"
  [[ $result == success && $code == 0 ]] || fail "$unit: the stop was not clean"
  echo "== the journal of $unit"
  journalctl -u "$unit" -o cat --no-pager | awk '!/^ / && n++ < 12'
  if journalctl -u "$unit" -o cat --no-pager | grep -qE "dropped [1-9]"; then
    fail "$unit: frames were dropped"
  fi
  fields=$(journalctl -u "$unit" -o verbose --no-pager)
  for f in MESSAGE_ID PRIORITY LUMARECTIX_FILE LUMARECTIX_FILE_NUMBER; do
    grep -qE "^\s+$f=" <<<"$fields" || fail "$unit: the journal has no $f field"
  done
  mkdir -p "$out/rec-vivid$c"
  ls -ln /var/lib/lumarectix/vivid$c
  for f in /var/lib/lumarectix/vivid$c/*.wmv; do
    [[ $(stat -c %u "$f") == "$uid" ]] || fail "$f is not owned by lumarectix"
    [[ $(stat -c %a "$f") == 640 ]] || fail "$f has mode $(stat -c %a "$f"), not 640 (UMask=0027)"
    cp "$f" "$out/rec-vivid$c/"
  done
done
kill "${tone_pids[@]}" 2>/dev/null

# A capture that stalls: the pings stop and systemd restarts the service.
cat >"$confdir/stall0.conf" <<CONF
driver = Test Signal
folder = /var/lib/lumarectix/stall0
file-length = 2s
bitrate = 256
signal = stall-after=6s
CONF
stall=lumarectix-record@stall0.service
mkdir -p "/run/systemd/system/$stall.d"
printf '[Service]\nWatchdogSec=3s\nRestartSec=1s\n' >"/run/systemd/system/$stall.d/watchdog.conf"
systemctl daemon-reload
echo "== systemctl start $stall"
timeout 120 systemctl start "$stall" || fail "$stall did not start"
wait_journal "$stall" 120 "[Ww]atchdog timeout" || fail "the watchdog did not fire on the stall"
# systemd queues a start job for the restart; a start of our own joins it and returns once
# the new process sent READY=1.
wait_journal "$stall" 60 "Scheduled restart job" || fail "no restart was scheduled"
timeout 120 systemctl start "$stall" || fail "$stall did not come back"
echo "restarts: $(prop "$stall" NRestarts), $(prop "$stall" ActiveState)"
[[ $(prop "$stall" NRestarts) -ge 1 ]] || fail "the stalled recorder was not restarted"
journalctl -u "$stall" -o cat --no-pager | grep -iE "watchdog|Scheduled restart"
systemctl stop "$stall"
mkdir -p "$out/rec-stall"
cp /var/lib/lumarectix/stall0/*.wmv "$out/rec-stall/" 2>/dev/null

echo "guest failures: $failures"
[[ $failures -eq 0 ]]
