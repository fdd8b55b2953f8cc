#!/usr/bin/env bash
# Adoption over a home with 2000 Claude Code transcripts written in the last day (the scan keeps
# the 200 newest): `bench_xd_adopt`'s first scan in a fresh process and its cached scans (goals
# 300 ms and 5 ms), and `vxm xd ls local --json` against `vxm others list --json` of the same
# home (goal: at most 2x), processor time of each whole process. 5 interleaved rounds, the
# order alternating, medians. Reports only.
# Usage: xd_adopt.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] && [ -x "$bin/bench_xd_adopt" ] || { echo "no vxm or bench_xd_adopt in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_NO_WSL=1 VEXMOOR_XD_DIR="$work/xd"
export VEXMOOR_ZEZAZE_DIR="$work/zezaze"
unset CLAUDE_CONFIG_DIR CODEX_HOME VEXMOOR_XD_ADOPT_HOURS

python3 - "$HOME" <<'PY'
import json, os, sys, time
home = sys.argv[1]
now = int(time.time())
for i in range(2000):
    proj = f"{home}/.claude/projects/-src-proj{i % 40:02}"
    os.makedirs(proj, exist_ok=True)
    path = f"{proj}/{i:08x}-0000-4000-8000-000000000000.jsonl"
    ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - (2000 - i) * 30))
    user = json.dumps({"type": "user", "cwd": f"/src/proj{i % 40:02}", "timestamp": ts,
                       "message": {"role": "user", "content": f"make feature {i} work with the new parser"}})
    reply = json.dumps({"type": "assistant", "timestamp": ts, "message": {
        "model": "claude-opus", "content": [{"type": "text", "text": "Done: the change is in place. " * 10}]}})
    with open(path, "w") as f:
        f.write(user + "\n" + (reply + "\n") * 60)
    os.utime(path, (now - (2000 - i) * 30, now - (2000 - i) * 30))
PY
echo "home: 2000 transcripts, $(du -sh "$HOME/.claude" | cut -f1)"

cpu() {  # processor seconds of one whole run, user plus system
  /usr/bin/time -f "%U %S" -o "$work/t" "$@" >/dev/null 2>&1
  awk '{printf "%.1f", ($1 + $2) * 1000}' "$work/t"
}
cold=() cached=() xd=() others=()
for round in 1 2 3 4 5; do
  out=$(CLAUDE_CONFIG_DIR="$HOME/.claude" "$bin/bench_xd_adopt")
  cold+=("$(echo "$out" | sed -n 's/^cold //p')")
  cached+=("$(echo "$out" | sed -n 's/^cached //p')")
  if [ $((round % 2)) = 1 ]; then
    xd+=("$(cpu "$vxm" xd ls local --json)"); others+=("$(cpu "$vxm" others list --json)")
  else
    others+=("$(cpu "$vxm" others list --json)"); xd+=("$(cpu "$vxm" xd ls local --json)")
  fi
done
median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }
echo "rows adopted: $(echo "$out" | sed -n 's/^rows //p')"
c=$(median "${cold[@]}"); k=$(median "${cached[@]}"); x=$(median "${xd[@]}"); o=$(median "${others[@]}")
echo "bench-row: xdAdoptScan first scan, 2000 transcripts (200 kept) | $c ms | 300 ms | $(awk "BEGIN{printf \"%.2f\", 300 / $c}")x"
echo "bench-row: xdAdoptScan cached | $k ms | 5 ms | $(awk "BEGIN{printf \"%.2f\", 5 / $k}")x"
echo "bench-row: vxm xd ls local --json, processor time (goal: within 2x) | $x ms | others list --json $o ms | $(awk "BEGIN{printf \"%.2f\", $o / $x}")x"
