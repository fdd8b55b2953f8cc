#!/usr/bin/env bash
# Runs a command with a session bus of its own, its socket in a private folder that goes with it.
# The system's session configuration puts the socket in /tmp, where a bus that is killed leaves
# it behind, and a GUI program without a bus starts one by itself that outlives the test.
# The bus runs in a process group of its own with the services it starts: all of them end, and
# are waited for, before the folder goes.
set -uo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/vxm-bus.XXXXXX") || exit 1
bus=
# Whether a process of group $1 still runs (one that ended but waits to be reaped does not: an
# orphan's end may never be collected where the first process of the system reaps nothing).
group_runs() {
  local s line state pgrp
  for s in /proc/[0-9]*/stat; do
    { read -r line <"$s"; } 2>/dev/null || continue
    read -r state _ pgrp _ <<<"${line##*) }"
    [ "$pgrp" = "$1" ] && [ "$state" != Z ] && return 0
  done
  return 1
}
finish() {
  if [ -n "$bus" ]; then
    kill -TERM -- "-$bus" 2>/dev/null
    wait "$bus" 2>/dev/null
    # What ignored the request (a service between its start and its first look at the bus).
    kill -KILL -- "-$bus" 2>/dev/null
    local _
    for _ in $(seq 1 600); do
      group_runs "$bus" || break
      sleep 0.05
    done
  fi
  rm -rf "$dir"
}
trap 'finish; exit 143' TERM
trap 'finish; exit 130' INT
trap 'finish; exit 129' HUP
mkfifo "$dir/ready"
# The services the bus starts (dconf's among them) have the bus's environment: a home and a
# runtime folder in the private folder keep their files out of the person's own.
mkdir -m 700 "$dir/home" "$dir/run"
set -m
HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/home/.config" \
  XDG_CACHE_HOME="$dir/home/.cache" XDG_DATA_HOME="$dir/home/.local/share" \
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" --print-address=3 \
  3>"$dir/ready" 2>"$dir/err" </dev/null &
bus=$!
set +m
address=
read -r -t 30 address <"$dir/ready"
if [ -z "$address" ]; then
  echo "own_bus: the session bus did not start: $(cat "$dir/err" 2>/dev/null)" >&2
  finish
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS=$address
"$@"
rc=$?
finish
exit $rc
