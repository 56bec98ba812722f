#!/usr/bin/env bash
# Lists the tests of every GoogleTest program in a build twice and says which programs give
# names that change from one listing to the next or that show a parameter's raw bytes
# ("N-byte object <..>"): such names break `ctest -R`, the test history and ctest's own timing.
#   tools/check-test-names.sh [build dir]      (default: build)
# Exits non-zero when a program is named.
set -uo pipefail
build=${1:-build}
xvfb=$(command -v xvfb-run || true)
status=0
while IFS= read -r program; do
    grep -q -- gtest_list_tests "$program" || continue  # not a GoogleTest program
    list() {
        if [[ -n "$xvfb" ]]; then
            QT_QPA_PLATFORM=offscreen "$xvfb" -a -s "-nolisten tcp" "$program" --gtest_list_tests
        else
            QT_QPA_PLATFORM=offscreen "$program" --gtest_list_tests
        fi 2>/dev/null
    }
    first=$(list) || { echo "$program: cannot list its tests"; status=1; continue; }
    second=$(list)
    if [[ "$first" != "$second" ]]; then
        echo "$program: two listings differ"
        diff <(echo "$first") <(echo "$second") | head -6
        status=1
    fi
    if grep -q -- '-byte object' <<<"$first"; then
        echo "$program: raw parameter bytes in its names"
        grep -B1 -- '-byte object' <<<"$first" | head -6
        status=1
    fi
done < <(find "$build" -path "$build/_deps" -prune -o -type f -perm -u+x -name '*test*' -print | sort)
exit $status
