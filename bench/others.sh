#!/usr/bin/env bash
# `vxm others list --json` over a home with 2000 Claude Code transcripts of 200 KB each (the
# newest one 20 MiB), on one core: the whole-process time, and how many bytes it read from
# the transcripts (strace, when installed), against the 400 MB they hold. Reports only.
# Usage: others.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "no vxm in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_NO_WSL=1
unset CLAUDE_CONFIG_DIR CODEX_HOME

python3 - "$HOME" <<'PY'
import json, os, sys, time
home = sys.argv[1]
now = int(time.time())
for i in range(2000):
    proj = f"{home}/.claude/projects/-src-proj{i % 40:02}"
    os.makedirs(proj, exist_ok=True)
    path = f"{proj}/{i:08x}-0000-4000-8000-000000000000.jsonl"
    size = 20 * 1024 * 1024 if i == 1999 else 200 * 1024
    ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - (2000 - i) * 60))
    head = [json.dumps({"type": "user", "cwd": f"/src/proj{i % 40:02}", "timestamp": ts,
                        "message": {"role": "user", "content": f"make feature {i} work with the new parser"}})]
    reply = json.dumps({"type": "assistant", "timestamp": ts, "message": {
        "model": "claude-opus", "stop_reason": "end_turn",
        "content": [{"type": "text", "text": "Done: " + "the change is in place and tested. " * 20}]}})
    line = reply + "\n"
    body = "\n".join(head) + "\n" + line * ((size - len(head[0])) // len(line) + 1)
    with open(path, "w") as f:
        f.write(body)
    os.utime(path, (now - (2000 - i) * 60, now - (2000 - i) * 60))
PY
echo "home: 2000 transcripts, $(du -sh "$HOME/.claude" | cut -f1)"

one=(taskset -c 0)
command -v taskset >/dev/null || one=()
rows=$("${one[@]}" "$vxm" others list --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["sessions"]))')
echo "rows listed: $rows"
if command -v hyperfine >/dev/null; then
  hyperfine -N -w 1 -r 10 --export-json "$work/times.json" "${one[*]} $vxm others list --json"
  python3 - "$work/times.json" <<'PY'
import json, sys
mean = json.load(open(sys.argv[1]))["results"][0]["mean"] * 1000
print(f"bench-row: others list --json, 2000 transcripts, one core (goal 1 s) | {mean:.0f} ms | 1000 ms | {1000 / mean:.2f}x")
PY
else
  for k in 1 2 3; do /usr/bin/time -f "%e s wall, %U s user" "${one[@]}" "$vxm" others list --json >/dev/null; done
fi
if command -v strace >/dev/null; then
  strace -f -qq -e trace=pread64,read -o "$work/trace" "$vxm" others list --json >/dev/null
  python3 - "$work/trace" <<'PY'
import re, sys
total = 0
for line in open(sys.argv[1]):
    m = re.search(r"= (\d+)$", line.strip())
    if m and ("pread64(" in line or "read(" in line):
        total += int(m.group(1))
print(f"bytes read by all reads: {total / 1e6:.1f} MB")
PY
fi
