#!/usr/bin/env bash
# The Debian package as a user gets it: the .deb that cpack built in BUILD/package (the
# deb_package_builds test) is installed, exactly as built, into a qemu guest booted with systemd
# as PID 1 (vm.sh --systemd), where package_guest.sh records with the shipped unit and example
# and removes and purges the package; the recorded files are read back here.
#
#   tests/vm/package_test.sh BUILD_DIR
#
# Exit status 0 passed, 77 skipped (no qemu, kernel package, systemd or udev), else failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath "$1")
skip() { echo "SKIP: $*"; exit 77; }
command -v ffprobe >/dev/null || skip "ffmpeg is not installed"
[[ -x /lib/systemd/systemd ]] || skip "systemd is not installed"
[[ -x /lib/systemd/systemd-udevd ]] || skip "udev is not installed (Debian package udev)"
debs=("$build"/package/lumarectix_*.deb)
[[ -f ${debs[0]} ]] || { echo "no package in $build/package: the deb_package_builds test makes it"; exit 1; }
# The guest's dpkg is the host's: a lumarectix installed here would be upgraded, not installed.
! dpkg-query -W lumarectix >/dev/null 2>&1 || skip "lumarectix is installed on this machine"

out=$(mktemp -d /tmp/lx-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
printf 'DEB=%q\n' "${debs[0]}" >"$out/env"
sum=$(sha256sum <"${debs[0]}")
status=0
"$here/vm.sh" --systemd "$here/package_guest.sh" "$out" || status=$?
[[ $status -eq 77 ]] && exit 77
failures=0
[[ $status -eq 0 ]] || { echo "FAIL: the guest checks failed (status $status)"; failures=1; }
[[ $(sha256sum <"${debs[0]}") == "$sum" ]] || { echo "FAIL: the package changed"; failures=$((failures + 1)); }

# What the service recorded: picture and sound, readable.
shopt -s nullglob
files=("$out/rec"/*.wmv)
# Two: one stopped by systemctl stop, one by the package's removal.
((${#files[@]} >= 2)) || { echo "FAIL: ${#files[@]} files recorded"; failures=$((failures + 1)); }
for f in "${files[@]}"; do
  v=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$f")
  a=$(ffprobe -v error -select_streams a:0 -count_packets -show_entries stream=nb_read_packets \
    -of csv=p=0 "$f")
  echo "$(basename "$f"): video packets ${v:-none}, audio packets ${a:-none}"
  [[ $v =~ ^[1-9][0-9]*$ && $a =~ ^[1-9][0-9]*$ ]] ||
    { echo "FAIL: $f lacks picture or sound"; failures=$((failures + 1)); }
done
((failures == 0)) || exit 1
echo "package test passed"
