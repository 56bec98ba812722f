#!/usr/bin/env bash
# Boots Debian's own kernel under qemu with the vivid capture driver and the snd-aloop sound
# loopback loaded, and runs one script inside, as root, in the host's file system.
#
#   tests/vm/vm.sh [--systemd] GUEST_SCRIPT OUT_DIR
#
# With --systemd the guest boots the host's systemd as PID 1 (with /etc and /var writable
# overlays on memory) into a target whose one service runs the script, after udev has given the
# device nodes their groups, with /etc, /var and /usr writable (a package can be installed);
# without it the script runs straight from the initramfs.
# LX_VIVID_CARDS=2 loads vivid with two cards instead of one.
#
# The host's / is shared read-only and the guest chroots into it, so the host's binaries and
# libraries run unchanged; OUT_DIR is shared read-write at the same path. The guest script's
# exit status is written to OUT_DIR/guest-status; this script exits with it (77 when qemu or
# the kernel package cannot be had, so that CTest reports the test as skipped).
#
# The kernel package (fetched with apt-get download) and the initramfs are kept in
# ${XDG_CACHE_HOME:-$HOME/.cache}/lumarectix-vm.
set -euo pipefail

init=plain
if [[ ${1:-} == --systemd ]]; then
  init=systemd
  shift
fi
script=$(realpath "$1")
out=$(realpath "$2")
# The source and build tree, shared at its own path too: the guest mounts a fresh /tmp over the
# host's, which would hide a tree that lives there.
repo=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
skip() { echo "SKIP: $*" >&2; exit 77; }

for tool in qemu-system-x86_64 depmod modprobe cpio apt-get dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
busybox=/bin/busybox
[[ -x $busybox ]] && ! ldd "$busybox" >/dev/null 2>&1 || skip "busybox-static is not installed"

cache=${XDG_CACHE_HOME:-$HOME/.cache}/lumarectix-vm
mkdir -p "$cache"
# apt-cache fails (exit 100) when the machine has no package lists: a kernel package fetched
# earlier into the cache still serves then.
pkg=$({ apt-cache depends linux-image-amd64 2>/dev/null || true; } |
  awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [[ -z $pkg ]]; then
  cached=$(ls -t "$cache"/linux-image-[0-9]*.deb 2>/dev/null | head -n1 || true)
  [[ -n $cached ]] || skip "no kernel package linux-image-amd64 is known to apt and none is cached"
  pkg=$(basename "$cached")
  pkg=${pkg%%_*}
fi
ver=${pkg#linux-image-}

exec 9>"$cache/.lock"
flock 9
if ! ls "$cache"/"$pkg"_*.deb >/dev/null 2>&1; then
  (cd "$cache" && apt-get download "$pkg" >/dev/null 2>&1) || skip "cannot download $pkg"
fi
deb=$(ls "$cache"/"$pkg"_*.deb | head -n1)
root=$cache/$ver
if [[ ! -f $root/.ready ]]; then
  rm -rf "$root"
  mkdir -p "$root"
  dpkg-deb -x "$deb" "$root"
  depmod -b "$root" "$ver"
  touch "$root/.ready"
fi
kernel=$root/boot/vmlinuz-$ver
initrd=$cache/initrd-$ver.cpio.gz
if [[ ! -f $initrd || $initrd -ot ${BASH_SOURCE[0]} ]]; then
  work=$(mktemp -d)
  mkdir -p "$work"/{bin,dev,proc,sys,host,modules}
  cp "$busybox" "$work/bin/busybox"
  for m in virtio_pci 9pnet_virtio 9p overlay vivid snd-aloop; do
    modprobe -d "$root" -S "$ver" -D "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++' >"$work/order"
  : >"$work/modules/order"
  while read -r ko; do
    cp "$ko" "$work/modules/"
    echo "$(basename "$ko")" >>"$work/modules/order"
  done <"$work/order"
  rm "$work/order"
  cat >"$work/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for ko in $(cat /modules/order); do
  case $ko in
    vivid.ko)
      # One card, or two: /dev/video0 and /dev/video1, each a capture node with two inputs.
      if grep -q "lxvivid=2" /proc/cmdline; then
        insmod /modules/$ko n_devs=2 node_types=0x1,0x1 num_inputs=2,2 input_types=0x6,0x6
      else
        insmod /modules/$ko n_devs=1 node_types=0x1 num_inputs=2 input_types=0x6
      fi ;;
    *) insmod /modules/$ko ;;
  esac
