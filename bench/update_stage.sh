#!/usr/bin/env bash
# Staging a 50 MB build through the update library (fetch the feed, verify it, download the
# file, digest it, move it into place) against curl writing the same file from the same
# devservice followed by sha256sum: the goal is within 1.5 times. Best of five runs each.
# Usage: update_stage.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
[ -x "$bin/bench_update_stage" ] || { echo "no bench_update_stage in $bin (build first)"; exit 0; }
work=$(mktemp -d)
. "$(dirname "$0")/devservice.sh"
trap 'kill $svc 2>/dev/null; rm -rf "$work"' EXIT
start_devservice
python3 -c "import os,sys; open(sys.argv[1],'wb').write(b'\x7fELF' + os.urandom(50*1000*1000 - 4))" "$work/build"
key=$(curl -s "$VEXMOOR_URL/_dev/update/key" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pub"])')
pub=$(curl -s -X POST "$VEXMOOR_URL/_dev/update/publish" \
  -d "{\"product\":\"term\",\"version\":\"9.9.9\",\"files\":[{\"name\":\"@self\",\"path\":\"$work/build\"}]}")
file_url=$(printf '%s' "$pub" | python3 -c 'import json,sys; m=json.load(sys.stdin)["manifest"]; print([l.split()[5] for l in m.splitlines() if l.startswith("file ")][0])')
best() { sort -n | head -n1; }
lib=$(for i in 1 2 3 4 5; do
  rm -rf "$work/prog"; mkdir -p "$work/prog"
  "$bin/bench_update_stage" "$VEXMOOR_URL/dl/update-term.txt" "$key" "$work/prog"
done | best)
floor=$(for i in 1 2 3 4 5; do
  rm -f "$work/curl.out"
  s=$(date +%s.%N)
  curl -s -o "$work/curl.out" "$file_url" && sha256sum "$work/curl.out" > /dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
done | best)
ratio=$(echo "$lib / $floor" | bc -l)
printf 'staging 50 MB: library %.3f s, curl + sha256sum %.3f s, ratio %.2f (goal 1.5)\n' "$lib" "$floor" "$ratio"
