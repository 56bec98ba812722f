#!/usr/bin/env bash
# ./run.sh configures and builds only the program it runs: its own configure line, run on a
# scratch folder, must need no GoogleTest, make no test or benchmark target, and the build of
# the recorder must compile nothing of tests/ or bench/.   run_sh_test.sh SOURCE
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
configure=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$src/run.sh" | grep -E '^cmake -S \. -B build-release' |
  sed 's/>\/dev\/null//')
[[ -n $configure ]] || { echo "no configure line in run.sh"; exit 1; }
[[ $configure == *-DBUILD_TESTING=OFF* ]] || { echo "run.sh builds the tests: $configure"; exit 1; }
(cd "$src" && eval "${configure/build-release/$work/b}") >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
grep -qi gtest "$work/b/CMakeCache.txt" && { echo "run.sh's configure looked for GoogleTest"; exit 1; }
targets=$(ninja -C "$work/b" -t targets all | cut -d: -f1)
for t in ui_test chain_test settings_store_test bench_overlay; do
  grep -qx "$t" <<<"$targets" && { echo "run.sh's build has the test target $t"; exit 1; }
done
# What run.sh builds: each "cmake --build" line names its target.
builds=$(grep -E '^\s*cmake --build build-release' "$src/run.sh")
while read -r line; do
  [[ $line == *--target* ]] || { echo "run.sh builds everything: $line"; exit 1; }
done <<<"$builds"
edges=$(ninja -C "$work/b" -t commands lumarectix-record lumarectix)
if grep -E "/(tests|bench)/" <<<"$edges" | grep -q .; then
  echo "the recorder's build compiles tests or benchmarks"; exit 1
fi
echo "run.sh: $(wc -l <<<"$edges") build steps for lumarectix-record and lumarectix, no tests"
