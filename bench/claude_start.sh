#!/usr/bin/env bash
# A Claude tab's start with six sign-ins (the default one and five others, each with its usage
# reading) and a 4 MiB state file on the one it lands on, beside a Codex tab's start in the
# same run (goal: within 2x). Both programs are the tests' fake agent; each round is a new
# desk host on its pipes, so every Claude start asks the sign-ins' status afresh, and a new
# folder, so the state file is read for that folder's trust. From "h.tab.new" to the tab's
# "working" row; interleaved rounds (the order alternating), medians.
# Reports only; never fails.
set -uo pipefail
. "$(dirname "$0")/desk_setup.sh"
export VEXMOOR_DESK_NO_KEEP=1 VEXMOOR_NO_WSL=1 AI_STATE_DIR="$work/ai" VEXMOOR_XD_DIR="$work/xd"
fake="$(cd "$(dirname "$0")/../tests/harness" && pwd)/fake_agent.py"
cp "$fake" "$work/fakes/claude"
cp "$fake" "$work/fakes/codex"
chmod 700 "$work/fakes/claude" "$work/fakes/codex"

python3 - "$bin/vxm" "$work" "${ROUNDS:-7}" <<'PY' || echo "claude start benchmark failed" >&2
import json, os, statistics, sys, time
from desk_bench import Host
vxm, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
ai, accts = os.path.join(work, "ai"), os.path.join(work, ".claude-accounts")
names = ["a1", "a2", "a3", "a4", "roomy"]
os.makedirs(os.path.join(ai, "acct-usage"))
with open(os.path.join(ai, "ACCOUNTS"), "w") as f:
    f.write("".join(n + "\n" for n in names))
def state(path, mail, big):
    projects = {}
    if big:
        one = {"history": [{"display": "h" * 400}], "hasTrustDialogAccepted": True, "lastCost": 0.25}
        for i in range((4 << 20) // len(json.dumps({"/home/me/code/project-0000": one}, indent=4)) + 1):
            projects["/home/me/code/project-%04d" % i] = one
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"oauthAccount": {"emailAddress": mail}, "theme": "dark", "projects": projects}, f, indent=2)
state(os.path.join(work, ".claude.json"), "me@x.test", False)
for n in names:
    state(os.path.join(accts, n, ".claude.json"), n + "@x.test", n == "roomy")
    use = 0.05 if n == "roomy" else 0.6
    with open(os.path.join(ai, "acct-usage", n + ".json"), "w") as f:
        json.dump({"status": "allowed", "five_hour": {"utilization": use, "status": "allowed"},
                   "seven_day": {"utilization": use / 2, "status": "allowed"}}, f)
print("claude start: state file of %d bytes on the sign-in with room"
      % os.path.getsize(os.path.join(accts, "roomy", ".claude.json")))

def start(h, provider, cwd):
    os.makedirs(cwd, exist_ok=True)
    t0 = time.perf_counter()
    h.send({"t": "h.tab.new", "provider": provider, "cwd": cwd})
    while True:
        m = h.next()
        if os.environ.get("BENCH_DEBUG"):
            print(json.dumps(m)[:300], file=sys.stderr, flush=True)
        if m.get("t") == "h.tab" and m["tab"].get("state") == "working":
            return (time.perf_counter() - t0) * 1000, m["tab"].get("account", "")

times = {"claude": [], "codex": []}
accounts = set()
for r in range(rounds):
    h = Host(vxm, work, "true\n", False)
    order = ["claude", "codex"] if r % 2 == 0 else ["codex", "claude"]
    for p in order:
        ms, acct = start(h, p, os.path.join(work, "code", "%s-%d" % (p, r)))
        times[p].append(ms)
        if p == "claude":
            accounts.add(acct)
    h.close()
c, x = statistics.median(times["claude"]), statistics.median(times["codex"])
print("claude start: %s" % " ".join("%.0f" % t for t in times["claude"]))
print("codex start: %s" % " ".join("%.0f" % t for t in times["codex"]))
print("claude start: the Claude tabs ran on %s" % ", ".join(sorted(accounts)))
print("bench-row: Claude tab start, 6 sign-ins, 4 MiB state file|%.0f ms|Codex tab start %.0f ms|%.2fx" % (c, x, x / c))
PY
exit 0
