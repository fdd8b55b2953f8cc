#!/usr/bin/env bash
# Runs a command on an X server of its own: Xvfb picks a free display and tells it through a
# pipe (-displayfd), so tests running side by side never race for a display number. -noreset:
# by default the server starts over when its last client leaves and drops whoever connects
# meanwhile, so a short-lived client (the session bus's autolaunch) could take a window down.
set -uo pipefail
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -dpi 96 -nolisten tcp -noreset 3>"$fifo" 2>/dev/null &
xvfb=$!
read -r -t 20 display <"$fifo"
rm -f "$fifo"
if [ -z "${display:-}" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
DISPLAY=":$display" "$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $rc
