#!/usr/bin/env bash
# Every installed command, run as a user on a terminal without a display would: --help and
# --version print and end with 0; an unknown option, a missing value and a bad value each get
# one line on stderr that names the option, and end with 2. The desktop program started with no
# display says so in one line and ends with 3 (Qt alone would abort).
#   commands_test.sh NAME=PATH...   e.g. lumarectix=build/app/lumarectix
set -uo pipefail
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export LUMARECTIX_SETTINGS_DIR=$(mktemp -d)
trap 'rm -rf "$LUMARECTIX_SETTINGS_DIR"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# expect NAME CODE NAMED ARGS...: the exit code, and otherwise than for 0 a single line on
# stderr containing NAMED.
expect() {
  local name=$1 code=$2 named=$3; shift 3
  local out err rc
  out=$(timeout 20 "$@" 2>/tmp/lx-cmd-err.$$); rc=$?
  err=$(cat /tmp/lx-cmd-err.$$); rm -f /tmp/lx-cmd-err.$$
  [[ $rc == "$code" ]] || { fail "$name ${*:2}: exit $rc, expected $code; stderr: $err"; return; }
  if [[ $code == 0 ]]; then
    [[ -n $out ]] || fail "$name ${*:2}: printed nothing"
    echo "$out"
  else
    local lines
    lines=$(grep -c '' <<<"$err")
    [[ $lines == 1 ]] || fail "$name ${*:2}: $lines lines on stderr, expected one: $err"
    [[ $err == *"$named"* ]] || fail "$name ${*:2}: the message does not name $named: $err"
    echo "$name ${*:2} -> $err"
  fi
}

for entry in "$@"; do
  name=${entry%%=*}; cmd=${entry#*=}
  expect "$name" 0 "" "$cmd" --help >/dev/null
  version=$(expect "$name" 0 "" "$cmd" --version)
  [[ $version == "$name "[0-9]* ]] || fail "$name --version printed: $version"
  expect "$name" 2 --bogus "$cmd" --bogus
  [[ $name == lumarectix-siggen ]] || expect "$name" 2 --driver "$cmd" --driver
  case $name in
    lumarectix)
      expect "$name" 2 --clock-speed "$cmd" --clock-speed fast
      expect "$name" 3 "no display" "$cmd" --driver "Test Signal" ;;
    lumarectix-probe) expect "$name" 2 --seconds "$cmd" --driver x --seconds soon ;;
    lumarectix-record) expect "$name" 2 --bitrate "$cmd" --bitrate 300 ;;
    lumarectix-siggen) expect "$name" 2 --clock-speed "$cmd" --clock-speed -1 ;;
    lumarectix-export) expect "$name" 2 --from "$cmd" --from soon --to soon --out o f ;;
    lumarectix-verify) expect "$name" 2 --expect-key "$cmd" f --expect-key ;;
  esac
done
exit $failed
