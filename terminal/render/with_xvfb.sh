#!/usr/bin/env bash
# Runs a command on an X server of its own, with a session bus of its own (tests/scripts/own_bus.sh).
# Xvfb picks a free display and tells it through a pipe (-displayfd), so tests running side by
# side never race for a display number. -noreset: by default the server starts over when its
# last client leaves and drops whoever connects meanwhile, so a short-lived client could take a
# window down. -nolisten unix: the server is reached on its abstract socket only, so no socket
# file of it is left in /tmp when it is killed; it ends with SIGTERM, waited for, so that it
# takes its lock away itself.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fifo=$(mktemp -u "${TMPDIR:-/tmp}/xvfb-display.XXXXXX")
mkfifo "$fifo"
xvfb=
finish() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -f "$fifo"
}
trap 'finish; exit 143' TERM
trap 'finish; exit 130' INT
trap 'finish; exit 129' HUP
# The server's GL would keep a shader cache in the person's home. The server ends with this
# script also when the script is killed outright, and it holds none of the test's output pipes,
# so a test that was killed is not waited for until its timeout.
MESA_SHADER_CACHE_DISABLE=true setpriv --pdeathsig TERM \
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -dpi 96 -nolisten tcp -nolisten unix -noreset 3>"$fifo" \
  </dev/null >/dev/null 2>&1 &
xvfb=$!
read -r -t 20 display <"$fifo"
rm -f "$fifo"
if [ -z "${display:-}" ]; then
  echo "with_xvfb: Xvfb did not start" >&2
  finish
  exit 1
fi
DISPLAY=":$display" bash "$here/../../tests/scripts/own_bus.sh" "$@"
rc=$?
finish
exit $rc
