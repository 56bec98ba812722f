#!/bin/bash
# Runs inside the qemu guest booted with systemd as PID 1 (vm.sh --systemd): installs the .deb
# as built, checks what its maintainer scripts made (the system user, the state directory, the
# conffile), verifies the installed unit, runs lumarectix-record@card0 from the shipped
# /etc/lumarectix/card0.conf and lumarectix-record@vivid0 the way the shipped vivid0.conf says,
# then removes the package while vivid0 records and purges it.
# Reads OUT/env (DEB); writes OUT/rec/ (vivid0's files) and OUT/apt.log.
set -u
out=$1
. "$out/env"
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root SYSTEMD_PAGER= SYSTEMD_COLORS=0
export DEBIAN_FRONTEND=noninteractive
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
prop() { systemctl show -p "$2" --value "$1"; }
unit=lumarectix-record@vivid0.service
# apt without package lists knows the installed packages and the .deb, all the installs need:
# reading this machine's lists again for each apt-get takes minutes under emulation.
mkdir -p /tmp/apt-lists/partial
# The guest is a machine of its own, not the container the host may be: the container's
# policy-rc.d, which refuses every service action to maintainer scripts, does not hold here.
rm -f /usr/sbin/policy-rc.d
# man-db rebuilds its index after each install (minutes under emulation); the guest needs none.
rm -f /var/lib/man-db/auto-update
# Each line of apt's output goes to OUT/apt.log with the time it came.
apt_get() {
  command apt-get -o Dir::State::Lists=/tmp/apt-lists "$@" 2>&1 |
    while IFS= read -r line; do printf '%(%T)T %s\n' -1 "$line"; done | tee -a "$out/apt.log"
  return "${PIPESTATUS[0]}"
}

echo "$(date +%T) == apt-get install $(basename "$DEB")"
apt_get install -y "$DEB" >/tmp/install.log 2>&1 ||
  { cat /tmp/install.log; echo "FAIL: the package does not install"; exit 1; }
tail -n 3 /tmp/install.log
dpkg -L lumarectix | sort >/tmp/files

# What the maintainer scripts made.
getent passwd lumarectix || fail "the package made no user lumarectix"
for g in video audio; do
  id -nG lumarectix | tr ' ' '\n' | grep -qx $g || fail "lumarectix is not in the group $g"
done
state=$(stat -c '%U:%G %a' /var/lib/lumarectix 2>/dev/null)
echo "/var/lib/lumarectix: $state"
[[ $state == "lumarectix:lumarectix 750" ]] || fail "the state directory is ${state:-missing}"
conffiles=$(dpkg-query -W -f '${Conffiles}' lumarectix)
echo "conffiles:$conffiles"
grep -q "^ /etc/lumarectix/card0.conf " <<<"$conffiles" || fail "card0.conf is not a conffile"

echo "$(date +%T) == systemd-analyze verify"
systemctl cat lumarectix-record@.service | grep -E '^(# /|ExecStart=|DevicePolicy=|DeviceAllow=)'
verify=$(systemd-analyze verify --man=no \
  /usr/lib/systemd/system/lumarectix-record@.service:$unit 2>&1) ||
  fail "systemd-analyze verify exited with $?"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"

# The card as a capture card of the kind the recorder is for (PAL), in quarter size: the
# encoder runs on an emulated processor here.
v4l2-ctl -d /dev/video0 -s pal
v4l2-ctl -d /dev/video0 -v width=360,height=288
# The first card's recorder, right after the install, as the shipped card0.conf has it.
card0=lumarectix-record@card0.service
echo "$(date +%T) == systemctl enable --now $card0"
timeout 180 systemctl enable --now "$card0" || fail "$card0 did not start"
echo "$card0: $(prop "$card0" ActiveState), status: $(prop "$card0" StatusText)"
[[ $(prop "$card0" ActiveState) == active ]] || { journalctl -u "$card0" -o cat --no-pager; fail "$card0 is not active"; }
systemctl stop "$card0"
[[ $(prop "$card0" Result) == success ]] || fail "$card0 did not stop cleanly"
[[ -n $(find /var/lib/lumarectix/card0 -name '*.wmv') ]] || fail "$card0 recorded nothing"

# As the example's own first lines tell an operator.
sed -n 's/^#   //p' /usr/share/doc/lumarectix/examples/vivid0.conf
cp /usr/share/doc/lumarectix/examples/vivid0.conf /etc/lumarectix/

