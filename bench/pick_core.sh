#!/usr/bin/env bash
# Prints the core compare.sh pins its throughput runs to: one the caller allows (taskset,
# cgroups), the second of the allowed ones when there are two or more so that core 0's
# interrupts stay apart.
set -euo pipefail
allowed=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)"
for r in "${ranges[@]}"; do
  if [[ $r == *-* ]]; then allowed+=($(seq "${r%-*}" "${r#*-}")); else allowed+=("$r"); fi
done
if ((${#allowed[@]} > 1)); then echo "${allowed[1]}"; else echo "${allowed[0]:-0}"; fi
