#!/usr/bin/env bash
# `vxm remote status --json` (the desktop app polls it every few seconds) against `vxm version`
# in the same run, and how long `vxm remote off` takes as it prints it. A fresh device folder:
# no login is needed for either. Reports only.
# Usage: membership.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "no vxm in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_URL="http://127.0.0.1:9" \
  VEXMOOR_REMOTE_NO_AUTOSTART=1 VEXMOOR_KEYCHAIN_NONE=1
mkdir -p "$HOME"
"$vxm" remote status --json >/dev/null || { echo "status failed"; exit 0; }

if command -v hyperfine >/dev/null; then
  hyperfine -N -w 3 -r 30 --export-json "$work/times.json" "$vxm version" "$vxm remote status --json" >/dev/null
  python3 - "$work/times.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
version, status = r[0]["mean"] * 1000, r[1]["mean"] * 1000
print(f"bench-row: remote status --json against vxm version (goal 1.5x) | {status / version:.2f}x ({status:.1f} ms, {version:.1f} ms) | 1.5x | {1.5 / (status / version):.2f}x")
PY
else
  python3 - "$vxm" <<'PY'
import subprocess, sys, time
def mean(args, n=20):
    t = time.perf_counter()
    for _ in range(n):
        subprocess.run(args, stdout=subprocess.DEVNULL, check=False)
    return (time.perf_counter() - t) / n * 1000
v = mean([sys.argv[1], "version"])
s = mean([sys.argv[1], "remote", "status", "--json"])
print(f"bench-row: remote status --json against vxm version (goal 1.5x) | {s / v:.2f}x ({s:.1f} ms, {v:.1f} ms) | 1.5x | {1.5 / (s / v):.2f}x")
PY
fi

worst=0
for k in 1 2 3 4 5; do
  ms=$("$vxm" remote off | sed -n 's/.*(\([0-9]*\) ms)$/\1/p')
  [ -n "$ms" ] && [ "$ms" -gt "$worst" ] && worst=$ms
done
echo "bench-row: remote off, as it prints it, worst of 5 (goal 200 ms) | ${worst} ms | 200 ms | $(python3 -c "print(f'{200 / max($worst, 1):.2f}x')")"
