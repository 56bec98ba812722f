# shellcheck shell=bash disable=SC2154
# Sourced by archive_throughput.sh --recorders (its variables: root build work cluster streams
# seconds file_seconds rounds together). N lumarectix-record at once, archiving and not, ROUNDS
# times; with together the 2N run at the same time, so that both see the same machine.

"$root/tools/ceph-test-cluster.sh" start "$cluster" >/dev/null
endpoint=$(<"$cluster/endpoint")
credentials="$cluster/credentials"
bucket=lx-bench
aws_() {
  AWS_SHARED_CREDENTIALS_FILE="$credentials" AWS_DEFAULT_REGION=us-east-1 \
    AWS_EC2_METADATA_DISABLED=true /usr/bin/aws --endpoint-url "$endpoint" "$@"
}
aws_ s3api create-bucket --bucket "$bucket" --object-lock-enabled-for-bucket >/dev/null
hz=$(getconf CLK_TCK)
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# One value of a metric from a metrics page (0 when absent).
metric() { awk -v n="$1" '$1 == n { v = $2 } END { print v + 0 }' "$2"; }

pids=()
stop_recorders() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap 'stop_recorders; "$root/tools/ceph-test-cluster.sh" stop "$cluster" >/dev/null 2>&1 || true' EXIT

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs);" \
  "$(date -u '+%F %H:%M UTC'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$streams recorders, ${seconds} s each at real time, ${file_seconds} s files, 1024 kbps, noise=20"

# Starts N recorders in DIR, archiving (MODE archive) or not (plain); their pids go into pids,
# their metrics ports into port[DIR/i].
declare -A port=() side=()
start_set() {  # mode dir
  local mode=$1 dir=$2 i
  mkdir -p "$dir"
  if [[ $mode == archive ]]; then
    for pidfile in "$cluster"/run/*.pid; do side[$pidfile]=$(ticks "$(<"$pidfile")"); done
  fi
  for ((i = 1; i <= streams; i++)); do
    port[$dir/$i]=$(free_port)
    local extra=()
    [[ $mode == archive ]] && extra=(--archive "s3://$bucket/$(basename "$dir")"
      --archive-endpoint "$endpoint" --archive-credentials "$credentials")
    mkdir -p "$dir/settings$i"
    LUMARECTIX_SETTINGS_DIR="$dir/settings$i" /usr/bin/time -v -o "$dir/card$i.time" \
      "$build/app/lumarectix-record" --driver "Test Signal" --folder "$dir/card$i" \
      --file-length "${file_seconds}s" --signal noise=20 --bitrate 1024 --for "${seconds}s" \
      --metrics "127.0.0.1:${port[$dir/$i]}" "${extra[@]}" >"$dir/card$i.log" 2>&1 &
    pids+=($!)
  done
}

# Every second until the recorders end, into each DIR/samples: seconds since the start, then per
# recorder files closed, archived, waiting files, the oldest waiting's age ("-" once its
# metrics no longer answer).
sample_sets() {  # dir...
  local start=$SECONDS dir i p
  for dir; do : >"$dir/samples"; done
  while kill -0 "${pids[0]}" 2>/dev/null; do
    sleep 1
    for dir; do
      local row="$((SECONDS - start))"
      for ((i = 1; i <= streams; i++)); do
        if ! curl -s -m 1 "http://127.0.0.1:${port[$dir/$i]}/metrics" >"$dir/m$i" 2>/dev/null; then
          row+=" -"; continue
        fi
        row+=" $(metric lumarectix_files_closed_total "$dir/m$i"),$(metric lumarectix_archived_files_total "$dir/m$i"),$(metric lumarectix_archive_waiting_files "$dir/m$i"),$(metric lumarectix_archive_oldest_waiting_seconds "$dir/m$i")"
      done
      echo "$row" >>"$dir/samples"
    done
  done
  for p in "${pids[@]}"; do wait "$p" || echo "recorder $p: exit $?"; done
  pids=()
}

# The figures of the set in DIR; leaves DIR/cpu (seconds of user + sys per recorder, one a line).
report() {  # mode dir
  local mode=$1 dir=$2 i
  local dropped=0 files=0 bad=0
  : >"$dir/cpu"
  for ((i = 1; i <= streams; i++)); do
    local d
    d=$(grep -oE '; dropped [0-9]+$' "$dir/card$i.log" | tail -1 | grep -oE '[0-9]+$')
    [[ -n $d ]] || { echo "card$i: no summary"; bad=1; d=0; }
    dropped=$((dropped + d))
    files=$((files + $(find "$dir/card$i" -name '*.wmv' | wc -l)))
    awk -F': ' '/User time|System time/ { t += $2 } END { printf "%.2f\n", t }' \
      "$dir/card$i.time" >>"$dir/cpu"
  done
  local cpu
  cpu=$(awk '{ t += $1; if (NR == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { printf "%.2f %.2f %.2f", t / NR, lo, hi }' "$dir/cpu")
  echo "$mode $(basename "$dir"): $files files, dropped $dropped; CPU per recorder mean/min/max" \
    "$cpu s"
  [[ $mode == archive ]] || return 0

  # The waiting over time: the most files (and the oldest's age) waiting at any sample of any
  # recorder, in each third of the run, and the sum of closed and archived at the end of each.
  awk -v n="$seconds" '/ -/ { next }
       { c = 0; a = 0; k = int(3 * $1 / (n + 1)); if (k > 2) k = 2
         for (i = 2; i <= NF; i++) { split($i, f, ","); c += f[1]; a += f[2]
           if (f[3] > w[k]) w[k] = f[3]; if (f[4] > o[k]) o[k] = f[4] }
         row[k] = "at " $1 " s " c " closed, " a " archived" }
       END { for (k = 0; k < 3; k++)
               printf "  third %d: waiting at most %d file(s), oldest %.1f s; %s\n",
                 k + 1, w[k] + 0, o[k] + 0, row[k] }' "$dir/samples"
  # The status lines, once a second from each recorder: the most files any said were waiting.
  echo "  status lines: at most $(grep -ohE 'archive [0-9]+ waiting' "$dir"/card*.log |
    awk '$2 > m { m = $2 } END { print m + 0 }') file(s) waiting;" \
    "$(grep -c 'ARCHIVE FAILING' "$dir"/card*.log | awk -F: '{ t += $2 } END { print t }') lines" \
    "saying ARCHIVE FAILING"
  local host objects verified=0
  host=$(aws_ s3 ls "s3://$bucket/$(basename "$dir")/" | awk '$1 == "PRE" { print $2 }' | head -1)
  objects=$(aws_ s3 ls --recursive "s3://$bucket/$(basename "$dir")/" | grep -c '\.wmv$' || true)
  for ((i = 1; i <= streams; i++)); do
    if "$build/app/lumarectix-verify" "s3://$bucket/$(basename "$dir")/${host}card$i" \
         --archive-endpoint "$endpoint" --archive-credentials "$credentials" \
         >"$dir/verify$i.txt" 2>&1; then
      verified=$((verified + 1))
    else
      echo "  card$i: lumarectix-verify failed: $(tail -3 "$dir/verify$i.txt" | tr '\n' ' ')"
    fi
  done
  echo "  $objects .wmv objects stored for $files files closed; lumarectix-verify OK for" \
    "$verified of $streams ($(grep -ohE '[0-9]+ objects checked' "$dir"/verify*.txt |
      awk '{ t += $1 } END { print t + 0 }') objects read back and checked)"
  # From each manifest: the seconds from a file's close (its file line) to its object stored (its
  # archived line), over the first files of the recorders and over the rest.
  awk 'function secs(s) { split(substr(s, 12, 12), t, ":"); return t[1] * 3600 + t[2] * 60 + t[3] }
       { ev = ""; at = ""; name = ""
         for (i = 1; i <= NF; i++) {
           if ($i ~ /^ev=/) ev = substr($i, 4); else if ($i ~ /^at=/) at = substr($i, 4)
           else if ($i ~ /^name=/) name = substr($i, 6) }
         if (ev == "file") closed[FILENAME "/" name] = secs(at)
         else if (ev == "archived" && (FILENAME "/" name) in closed)
           print (name ~ /^00000-/ ? "first" : "rest"), secs(at) - closed[FILENAME "/" name] }' \
    "$dir"/card*/manifest.txt | sort -k1,1 -k2n |
    awk '{ v[$1, ++n[$1]] = $2; s[$1] += $2 }
         END { for (k in n) printf "  file closed to stored, %s files: %d, median %.3f s, mean %.3f, max %.3f\n",
                 k, n[k], v[k, int((n[k] + 1) / 2)], s[k] / n[k], v[k, n[k]] }'
  grep -h "archive: .* files archived" "$dir"/card*.log | sort | uniq -c | sed 's/^/  /'
  for pidfile in "${!side[@]}"; do
    local used=$(($(ticks "$(<"$pidfile")") - ${side[$pidfile]}))
    echo "  storage side: $(basename "$pidfile" .pid) $(awk "BEGIN { printf \"%.1f\", $used / $hz }") s CPU"
  done
  return $bad
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order=(archive plain); else order=(plain archive); fi
  if ((together)); then
    for mode in "${order[@]}"; do start_set "$mode" "$work/round$r-$mode"; done
    sample_sets "$work/round$r-archive" "$work/round$r-plain"
    for mode in "${order[@]}"; do report "$mode" "$work/round$r-$mode" || true; done
  else
    for mode in "${order[@]}"; do
      start_set "$mode" "$work/round$r-$mode"
      sample_sets "$work/round$r-$mode"
      report "$mode" "$work/round$r-$mode" || true
    done
  fi
  # Archiving's CPU per recorded minute: the mean recorder's with it less the mean's without.
  paste -d' ' <(awk '{ t += $1 } END { print t / NR }' "$work/round$r-archive/cpu") \
    <(awk '{ t += $1 } END { print t / NR }' "$work/round$r-plain/cpu") |
    awk -v m="$seconds" -v r="$r" '{ printf "round %d: archiving adds %.3f s CPU per recorded minute (%.2f against %.2f s a recorder)\n",
      r, ($1 - $2) / (m / 60), $1, $2 }'
  echo "load now: $(cut -d' ' -f1-3 /proc/loadavg)"
done
