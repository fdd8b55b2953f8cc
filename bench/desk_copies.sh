#!/usr/bin/env bash
# Listing 8 copies of the desktop app (each read up to its version marker, the running
# processes looked at) against `grep -m1` finding the marker in the same 8 files, warm cache:
# the goal is within 1.5 times. Best of 5 rounds each.
# Usage: desk_copies.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
[ -x "$bin/bench_desk_copies" ] || { echo "no bench_desk_copies in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=()
for i in 1 2 3 4 5 6 7 8; do
  mkdir -p "$work/copies/v$i"
  python3 "$(dirname "$0")/../scripts/stamp-update.py" "$bin/vexmoor-app" --version "0.$i.0" --out "$work/copies/v$i/vexmoor-app" >/dev/null
  files+=("$work/copies/v$i/vexmoor-app")
done
cat "${files[@]}" >/dev/null  # warm
marker="VEXMOOR-UPDATE-""VERSION="
read -r lib n < <(VEXMOOR_DESK_COPIES_DIRS="$work/copies" "$bin/bench_desk_copies" 5)
[ "$n" = 8 ] || { echo "listed $n copies, not 8"; exit 1; }
floor=$(for r in 1 2 3 4 5; do
  s=$(date +%s.%N)
  for f in "${files[@]}"; do grep -a -m1 -c -F "$marker" "$f" >/dev/null; done
  e=$(date +%s.%N)
  echo "$e - $s" | bc -l
done | sort -n | head -n1)
ratio=$(echo "$lib / $floor" | bc -l)
printf 'listing 8 copies: app %.4f s, grep -m1 %.4f s, ratio %.2f (goal 1.5)\n' "$lib" "$floor" "$ratio"
