#!/usr/bin/env bash
# The desktop app's "--selftest" wall time (median of 5, no display) and a look change: from
# the "theme" page message to the look message posted to the last surface, with the strip,
# the new-tab page and 4 terminal tabs open (median of 20). Reports only.
set -uo pipefail
bin=${1:-build/bin}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin/vexmoor-app" ] && [ -x "$bin/vxm-devservice" ] || { echo "looks: not built"; exit 0; }
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  env -u DISPLAY "$bin/vexmoor-app" --selftest >/dev/null 2>&1
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
done | median | sed 's/^/desktop --selftest wall time: /; s/$/ ms (median of 5)/'
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "looks: no Xvfb"; exit 0; }
dbus-run-session -- bash "$here/looks_run.sh" "$bin" 2>/dev/null
exit 0
