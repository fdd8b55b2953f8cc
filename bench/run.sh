#!/usr/bin/env bash
# Runs every benchmark against the build in build/ (or $BUILD_DIR). Benchmarks report; they
# never fail the build.
set -uo pipefail
here=$(dirname "$0")
bin="${BUILD_DIR:-$here/../build}/bin"
"$here/startup.sh" "$bin"
"$here/hostsearch.sh" "$bin"
"$here/console.sh" "$bin"
"$here/desktop.sh" "$bin"
"$here/render.sh" "$bin"
"$here/deskhost.sh" "$bin"
"$here/keeper.sh" "$bin"
for b in "$bin"/bench_*; do
  [ "$(basename "$b")" = bench_render ] && continue  # needs an X server: render.sh
  [ -x "$b" ] && "$b"
done
exit 0
