#!/usr/bin/env bash
# The desk host's session list over a home with 2000 Claude Code transcripts in 40 git
# checkouts, on one core: the time the host says each "h.sessions" rebuild took (median of
# 30, the first one, which titles every row, reported apart), the round trip of one pin until
# its list arrives, and which files in the desk state folder that pin rewrote.
# Reports only; never fails.
# Usage: sessions.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "no vxm in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_NO_WSL=1 \
  VEXMOOR_DESK_NO_KEEP=1 VEXMOOR_ZEZAZE_DIR="$work/zezaze"
unset CLAUDE_CONFIG_DIR CODEX_HOME

python3 - "$HOME" <<'PY'
import json, os, sys, time
home = sys.argv[1]
now = int(time.time())
for p in range(40):
    os.makedirs(f"{home}/src/proj{p:02}/.git", exist_ok=True)
    os.makedirs(f"{home}/src/proj{p:02}/pkg/sub", exist_ok=True)
for i in range(2000):
    proj = f"{home}/.claude/projects/-src-proj{i % 40:02}"
    os.makedirs(proj, exist_ok=True)
    path = f"{proj}/{i:08x}-0000-4000-8000-000000000000.jsonl"
    ts = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now - (2000 - i) * 60))
    lines = [json.dumps({"type": "user", "cwd": f"{home}/src/proj{i % 40:02}/pkg/sub", "timestamp": ts,
                         "message": {"role": "user", "content": f"make feature {i} work with the new parser"}})]
    reply = json.dumps({"type": "assistant", "timestamp": ts, "message": {
        "model": "claude-opus", "content": [{"type": "text", "text": "Done. " * 200}]}})
    with open(path, "w") as f:
        f.write("\n".join(lines + [reply] * 8) + "\n")
    os.utime(path, (now - (2000 - i) * 60, now - (2000 - i) * 60))
PY

one=(taskset -c 0)
command -v taskset >/dev/null || one=()
python3 - "${one[@]}" "$vxm" "$work/zezaze" <<'PY' || echo "sessions benchmark failed" >&2
import json, os, statistics, subprocess, sys, time
*cmd, state = sys.argv[1:]
p = subprocess.Popen(cmd + ["desk-host"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
def send(m): p.stdin.write(json.dumps(m) + "\n"); p.stdin.flush()
def until(kind):
    for line in p.stdout:
        m = json.loads(line)
        if m.get("t") == kind: return m
send({"t": "h.hello"}); until("h.sessions")
send({"t": "h.account", "account": "a@x"})
ms = []
for _ in range(31):
    send({"t": "h.sessions"}); ms.append(until("h.sessions")["ms"])
first, rest = ms[0], ms[1:]
def files():
    return {f: os.stat(os.path.join(state, f)).st_mtime_ns for f in os.listdir(state)} if os.path.isdir(state) else {}
before = files()
t = time.monotonic()
rows = None
send({"t": "h.sess.pin", "provider": "claude", "sid": "000007ce-0000-4000-8000-000000000000", "on": True})
rows = until("h.sessions")["sessions"]
pin_ms = (time.monotonic() - t) * 1000
after = files()
changed = sorted(f for f in after if before.get(f) != after[f])
p.stdin.close(); p.wait(20)
print(f"sessions: {len(rows)} rows shown of 2000 transcripts; first build {first} ms, then median "
      f"{statistics.median(rest)} ms, max {max(rest)} ms; pin round trip {pin_ms:.0f} ms; the pin rewrote {changed}")
print(f"bench-row: h.sessions rebuild, 2000 transcripts, one core (goal 100 ms) | {statistics.median(rest)} ms | 100 ms | "
      f"{100 / max(statistics.median(rest), 1):.2f}x")
PY
exit 0