echo "$(date +%T) == systemctl enable --now $unit"
# Type=notify: the start returns once the recorder sent READY=1, that is had its first file open.
timeout 180 systemctl enable --now "$unit" || fail "$unit did not start"
echo "$unit: $(prop "$unit" ActiveState), status: $(prop "$unit" StatusText)"
[[ $(prop "$unit" ActiveState) == active ]] || { systemctl status "$unit" --no-pager; fail "not active"; }
echo "device policy: $(prop "$unit" DevicePolicy); $(prop "$unit" DeviceAllow)"
[[ $(prop "$unit" DevicePolicy) == closed ]] || fail "the device policy is not closed"
pid=$(prop "$unit" MainPID)
grep -qE "^Uid:\s+$(id -u lumarectix)\s" "/proc/$pid/status" || fail "the recorder does not run as lumarectix"
sleep 12  # the length of the recording, not a wait for an event
echo "$unit: status: $(prop "$unit" StatusText)"
systemctl stop "$unit"
result=$(prop "$unit" Result) code=$(prop "$unit" ExecMainStatus)
echo "$unit: stopped: result $result, exit status $code"
[[ $result == success && $code == 0 ]] || fail "the stop was not clean"
journalctl -u "$unit" -o cat --no-pager | awk '!/^ / && n++ < 15'

# Removing the package while it records stops the recorder first, its file closed whole.
timeout 180 systemctl start "$unit" || fail "$unit did not start again"
echo "$(date +%T) == apt-get remove (recording: $(prop "$unit" ActiveState))"
apt_get remove -y lumarectix >/tmp/remove.log 2>&1 || { cat /tmp/remove.log; fail "remove failed"; }
result=$(prop "$unit" Result) code=$(prop "$unit" ExecMainStatus)
echo "$unit: after remove: $(prop "$unit" ActiveState), result $result, exit status $code"
[[ $result == success && $code == 0 ]] || fail "the remove did not stop the recorder cleanly"
[[ ! -e /usr/bin/lumarectix-record ]] || fail "remove left the program"
[[ -f /etc/lumarectix/card0.conf ]] || fail "remove took the conffile"
[[ -f /etc/lumarectix/vivid0.conf ]] || fail "remove took the operator's configuration"
[[ $(dpkg-query -W -f '${db:Status-Abbrev}' lumarectix) == "rc " ]] ||
  fail "after remove the package is $(dpkg-query -W -f '${db:Status-Abbrev}' lumarectix)"
ls -ln /var/lib/lumarectix/vivid0
mkdir -p "$out/rec"
for f in /var/lib/lumarectix/vivid0/*.wmv; do
  [[ -f $f ]] || { fail "nothing was recorded"; break; }
  [[ $(stat -c %U "$f") == lumarectix ]] || fail "$f is not owned by lumarectix"
  cp "$f" "$out/rec/"
done
recordings=$(find /var/lib/lumarectix/vivid0 -type f | sort)

echo "$(date +%T) == apt-get purge"
apt_get purge -y lumarectix >/tmp/purge.log 2>&1 || { cat /tmp/purge.log; fail "purge failed"; }
dpkg-query -W lumarectix >/dev/null 2>&1 && fail "dpkg still knows the package after purge"
# A folder other packages have files in (/usr/bin) stays; nothing else of ours may.
: >/tmp/left
: >/tmp/shared
while read -r path; do
  [[ -e $path || -L $path ]] && echo "$path" >>/tmp/left
done </tmp/files
mapfile -t dirs < <(while read -r p; do [[ -d $p && ! -L $p ]] && echo "$p"; done </tmp/left)
((${#dirs[@]} == 0)) || dpkg -S "${dirs[@]}" 2>/dev/null | sed 's/.*: //' | sort -u >/tmp/shared
left=$(sort /tmp/left | comm -23 - /tmp/shared)
[[ -z $left ]] || echo "left after purge: $left"
[[ -z $left ]] || fail "purge left files of the package"
[[ ! -e /etc/lumarectix ]] || fail "purge left /etc/lumarectix: $(ls -A /etc/lumarectix)"
# Both services were enabled: neither link stays.
links=$(find /etc/systemd/system -name 'lumarectix-record@*')
[[ -z $links ]] || fail "purge left $links"
# The recordings are never the package's to take.
[[ $(find /var/lib/lumarectix/vivid0 -type f | sort) == "$recordings" ]] ||
  fail "purge touched the recordings"
echo "purge left: $(find /var/lib/lumarectix -mindepth 1 -maxdepth 1 | tr '\n' ' ')"

echo "guest failures: $failures"
[[ $failures -eq 0 ]]
