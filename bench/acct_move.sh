#!/usr/bin/env bash
# The app's keys while a Claude session moves between sign-ins (goal: under 50 ms added). One
# desk host on its pipes with a job tab echoing keys through cat and a Claude tab (the tests'
# fake agent) on one of two sign-ins; "h.tab.in" of one key until its echo comes back as
# "h.tab.out", timed while nothing else happens and while the Claude tab is switched back and
# forth ("h.tab.account": the conversation copied, the program stopped and started again).
# Reports only; never fails.
set -uo pipefail
. "$(dirname "$0")/desk_setup.sh"
export VEXMOOR_DESK_NO_KEEP=1 VEXMOOR_NO_WSL=1 AI_STATE_DIR="$work/ai" VEXMOOR_XD_DIR="$work/xd"
export FAKE_AGENT_LOG="$work/agentlog"
mkdir -p "$FAKE_AGENT_LOG"
fake="$(cd "$(dirname "$0")/../tests/harness" && pwd)/fake_agent.py"
cp "$fake" "$work/fakes/claude"
chmod 700 "$work/fakes/claude"

python3 - "$bin/vxm" "$work" "${MOVES:-12}" <<'PY' || echo "sign-in move benchmark failed" >&2
import base64, json, os, re, statistics, sys, time
from desk_bench import Host, key_trip, q
vxm, work, moves = sys.argv[1], sys.argv[2], int(sys.argv[3])
ai, accts, cwd = os.path.join(work, "ai"), os.path.join(work, ".claude-accounts"), os.path.join(work, "code")
os.makedirs(os.path.join(ai, "acct-usage"))
os.makedirs(cwd)
with open(os.path.join(ai, "ACCOUNTS"), "w") as f:
    f.write("work\nspare\n")
os.makedirs(os.path.join(work, ".claude"))
open(os.path.join(work, ".claude", "fake-signed-out"), "w").close()  # only the two listed take sessions
sid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e74"
for n in ("work", "spare"):
    os.makedirs(os.path.join(accts, n))
    with open(os.path.join(accts, n, ".claude.json"), "w") as f:
        json.dump({"oauthAccount": {"emailAddress": n + "@x.test"}}, f)
proj = os.path.join(accts, "work", "projects", re.sub(r"[^A-Za-z0-9]", "-", cwd))
os.makedirs(proj)
with open(os.path.join(proj, sid + ".jsonl"), "w") as f:
    f.write(json.dumps({"type": "user", "cwd": cwd, "timestamp": "2026-01-02T10:00:00Z",
                        "message": {"role": "user", "content": "fix it"}}) + "\n")

h = Host(vxm, work, "stty raw -echo; echo go; cat\n", False)
job = h.open_job()
seen = b""
while b"go" not in seen:
    m = h.next()
    if m["t"] == "h.tab.out" and m["tab"] == job:
        seen += base64.b64decode(m["b64"])
h.send({"t": "h.tab.resume", "provider": "claude", "sid": sid})
claude = None
while claude is None:
    m = h.next()
    if m["t"] == "h.tab" and m["tab"].get("sid") == sid and m["tab"].get("state") == "working":
        claude = m["tab"]["tab"]

answered = []


def key(i):
    """One key's round trip in milliseconds; an "h.tab.account" answer read on the way is kept."""
    return key_trip(h, job, i, lambda m: m["t"] == "h.tab.account" and answered.append(m))


steady = [key(i) for i in range(500)]
during, took, failed = [], [], 0
for n in range(moves):
    answered.clear()
    s = time.perf_counter()
    h.send({"t": "h.tab.account", "tab": claude, "name": "spare" if n % 2 == 0 else "work"})
    i = 0
    while not answered:
        during.append(key(i))
        i += 1
    took.append((time.perf_counter() - s) * 1000)
    failed += not answered[0].get("ok")
h.send({"t": "h.tab.close", "tab": job})
h.send({"t": "h.tab.close", "tab": claude})
h.close()
ms, mp, ds, dp = statistics.median(steady), q(steady, 0.99), statistics.median(during), q(during, 0.99)
print("acct move: %d moves of %.0f ms median (%d failed); %d keys during them" % (moves, statistics.median(took), failed, len(during)))
print("acct move keys: median %.2f ms, p99 %.2f ms, max %.2f ms during moves; median %.2f ms, p99 %.2f ms steady"
      % (ds, dp, max(during), ms, mp))
print("bench-row: h.tab.in during a Claude sign-in move, p99 (goal under 50 ms added)|%.1f ms|%.1f ms steady|+%.1f ms"
      % (dp, mp, dp - mp))
PY
exit 0
