#!/usr/bin/env bash
# Runs a fuzz target's replay with a temporary folder of its own: what the target leaves there
# fails the replay (scratch files are the target's to remove), and the folder goes either way.
set -u
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-replay.XXXXXX") || exit 2
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@"
rc=$?
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
  echo "left in the temporary folder: $left"
  [ "$rc" = 0 ] && rc=1
fi
exit "$rc"
