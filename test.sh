#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: clang's check of the locks (the engine
# built with -Wthread-safety, nothing run), the normal build (every test,
# including the end-to-end recordings, the long ones and the qemu real-driver test), then the
# address+undefined sanitizer build (all but the end-to-end, long, qemu and benchmark runs, which
# need the engine at full speed), then the thread sanitizer build on the threaded tests.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps.sh --test

jobs=$(nproc)
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi

build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== clang thread-safety analysis"
# The locks as the compiler checks them (platform/thread_annotations.h): clang builds the engine
# libraries with -Wthread-safety -Werror, so a field read without the lock that guards it, a
# function called without the lock it requires, or two locks taken against their order fail
# here. Nothing is run.
cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
  -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Wthread-safety-beta -Werror" \
  -DLX_BUILD_UI=OFF -DLX_BUILD_BENCH=OFF -DBUILD_TESTING=OFF >/dev/null
cmake --build build-clang -j "$jobs" --target lx_evidence lx_recorder lx_host

echo "== normal build"
build build
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900

echo "== address + undefined sanitizers"
# The sanitizer builds compile at -O1, as the sanitizers recommend: much quicker to build.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG")
build build-asan -DLX_SANITIZE=address -DLX_BUILD_BENCH=OFF "${sanitizer_flags[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900 -LE 'long|vm|bench|e2e|package'

echo "== thread sanitizer"
build build-tsan -DLX_SANITIZE=thread -DLX_BUILD_BENCH=OFF -DLX_BUILD_UI=OFF "${sanitizer_flags[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 900 -L threads
echo "== all test runs passed"
