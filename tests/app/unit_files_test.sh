#!/usr/bin/env bash
# The service unit of the headless recorder.
#   unit_files_test.sh verify UNIT BINARY   systemd-analyze verify, with no complaint at all
#   unit_files_test.sh start UNIT BINARY    where PID 1 is systemd and we are root: start an
#                                           instance for real on the test signal, see it ready
#                                           and recording, stop it, check its files
# Exit 77: skipped, with the reason on standard output.
set -uo pipefail
mode=$1 unit=$2 binary=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [[ $mode == verify ]]; then
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze is missing (Debian package systemd)"
    exit 77
  fi
  # A template is verified as an instance; the unit names the installed program, here the built one.
  sed "s|^ExecStart=[^ ]*|ExecStart=$binary|" "$unit" >"$tmp/lumarectix-record@card0.service"
  out=$(systemd-analyze verify --man=no "$tmp/lumarectix-record@card0.service" 2>&1)
  rc=$?
  # A bad value is only a warning to systemd-analyze: any line it prints is a failure here.
  if [[ $rc -ne 0 || -n $out ]]; then
    echo "systemd-analyze verify: exit $rc"
    echo "$out"
    exit 1
  fi
  echo "verified: $(grep -c '=' "$unit") settings"
  exit 0
fi

# mode start
if [[ $(ps -p 1 -o comm= 2>/dev/null) != systemd ]]; then
  echo "SKIP: PID 1 is $(ps -p 1 -o comm= 2>/dev/null || echo unknown), not systemd: the unit cannot be started here"
  exit 77
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: starting a system unit needs root"
  exit 77
fi
name=lumarectix-record-lxtest
instance=lxtest$$
conf=/etc/lumarectix/$instance.conf
folder=/var/lib/lumarectix/$instance
cleanup() {
  systemctl stop "$name@$instance.service" 2>/dev/null
  rm -f "/run/systemd/system/$name@.service" "$conf"
  rm -rf "$folder" "$tmp"
  systemctl daemon-reload
}
trap cleanup EXIT
# The test runs as root: no dedicated user is needed for it.
sed -e "s|^ExecStart=[^ ]*|ExecStart=$binary|" -e '/^User=/d' -e '/^Group=/d' "$unit" \
  >"/run/systemd/system/$name@.service"
mkdir -p /etc/lumarectix
printf 'driver = Test Signal\nfolder = %s\nfile-length = 2s\nbitrate = 256\n' "$folder" >"$conf"
systemctl daemon-reload
# Type=notify: start returns once READY=1 came, that is once the first file is open.
if ! timeout 60 systemctl start "$name@$instance.service"; then
  systemctl status "$name@$instance.service" --no-pager
  exit 1
fi
[[ $(systemctl is-active "$name@$instance.service") == active ]] || exit 1
status=$(systemctl show -p StatusText --value "$name@$instance.service")
echo "status: $status"
[[ $status == "Recording into"* || $status == REC* ]] || exit 1
# Wait (bounded) for the second file, then stop.
for _ in $(seq 100); do
  (($(ls "$folder"/*.wmv 2>/dev/null | wc -l) >= 2)) && break
  sleep 0.1  # nothing to wait on: the files are polled, at most 10 s
done
systemctl stop "$name@$instance.service"
n=$(ls "$folder"/*.wmv 2>/dev/null | wc -l)
echo "files: $n"
((n >= 2))
