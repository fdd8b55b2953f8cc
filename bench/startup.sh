#!/usr/bin/env bash
# Start-up time of whole vxm processes: `vxm version` and `vxm help`. Reports only.
# Uses hyperfine when installed, else a plain loop of timed runs.
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "no vxm at $vxm (build first)" >&2; exit 1; }
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" VEXMOOR_CONFIG_DIR="$home/config" XDG_CACHE_HOME="$home/cache"

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs 300 "$vxm version" "$vxm help" "$vxm version --json"
  exit 0
fi
for cmd in "version" "help" "version --json"; do
  runs=300
  start=$(date +%s%N)
  for _ in $(seq $runs); do $vxm $cmd >/dev/null 2>&1; done
  end=$(date +%s%N)
  echo "vxm $cmd: $(( (end - start) / runs / 1000 )) µs per run over $runs runs"
done
