#!/usr/bin/env bash
# Redraws the pictures in docs/ on a virtual X server, from a build with tests:
#   tools/screenshots.sh [BUILD]      (default build)
# The main window idle, recording and stopped on the test signal, the settings dialog with its
# longest values, and the message shown when no card is found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/rec" "$work/settings"
printf '[General]\nPath=%s/rec/\n' "$work" >"$work/settings/user.conf"
export LUMARECTIX_SETTINGS_DIR="$work/settings" LUMARECTIX_INSTANCE_NAME="lx-shots-$$"
x() { timeout 120 xvfb-run -a -s "-screen 0 1024x768x24" "$@"; }
app=$build/app/lumarectix
x "$app" --driver "Test Signal" --screenshot "$root/docs/window-idle.png" --screenshot-after 1500
x "$app" --driver "Test Signal" --screenshot "$root/docs/window-recording.png" \
  --screenshot-after 3500 --record-for 6000
x "$app" --driver "Test Signal" --screenshot "$root/docs/window-stopped.png" \
  --screenshot-after 4000 --record-for 2500
x "$build/tests/ui/settings_screenshot" "$root/docs/settings.png"
x "$app" --driver "Osprey" --screenshot "$root/docs/no-card.png" || [[ $? == 3 ]]
cp "$root/docs/window-recording.png" "$root/docs/screenshot.png"
echo "pictures in $root/docs"
