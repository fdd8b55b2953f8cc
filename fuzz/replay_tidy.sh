#!/usr/bin/env bash
# Runs a fuzz target's replay with a temporary folder of its own: what the target leaves there
# fails the replay (scratch files are the target's to remove), and the folder goes either way.
# The target also gets a home and a runtime folder of its own: what it writes there as the
# program would (a config folder, a sealing key) never lands in the person's own.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-replay.XXXXXX") || exit 2
trap 'rm -rf "$scratch"' EXIT
tmp=$scratch/tmp home=$scratch/home
mkdir -m 700 "$tmp" "$home" "$scratch/run" || exit 2
TMPDIR=$tmp HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_STATE_HOME=$home/.local/state XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$scratch/run "$@"
rc=$?
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
  echo "left in the temporary folder: $left"
  [ "$rc" = 0 ] && rc=1
fi
exit "$rc"
