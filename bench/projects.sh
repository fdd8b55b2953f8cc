#!/usr/bin/env bash
# `vxm project find --json` over 2000 Claude Code transcripts in 200 project folders against
# `vxm others list --json` on the same home in the same run (goal: within 2x), and
# `vxm project adopt --json` of one project with 40 sessions of 50 MB each (goal: under 2 s).
# Reports only. Usage: projects.sh [BIN_DIR]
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
def line(kind, text, cwd, ts):
    if kind == "user":
        return json.dumps({"type": "user", "cwd": cwd, "timestamp": ts, "message": {"role": "user", "content": text}})
    return json.dumps({"type": "assistant", "timestamp": ts, "message": {"model": "m", "stop_reason": "end_turn",
                       "content": [{"type": "text", "text": text}]}})
for i in range(2000):
    cwd = f"/src/proj{i % 200:03}"
    folder = f"{home}/.claude/projects/" + "".join(c if c.isalnum() else "-" for c in cwd)
    os.makedirs(folder, exist_ok=True)
    ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - (2000 - i) * 60))
    body = line("user", f"make feature {i} work", cwd, ts) + "\n" + (line("a", "Done. " * 40, cwd, ts) + "\n") * 60
    path = f"{folder}/{i:08x}-0000-4000-8000-000000000000.jsonl"
    with open(path, "w") as f:
        f.write(body)
    os.utime(path, (now - (2000 - i) * 60,) * 2)
# One big project: 40 sessions of 50 MB.
cwd = f"{home}/big"
os.makedirs(cwd, exist_ok=True)
folder = f"{home}/.claude-accounts/work/projects/" + "".join(c if c.isalnum() else "-" for c in cwd)
os.makedirs(folder, exist_ok=True)
filler = (line("a", "Working on it. " * 60, cwd, "2026-01-02T10:00:00Z") + "\n").encode()
for s in range(40):
    with open(f"{folder}/{s:08x}-big.jsonl", "wb") as f:
        f.write((line("user", f"big job {s}", cwd, "2026-01-02T10:00:00Z") + "\n").encode())
        n = 50 * 1024 * 1024 // len(filler)
        chunk = filler * 1000
        for _ in range(n // 1000):
            f.write(chunk)
        f.write((line("user", f"last ask {s}", cwd, "2026-01-02T11:00:00Z") + "\n").encode())
PY
echo "home: $(du -sh "$HOME" | cut -f1)"

best() {  # the best of five runs, in ms
  python3 - "$@" <<'PY'
import subprocess, sys, time
best = None
for _ in range(5):
    t = time.monotonic()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
    d = (time.monotonic() - t) * 1000
    best = d if best is None else min(best, d)
print(f"{best:.0f}")
PY
}
find_ms=$(best "$vxm" project find --json)
others_ms=$(best "$vxm" others list --json)
adopt_ms=$(best "$vxm" project adopt "$HOME/big" --json --no-record)
echo "bench-row: project find --json, 2000 transcripts in 200 folders (goal 2x others list) | $find_ms ms | $((2 * others_ms)) ms | others list $others_ms ms"
echo "bench-row: project adopt --json, 40 sessions of 50 MB (goal 2 s) | $adopt_ms ms | 2000 ms"
