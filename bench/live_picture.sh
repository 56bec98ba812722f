#!/usr/bin/env bash
# What the desktop program's idle live picture costs: `lumarectix --driver "Test Signal"` on an
# X server of its own (Xvfb), not recording, in the steady state. Each round starts the window,
# lets it settle for --warm seconds, then reads the CPU (user + system, /proc) of the program,
# of each of its threads and of the X server over the next --seconds. Several programs given
# (say the build before a change and after it) run at the same time in every round, each with
# its own X server, each pinned to a core of its own and its X server to another, so that load
# from elsewhere falls on all of them alike. Prints each round, then per program the median and
# the spread (min - max) of:
#   program   the whole process, CPU s a minute
#   generator its test signal thread ("testsignal"), which a real card does not have; on X it
#             also converts each frame of the live picture and puts it on the window, as a
#             card's capture thread does
#   x         the X server's own CPU s a minute (not in "program")
#
#   bench/live_picture.sh [--rounds N] [--warm SECONDS] [--seconds SECONDS] [--cores LIST]
#                         [PROGRAM...]
# PROGRAM defaults to build/app/lumarectix; --cores gives two cores per program, the program's
# then its X server's (default 3,4,5,6,...).
#
# Needs Xvfb (xvfb) and taskset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
warm=5
seconds=60
cores=""
programs=()
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --warm) warm=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cores) cores=$2; shift 2 ;;
    -*) echo "usage: $0 [--rounds N] [--warm S] [--seconds S] [--cores LIST] [PROGRAM...]" >&2
        exit 2 ;;
    *) programs+=("$1"); shift ;;
  esac
done
((${#programs[@]})) || programs=("$root/build/app/lumarectix")
if [[ -z $cores ]]; then
  cores=$(seq -s, 3 $((2 + 2 * ${#programs[@]})))
fi
IFS=, read -r -a core <<<"$cores"
((${#core[@]} >= 2 * ${#programs[@]})) || { echo "--cores needs two cores a program" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "Xvfb is missing: apt-get install xvfb" >&2; exit 1; }
tick=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
thread_cpu() {  # thread_cpu PID NAME: the CPU ticks of the process's threads of that name
  local sum=0 t
  for t in /proc/"$1"/task/*; do
    [[ $(cat "$t/comm" 2>/dev/null) == "$2" ]] && sum=$((sum + $(cpu "$1/task/${t##*/}")))
  done
  echo "$sum"
}
per_minute() { awk -v n="$1" -v t="$tick" -v s="$seconds" 'BEGIN { printf "%.3f", n / t * 60 / s }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "idle window, ${warm} s to settle, ${seconds} s measured, $rounds rounds"
for ((r = 1; r <= rounds; ++r)); do
  xs=() ps=()
  for i in "${!programs[@]}"; do
    d="$work/$i.$r"
    mkdir -p "$d/settings" "$d/rec"
    printf '[General]\nPath=%s/rec/\n' "$d" >"$d/settings/user.conf"
    # Xvfb writes its display number to the pipe once it accepts clients.
    mkfifo "$d/display"
    taskset -c "${core[$((2 * i + 1))]}" Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
      3>"$d/display" 2>"$d/xvfb.log" &
    xs[i]=$!
    pids+=("${xs[i]}")
    read -r display <"$d/display"
    DISPLAY=":$display" LUMARECTIX_SETTINGS_DIR="$d/settings" \
      LUMARECTIX_INSTANCE_NAME="lx-live-$$-$i-$r" \
      taskset -c "${core[$((2 * i))]}" "${programs[i]}" --driver "Test Signal" 2>"$d/stderr" &
    ps[i]=$!
    pids+=("${ps[i]}")
  done
  sleep "$warm"
  p0=() g0=() x0=()
  for i in "${!programs[@]}"; do
    p0[i]=$(cpu "${ps[i]}"); g0[i]=$(thread_cpu "${ps[i]}" testsignal); x0[i]=$(cpu "${xs[i]}")
  done
  sleep "$seconds"
  for i in "${!programs[@]}"; do
    p=$(per_minute $(($(cpu "${ps[i]}") - p0[i])))
    g=$(per_minute $(($(thread_cpu "${ps[i]}" testsignal) - g0[i])))
    x=$(per_minute $(($(cpu "${xs[i]}") - x0[i])))
    echo "$i $p $g $x" >>"$work/results"
    echo "round $r  ${programs[i]}: program $p  generator $g  x $x  CPU s a minute"
    kill "${ps[i]}" "${xs[i]}"
  done
  wait 2>/dev/null || true
  pids=()
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!programs[@]}"; do
  echo "${programs[i]}:"
  for col in 2:program 3:generator 4:x; do
    awk -v i="$i" -v c="${col%%:*}" '$1 == i { print $c }' "$work/results" | sort -n | awk \
      -v name="${col#*:}" '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "  %-9s median %.3f  (%.3f - %.3f) CPU s a minute\n", name, m, v[1], v[NR] }'
  done
done
