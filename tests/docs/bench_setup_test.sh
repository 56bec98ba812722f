#!/usr/bin/env bash
# bench/compare.sh's setup: every GStreamer element it needs is there once
# tools/install-deps.sh --test has run (else GStreamer would be skipped), and its throughput
# runs are pinned to a core the caller's CPU mask allows.   bench_setup_test.sh SOURCE
set -uo pipefail
src=$1
failed=0
if command -v gst-inspect-1.0 >/dev/null; then
  elements=$(sed -n '/for e in rawvideoparse/,/; do/p' "$src/bench/compare.sh" |
    sed -e 's/.*for e in//' -e 's/; do.*//' -e 's/\\//g')
  [[ $elements == *clockoverlay* ]] || { echo "cannot read compare.sh's element list"; exit 1; }
  for e in $elements; do
    gst-inspect-1.0 "$e" >/dev/null 2>&1 || { echo "FAIL: GStreamer element $e is missing"; failed=1; }
  done
else
  echo "gst-inspect-1.0 missing: element check skipped"
fi
if command -v taskset >/dev/null; then
  mine=$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
  ids=()
  IFS=, read -ra ranges <<<"$mine"
  for r in "${ranges[@]}"; do
    if [[ $r == *-* ]]; then ids+=($(seq "${r%-*}" "${r#*-}")); else ids+=("$r"); fi
  done
  first=${ids[0]} last=${ids[-1]}
  for mask in "$last" "$first,$last" "$mine"; do
    core=$(taskset -c "$mask" "$src/bench/pick_core.sh")
    allowed=$(taskset -c "$mask" awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
    # The chosen core must be one of the mask's cores.
    expanded=()
    IFS=, read -ra ranges <<<"$allowed"
    for r in "${ranges[@]}"; do
      if [[ $r == *-* ]]; then expanded+=($(seq "${r%-*}" "${r#*-}")); else expanded+=("$r"); fi
    done
    [[ " ${expanded[*]} " == *" $core "* ]] ||
      { echo "FAIL: mask $mask: core $core is not allowed"; failed=1; }
    echo "mask $mask -> core $core"
  done
  [[ $(taskset -c "$last" "$src/bench/pick_core.sh") == "$last" ]] ||
    { echo "FAIL: a one-core mask must give that core"; failed=1; }
fi
exit $failed
