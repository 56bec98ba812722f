#!/bin/bash
# Runs inside the qemu guest booted with systemd as PID 1 (vm.sh --systemd): installs the built
# recorder as a system service the way a package does (the unit, its system user), starts one
# instance on the vivid card with sound from the snd-aloop loopback and checks it as systemd
# sees it (ready, status line, watchdog pings, journal fields, the sandbox really applied), then
# one on a test signal that stalls, which the watchdog must restart.
# Reads OUT/env (PREFIX, TONE, RECORD_SECONDS); OUT/root holds the `cmake --install` tree.
# Writes OUT/rec-service/ (the vivid files) and OUT/rec-stall/.
set -u
out=$1
. "$out/env"
export PATH=$PREFIX/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp SYSTEMD_PAGER= SYSTEMD_COLORS=0
mic=plughw:Loopback,1,0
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

# Quarter-size pictures: the encoder runs on an emulated processor here.
v4l2-ctl -d /dev/video0 -s pal
v4l2-ctl -d /dev/video0 -v width=360,height=288
v4l2-ctl -d /dev/video0 -c osd_text_mode=2
(while :; do aplay -q -D plughw:Loopback,0,0 "$TONE" || exit; done) &
tone_pid=$!

mkdir -p /etc/lumarectix
cat >/etc/lumarectix/vivid0.conf <<CONF
device = /dev/video0
audio-device = $mic
folder = /var/lib/lumarectix/vivid0
file-length = 10s
metrics = 127.0.0.1:9101
reconnect = yes
CONF
unit=lumarectix-record@vivid0.service

echo "== systemctl start $unit"
t0=$(date +%s%N)
# Type=notify: start returns once the recorder sent READY=1, that is once its first file is open.
timeout 180 systemctl start "$unit" || fail "$unit did not start"
t1=$(date +%s%N)
echo "ready after $(((t1 - t0) / 1000000)) ms"
[[ $(prop "$unit" ActiveState) == active ]] || fail "$unit is $(prop "$unit" ActiveState)"
status=$(prop "$unit" StatusText)
echo "status: $status"
[[ -n $status ]] || fail "no STATUS= from the recorder"
pid=$(prop "$unit" MainPID)
echo "main pid $pid, watchdog $(prop "$unit" WatchdogUSec)"
ping1=$(prop "$unit" WatchdogTimestampMonotonic)

# The sandbox as the running recorder has it.
uid=$(id -u lumarectix)
grep -E "^(Uid|Groups|NoNewPrivs|Seccomp|CapEff|CapBnd):" "/proc/$pid/status"
grep -qE "^Uid:\s+$uid\s" "/proc/$pid/status" || fail "the recorder does not run as lumarectix"
grep -qE "^NoNewPrivs:\s+1$" "/proc/$pid/status" || fail "NoNewPrivs is not set"
grep -qE "^Seccomp:\s+2$" "/proc/$pid/status" || fail "no system call filter"
grep -qE "^CapEff:\s+0+$" "/proc/$pid/status" || fail "the recorder holds capabilities"
grep -qE "^CapBnd:\s+0+$" "/proc/$pid/status" || fail "the capability bounding set is not empty"
# mountinfo: mount point is field 5, its options field 6, the root within its file system field 4.
mount_field() { awk -v m="$2" -v f="$3" '$5 == m {v = $f} END {print v}' "/proc/$1/mountinfo"; }
[[ $(mount_field "$pid" / 6) == ro,* ]] || fail "/ is writable to the recorder"
[[ $(mount_field "$pid" "$PREFIX" 6) == ro,* ]] || fail "$PREFIX is writable to the recorder"
[[ $(mount_field "$pid" /var/lib/lumarectix 6) == rw,* ]] ||
  fail "the state directory is not writable to the recorder"
[[ $(mount_field "$pid" /tmp 4) == */systemd-private-*/tmp ]] || fail "/tmp is not private"
home=$(mount_field "$pid" /root 6)
[[ -n $home ]] || fail "/root is not hidden from the recorder"

# Metrics on loopback through the sandbox's address families.
if exec 3<>/dev/tcp/127.0.0.1/9101; then
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  metrics=$(cat <&3)
  exec 3<&-
  grep -E "^lumarectix_frames_written_total" <<<"$metrics" || fail "no frames_written in /metrics"
else
  fail "the metrics port is not open"
fi

# Three files closed (30 s), then stop.
wait_journal "$unit" 240 "^closed .*/00002-" || fail "the third file was not closed in time"
ping2=$(prop "$unit" WatchdogTimestampMonotonic)
echo "watchdog pings at $ping1 and $ping2 (monotonic us)"
[[ $ping2 -gt $ping1 ]] || fail "no watchdog ping while recording"
echo "== systemctl status"
systemctl status "$unit" --no-pager -n 0 | grep -E "Active:|Status:"
systemctl status "$unit" --no-pager -n 0 | grep -q "Status: \"" || fail "systemctl status shows no status"
systemctl stop "$unit"
result=$(prop "$unit" Result) code=$(prop "$unit" ExecMainStatus)
echo "stopped: result $result, exit status $code"
[[ $result == success && $code == 0 ]] || fail "the stop was not clean"
echo "== the journal"
journalctl -u "$unit" -o cat --no-pager | awk '!/^ / && n++ < 20' 
fields=$(journalctl -u "$unit" -o verbose --no-pager)
for f in MESSAGE_ID PRIORITY LUMARECTIX_FILE LUMARECTIX_FILE_NUMBER; do
  grep -qE "^\s+$f=" <<<"$fields" || fail "the journal has no $f field"
done
mkdir -p "$out/rec-service"
ls -ln /var/lib/lumarectix/vivid0
for f in /var/lib/lumarectix/vivid0/*.wmv; do
  [[ $(stat -c %u "$f") == "$uid" ]] || fail "$f is not owned by lumarectix"
  [[ $(stat -c %a "$f") == 640 ]] || fail "$f has mode $(stat -c %a "$f"), not 640 (UMask=0027)"
  cp "$f" "$out/rec-service/"
done
kill $tone_pid 2>/dev/null

# A capture that stalls: the pings stop and systemd restarts the service.
cat >/etc/lumarectix/stall0.conf <<CONF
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
