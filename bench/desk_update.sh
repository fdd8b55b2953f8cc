#!/usr/bin/env bash
# The desktop app's Update now, from the request (Help, Update now, pressed with xdotool) to the new build's
# ready report ("fresh_ok" of 9.9.9 in the update folder's state), against a cold start of that
# same 9.9.9 build to its ready report (its start and first page): the goal is within 1.5 times.
# Both under Xvfb, against the devservice's feed; 3 interleaved rounds, medians. Reports only.
# Usage: desk_update.sh [BIN_DIR]
set -uo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin/vexmoor-app" ] && [ -x "$bin/vxm-devservice" ] || { echo "desk_update: not built"; exit 0; }
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "desk_update: no Xvfb"; exit 0; }
dbus-run-session -- bash "$here/desk_update_run.sh" "$bin" 2>/dev/null
exit 0
