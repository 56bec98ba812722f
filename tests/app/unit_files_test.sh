#!/usr/bin/env bash
# The service unit exactly as an install writes it: BUILD is installed (cmake --install) under a
# prefix of its own, where the unit names that prefix's program and configuration folder, and
# systemd-analyze verifies the installed file as the instance lumarectix-record@card0 that the
# installed example configures, with no complaint at all. The package's unit is checked in the
# package (tests/install) and started under a real systemd in tests/vm.
#   unit_files_test.sh BUILD
# Exit 77: skipped, with the reason on standard output.
set -uo pipefail
build=$1

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is missing (Debian package systemd)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; exit 1; }
unit=$prefix/lib/systemd/system/lumarectix-record@.service
[[ -f $unit ]] || { echo "the install has no $unit"; exit 1; }
grep -E '^(ExecStart|AssertPathExists)=' "$unit"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[[ $exec_start == "$prefix/bin/lumarectix-record --config $prefix/etc/lumarectix/%i.conf" ]] ||
  { echo "the installed unit does not run the installed program on the installed configuration"; exit 1; }
grep -qxF "AssertPathExists=$prefix/etc/lumarectix/%i.conf" "$unit" ||
  { echo "the installed unit asserts another configuration than it reads"; exit 1; }
[[ -f $prefix/etc/lumarectix/card0.conf ]] || { echo "the install has no card0.conf"; exit 1; }

# A template is verified as an instance: the installed file, named as one.
out=$(systemd-analyze verify --man=no "$unit:lumarectix-record@card0.service" 2>&1)
rc=$?
# A bad value is only a warning to systemd-analyze: any line it prints is a failure here.
if [[ $rc -ne 0 || -n $out ]]; then
  echo "systemd-analyze verify: exit $rc"
  echo "$out"
  exit 1
fi
echo "verified: $(grep -c '=' "$unit") settings"
