#!/usr/bin/env bash
# Installs what is missing, builds, and records 30 s of the built-in test signal into
# ./recordings as 10-second files, then prints the summary.
#   ./run.sh            the headless recorder
#   ./run.sh --gui      the desktop program on the test signal
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLX_BUILD_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"

if [[ "${1:-}" == "--gui" ]]; then
  shift
  exec build-release/app/lumarectix --driver "Test Signal" "$@"
fi
mkdir -p recordings
exec build-release/app/lumarectix-record --driver "Test Signal" --folder ./recordings \
  --file-length 10s --for 30s "$@"