done
out=$(sed -n 's/.*lxout=\([^ ]*\).*/\1/p' /proc/cmdline)
script=$(sed -n 's/.*lxscript=\([^ ]*\).*/\1/p' /proc/cmdline)
repo=$(sed -n 's/.*lxrepo=\([^ ]*\).*/\1/p' /proc/cmdline)
init=$(sed -n 's/.*lxinit=\([^ ]*\).*/\1/p' /proc/cmdline)
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host
mount -t devtmpfs dev /host/dev
mount -t proc proc /host/proc
mount -t sysfs sys /host/sys
mount -t tmpfs tmp /host/tmp
mkdir -p "/host$repo" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 repo "/host$repo"
mkdir -p "/host$out" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 out "/host$out"
if [ "$init" = systemd ]; then
  # systemd wants /etc and /var writable (machine id, users, journal, state directories), and
  # a package installed in the guest writes /usr: overlays whose upper layers live in memory,
  # so the host's files are never changed.
  mkdir -p /rw
  mount -t tmpfs rw /rw
  for d in etc var usr; do
    mkdir -p /rw/$d/upper /rw/$d/work
    mount -t overlay overlay -o lowerdir=/host/$d,upperdir=/rw/$d/upper,workdir=/rw/$d/work /host/$d
  done
  # The host's own boot would start its services: this target starts the basic system
  # (journald, udev, tmpfiles) and then the one test service, which powers the guest off.
  cat >/host/etc/lxtest-run <<RUN
#!/bin/sh
udevadm settle --timeout=120
/bin/bash "$script" "$out" >"$out/guest.log" 2>&1
echo \$? >"$out/guest-status"
sync
# Off at once, as the plain guest does: nothing in memory is worth an orderly shutdown.
echo o >/proc/sysrq-trigger
RUN
  chmod +x /host/etc/lxtest-run
  mkdir -p /host/etc/systemd/system
  cat >/host/etc/systemd/system/lxtest.target <<UNIT
[Unit]
Description=Guest test run
Requires=basic.target lxtest.service
After=basic.target lxtest.service
AllowIsolate=yes
UNIT
  cat >/host/etc/systemd/system/lxtest.service <<UNIT
[Unit]
Description=Guest test script
After=basic.target systemd-udev-trigger.service systemd-journald.service
[Service]
Type=oneshot
ExecStart=/etc/lxtest-run
TimeoutStartSec=780
FailureAction=poweroff-immediate
UNIT
  umount /proc /sys
  # The host's root may carry a container's marks (/.dockerenv): an empty $container tells
  # systemd it runs on a machine of its own, so it starts udev and takes the target below.
  export container=
  exec switch_root /host /lib/systemd/systemd --unit=lxtest.target
fi
chroot /host /bin/bash "$script" "$out" >"/host$out/guest.log" 2>&1
echo $? >"/host$out/guest-status"
sync
poweroff -f
INIT
  chmod +x "$work/init"
  (cd "$work" && find . | cpio -o -H newc 2>/dev/null | gzip -1 >"$initrd.tmp")
  mv "$initrd.tmp" "$initrd"
  rm -rf "$work"
fi
flock -u 9

rm -f "$out/guest-status"
smp=$(nproc)
((smp > 4)) && smp=4
timeout 900 qemu-system-x86_64 -accel tcg,thread=multi -smp "$smp" -m 1536 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init lxout=$out lxscript=$script lxrepo=$repo lxinit=$init lxvivid=${LX_VIVID_CARDS:-1} systemd.show_status=error" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$repo",mount_tag=repo,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$out",mount_tag=out,security_model=none \
  >"$out/console.log" 2>&1 || true
if [[ ! -f $out/guest-status ]]; then
  echo "the guest did not finish; console:" >&2
  tail -n 40 "$out/console.log" >&2
  exit 1
fi
cat "$out/guest.log"
exit "$(cat "$out/guest-status")"
