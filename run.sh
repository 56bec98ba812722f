#!/usr/bin/env bash
# Installs what is missing, builds, and records 30 s of the built-in test signal into
# ./recordings as 10-second files, then prints the summary.
#   ./run.sh            the headless recorder
#   ./run.sh --gui      the desktop program on the test signal
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
# Only the program it runs: no tests, no benchmarks (./test.sh builds those).
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DLX_BUILD_BENCH=OFF >/dev/null

if [[ "${1:-}" == "--gui" ]]; then
  shift
  cmake --build build-release -j "$(nproc)" --target lumarectix
  exec build-release/app/lumarectix --driver "Test Signal" "$@"
fi
cmake --build build-release -j "$(nproc)" --target lumarectix-record
mkdir -p recordings
exec build-release/app/lumarectix-record --driver "Test Signal" --folder ./recordings \
  --file-length 10s --for 30s "$@"
