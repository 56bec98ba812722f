#!/usr/bin/env bash
# Builds the settings loading fuzzer with clang++-14 (libFuzzer, address and undefined
# sanitizers) against Qt6Core and runs it for a bounded time on the seeds in corpus/.
# Usage: run_fuzz.sh WORK_DIR [SECONDS]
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
# Qt is a build dependency of the program, so its absence is a failure, not a skip.
qt_flags=$(pkg-config --cflags --libs Qt6Core)
# The archive's settings are checked by the archive's own code (and its client's libraries).
archive_flags=$(pkg-config --cflags --libs libcurl libcrypto libsodium)
rm -rf "$work/tmp"
mkdir -p "$work/corpus" "$work/tmp"
flags=(-std=c++20 -O1 -g -fPIC -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -I"$root")
# shellcheck disable=SC2086 # pkg-config's outputs are lists of flags
if ! "$cxx" "${flags[@]}" -o "$work/settings_load_fuzz" "$here/settings_load_fuzz.cpp" \
     "$root/settings/settings_store.cpp" "$root/settings/core/settings.cpp" \
     "$root/archive/archive_config.cpp" "$root/archive/s3_location.cpp" \
     "$root/archive/s3_client.cpp" "$root/platform/hex.cpp" $qt_flags $archive_flags 2>"$work/build.log"; then
  if grep -q -e "libclang_rt.fuzzer" -e "cannot find" "$work/build.log"; then
    echo "SKIPPED: the libFuzzer runtime for $cxx is missing (libclang-rt-14-dev)"
    exit 77
  fi
  cat "$work/build.log"
  exit 1
fi
# New inputs go into the first folder (the work copy); the committed seeds are only read.
# libFuzzer's own exit code for a fault is 77, the one that means skipped here: use 1.
cd "$work"
export TMPDIR="$work/tmp"
exec ./settings_load_fuzz -max_total_time="$seconds" -rss_limit_mb=1024 -print_final_stats=1 \
  -error_exitcode=1 -dict="$here/settings.dict" \
  corpus "$here/corpus"
