#!/usr/bin/env bash
# The desktop app's "term.open" to its pane shown at its place (median of 50, with the fake
# pane), against the fake pane taken by a bare GtkSocket (bench/socket_floor.c) in the same
# run. Reports only.
set -uo pipefail
bin=${1:-build/bin}
here=$(cd "$(dirname "$0")" && pwd)
for p in vexmoor-app fake_pane socket_floor vxm-devservice; do
  [ -x "$bin/$p" ] || { echo "panes: $p not built"; exit 0; }
done
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "panes: no Xvfb"; exit 0; }
dbus-run-session -- bash "$here/panes_run.sh" "$bin" 2>/dev/null
exit 0
