#!/usr/bin/env bash
# Builds the folder-name fuzzer with clang++-14 (libFuzzer, address and undefined sanitizers) and
# runs it for a bounded time. Usage: run_fuzz.sh WORK_DIR [SECONDS]
# Exits 77 (the test is reported skipped) when clang++-14 or its libFuzzer runtime is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:?work directory}
seconds=${2:-20}
cxx=${LX_FUZZ_CXX:-clang++-14}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "SKIPPED: $cxx is not installed (tools/install-deps.sh --test installs clang-14)"
  exit 77
fi
mkdir -p "$work/corpus"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root")
if ! "$cxx" "${flags[@]}" -o "$work/file_number_fuzz" \
     "$here/file_number_fuzz.cpp" "$root/media/folder.cpp" 2>"$work/build.log"; then
  if grep -q -e "libclang_rt.fuzzer" -e "cannot find" "$work/build.log"; then
    echo "SKIPPED: the libFuzzer runtime for $cxx is missing (libclang-rt-14-dev)"
    exit 77
  fi
  cat "$work/build.log"
  exit 1
fi
# Seeds: a real name, a wrapped number, letters, a signed number.
printf '00007-20070301120000.wmv' >"$work/corpus/seed1"
printf '99999-20070301120000.wmv' >"$work/corpus/seed2"
printf 'abcde-20070301120000.wmv' >"$work/corpus/seed3"
printf ' -12x-2007030112000\xc3\xa9.wmv' >"$work/corpus/seed4"
cd "$work"
exec ./file_number_fuzz -error_exitcode=1 -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 corpus
