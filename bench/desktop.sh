#!/usr/bin/env bash
# The desktop app's start-up to the first finished page ("nav-done", median of 5) and its
# resident memory with WebKit's processes, against bench/webkit_floor.c showing the same
# welcome page in the same run. Reports only.
set -uo pipefail
bin=${1:-build/bin}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin/vexmoor-app" ] && [ -x "$bin/webkit_floor" ] || { echo "desktop: not built"; exit 0; }
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "desktop: no Xvfb"; exit 0; }
dbus-run-session -- bash "$here/desktop_run.sh" "$bin" 2>/dev/null
exit 0
