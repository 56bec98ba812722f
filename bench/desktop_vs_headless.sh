#!/usr/bin/env bash
# Recording from the desktop program against the headless recorder, in paired rounds: every
# round runs both at the same time on the test signal with the same stored settings, each
# pinned to a core of its own, the window on an X server of its own (Xvfb) pinned to a third:
#   desktop   lumarectix --driver "Test Signal" --screenshot ... --record-for (Start 0.3 s after
#             the window opens, Stop after the recording time, the window closes 0.2 s later)
#   headless  lumarectix-record --driver "Test Signal" --for
# CPU is user + system of the whole process (GNU time; the desktop's includes opening the window
# and its live picture before Start and after Stop), divided by the minutes of video its files
# hold (read back by bench_chain); the X server's CPU over the same time is printed beside it
# and is not in the desktop's figure. Prints every round, then the medians and spreads and the
# ratio desktop / headless taken round by round.
#
#   bench/desktop_vs_headless.sh [--rounds N] [--duration SECONDS] [--cores A,B,C] [--build DIR]
#                                [--work DIR]
# --cores: the desktop's, the headless recorder's, the X server's (default 3,4,5).
#
# Needs Xvfb, GNU time and taskset (tools/install-deps.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=5
duration=60
cores="3,4,5"
build="$root/build"
work="${TMPDIR:-/tmp}/lx-desktop"
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--rounds N] [--duration SECONDS] [--cores A,B,C] [--build DIR]" \
         "[--work DIR]" >&2; exit 2 ;;
  esac
done
IFS=, read -r core_desktop core_headless core_x <<<"$cores"
ninja -C "$build" lumarectix lumarectix-record bench_chain >/dev/null
timer=/usr/bin/time
[[ -x $timer ]] || { echo "GNU time (/usr/bin/time) is missing: apt-get install time" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing: apt-get install xvfb" >&2; exit 1; }
tick=$(getconf CLK_TCK)
calc() { awk "BEGIN { print ($*) }"; }
xpid=""
trap '[[ -n $xpid ]] && kill "$xpid" 2>/dev/null; true' EXIT

rm -rf "$work"
mkdir -p "$work"
# per_minute DIR CPU-SECONDS: CPU seconds per recorded minute of the files in DIR.
per_minute() {
  local frames
  frames=$("$build/tools/bench_chain" "$1"/*.wmv 2>/dev/null | awk '$1 == "frames" { print $2 }')
  calc "$2 / ($frames / 25 / 60)"
}
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "job: ${duration} s at real time, $rounds rounds; desktop on core $core_desktop, headless" \
  "on $core_headless, X server on $core_x"
declare -A fig
for ((r = 1; r <= rounds; r++)); do
  for side in desktop headless; do
    d="$work/$side.$r"
    mkdir -p "$d/settings" "$d/rec"
    printf '[General]\nPath=%s/rec/\n' "$d" >"$d/settings/user.conf"
  done
  mkfifo "$work/display.$r"
  taskset -c "$core_x" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
    3>"$work/display.$r" 2>"$work/xvfb.$r.log" &
  xpid=$!
  read -r display <"$work/display.$r"
  x0=$(awk '{ print $14 + $15 }' "/proc/$xpid/stat")
  d="$work/desktop.$r"
  DISPLAY=":$display" LUMARECTIX_SETTINGS_DIR="$d/settings" LUMARECTIX_INSTANCE_NAME="lx-dvh-$$-$r" \
    "$timer" -f "%U %S" -o "$d.time" taskset -c "$core_desktop" "$build/app/lumarectix" \
    --driver "Test Signal" --screenshot "$d/window.png" --screenshot-after 1000 \
    --record-for "$((duration * 1000))" >"$d.log" 2>&1 &
  desktop=$!
  d="$work/headless.$r"
  LUMARECTIX_SETTINGS_DIR="$d/settings" "$timer" -f "%U %S" -o "$d.time" \
    taskset -c "$core_headless" "$build/app/lumarectix-record" --driver "Test Signal" \
    --for "${duration}s" >"$d.log" 2>&1 &
  headless=$!
  wait "$desktop" "$headless"
  x1=$(awk '{ print $14 + $15 }' "/proc/$xpid/stat")
  kill "$xpid"
  wait "$xpid" 2>/dev/null || true
  xpid=""
  line="round $r:"
  for side in desktop headless; do
    read -r user sys <"$work/$side.$r.time"
    fig[$side.$r]=$(per_minute "$work/$side.$r/rec" "$(calc "$user + $sys")")
    line+=$(printf "  %s %.3f" "$side" "${fig[$side.$r]}")
  done
  fig[x.$r]=$(per_minute "$work/desktop.$r/rec" "$(calc "($x1 - $x0) / $tick")")
  fig[ratio.$r]=$(calc "${fig[desktop.$r]} / ${fig[headless.$r]}")
  echo "$line  (x server $(printf %.3f "${fig[x.$r]}"); desktop / headless" \
    "$(printf %.3f "${fig[ratio.$r]}"))"
  rm -f "$work"/*."$r"/rec/*.wmv
done

stats() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "median %.3f  (%.3f - %.3f)", m, v[1], v[NR] }'; }
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for k in desktop headless x ratio; do
  vals=()
  for ((r = 1; r <= rounds; r++)); do vals+=("${fig[$k.$r]}"); done
  case $k in
    x) name="X server" ;;
    ratio) name="desktop / headless" ;;
    *) name=$k ;;
  esac
  printf "%-19s %s%s\n" "$name" "$(stats "${vals[@]}")" \
    "$([[ $k == ratio ]] || echo " CPU s per recorded minute")"
done
