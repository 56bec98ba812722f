#!/usr/bin/env bash
# Archiving throughput: N recordings at 1024 kbps archiving at once into a single-node Ceph
# (tools/ceph-test-cluster.sh, started and stopped here). One chain is recorded from the test
# signal first (lumarectix-record, fast clock); bench_archive then closes one of its files per
# stream every FILE-SECONDS of real time into that stream's own archive queue, as N recorders
# would, and prints the queues' waiting over time, how long after the last close everything was
# stored, and the CPU the archiving took per recorded minute. /usr/bin/time -v gives the same
# process's totals; the gateway's and the OSD's CPU (from /proc/PID/stat) are printed apart, as
# they run on the storage side.
#
#   bench/archive_throughput.sh [--streams 8] [--seconds 180] [--file-seconds 20] [--speed 1]
#                               [--build DIR] [--work DIR]
#
# --speed K closes the files K times as often (the load of K times the streams, for headroom).
#
# --recorders runs N real lumarectix-record processes instead (--driver "Test Signal", the noisy
# picture, 1024 kbps, FILE-SECONDS files, real time for SECONDS), each with its own folder (so
# its own card name in the keys) and metrics port, archiving into one bucket of the cluster; then
# the same N without --archive. --rounds R repeats the pair, the order swapped every round. Every
# 5 s it samples each recorder's metrics (files closed, archived, waiting); at the end it checks
# every recorder's archive with lumarectix-verify s3://..., counts the objects, reads the dropped
# frames from each summary, and the CPU (user + sys, /usr/bin/time -v) of each recorder with and
# without archiving, so the difference per recorded minute is what archiving adds. --together
# runs the 2N at the same time, so that a change in the machine's load between runs does not
# fall into the difference.
#
#   bench/archive_throughput.sh --recorders [--streams 8] [--seconds 180] [--rounds 3] [--together] ...
#
# Needs Ceph's daemons, awscli and /usr/bin/time (tools/install-deps.sh --test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
streams=8
seconds=180
file_seconds=20
speed=1
recorders=0
rounds=3
together=0
build="$root/build-bench"
work="${TMPDIR:-/tmp}/lx-archive-bench"
while (($#)); do
  case $1 in
    --streams) streams=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --file-seconds) file_seconds=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --recorders) recorders=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --together) recorders=1; together=1; shift ;;
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "usage: $0 [--streams N] [--seconds S] [--file-seconds S] [--speed K] [--build DIR]" \
         "[--work DIR] [--recorders [--rounds R] [--together]]" >&2
       exit 2 ;;
  esac
done

if [[ ! -x "$build/app/lumarectix-record" || ! -x "$build/bench/bench_archive" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_BUILD_UI=OFF \
    -DLX_BUILD_BENCH=ON >/dev/null
fi
ninja -C "$build" lumarectix-record lumarectix-verify bench_archive >/dev/null

cluster="$work/ceph"
"$root/tools/ceph-test-cluster.sh" stop "$cluster" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$work/settings"
trap '"$root/tools/ceph-test-cluster.sh" stop "$cluster" >/dev/null 2>&1 || true' EXIT

if ((recorders)); then
  # shellcheck source=bench/archive_recorders.sh
  source "$root/bench/archive_recorders.sh"
  exit
fi

# Six files of the test signal at 1024 kbps, recorded at twice real time. Its picture with noise,
# so that the encoder spends the whole rate (the plain picture takes about 860 kbit/s in all).
LUMARECTIX_SETTINGS_DIR="$work/settings" "$build/app/lumarectix-record" --driver "Test Signal" \
  --folder "$work/recorded" --file-length "${file_seconds}s" --signal noise=20 \
  --for "$((file_seconds * 6 + 2))s" --bitrate 1024 --clock-speed 2 >"$work/record.log" 2>&1

"$root/tools/ceph-test-cluster.sh" start "$cluster" >/dev/null
endpoint=$(<"$cluster/endpoint")
echo "machine: $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# utime + stime of a process, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
declare -A before
for pidfile in "$cluster"/run/*.pid; do
  pid=$(<"$pidfile"); before[$pid]=$(ticks "$pid")
done

/usr/bin/time -v -o "$work/time.txt" "$build/bench/bench_archive" --endpoint "$endpoint" \
  --credentials "$cluster/credentials" --folder "$work/recorded" --streams "$streams" \
  --file-seconds "$file_seconds" --seconds "$seconds" --speed "$speed"
grep -E "User time|System time|Maximum resident|Elapsed" "$work/time.txt"

hz=$(getconf CLK_TCK)
for pidfile in "$cluster"/run/*.pid; do
  pid=$(<"$pidfile")
  used=$(( $(ticks "$pid") - ${before[$pid]} ))
  echo "storage side: $(basename "$pidfile" .pid) used $(awk "BEGIN { printf \"%.1f\", $used / $hz }") s of CPU"
done
