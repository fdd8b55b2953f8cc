#!/usr/bin/env bash
# A Claude tab's start with six sign-ins (the default one and five others, each with its usage
# reading) and a 4 MiB state file on the one it lands on, beside a Codex tab's start in the
# same run. Both programs are the tests' fake agent. Each round is a new desk host on its
# pipes, so its first Claude start (cold) asks the sign-ins' status afresh, and a new folder
# each start, so the state file is edited for that folder's trust every time. Two rows:
#   cold: the first Claude start against a Codex start plus what a Claude start cannot leave
#     out, one `auth status` run of the same fake on the chosen sign-in and the state edit
#     alone (bench_claude_edit) (goal: within 1.3x);
#   warm: a Claude start once the host's sign-in watch has read the status of the sign-in the
#     first tab runs on, against a Codex start in the same host (goal: within 2x); the `auth
#     status` runs a warm start makes are counted from the fake's log.
# From "h.tab.new" to the tab's "working" row; interleaved rounds (the order alternating),
# medians. Reports only; never fails.
set -uo pipefail
. "$(dirname "$0")/desk_setup.sh"
export VEXMOOR_DESK_NO_KEEP=1 VEXMOOR_NO_WSL=1 AI_STATE_DIR="$work/ai" VEXMOOR_XD_DIR="$work/xd"
export FAKE_AGENT_LOG="$work/agentlog" VEXMOOR_SIGN_WATCH="${SIGN_WATCH:-1s}"
mkdir -p "$FAKE_AGENT_LOG"
fake="$(cd "$(dirname "$0")/../tests/harness" && pwd)/fake_agent.py"
cp "$fake" "$work/fakes/claude"
cp "$fake" "$work/fakes/codex"
chmod 700 "$work/fakes/claude" "$work/fakes/codex"

python3 - "$bin/vxm" "$work" "${ROUNDS:-7}" "$bin/bench_claude_edit" <<'PY' || echo "claude start benchmark failed" >&2
import json, os, statistics, subprocess, sys, time
from desk_bench import Host
vxm, work, rounds, edit = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
fake = os.path.join(work, "fakes", "claude")
every = os.environ["VEXMOOR_SIGN_WATCH"]
watch = float(every[:-2]) / 1000 if every.endswith("ms") else float(every.rstrip("s"))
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
            print(str(m)[:300], file=sys.stderr, flush=True)
        # The new tab's own row: the host goes on sending rows of the tabs started before.
        if m.get("t") == "h.tab" and m["tab"].get("state") == "working" and m["tab"].get("cwd") == cwd:
            return (time.perf_counter() - t0) * 1000, m["tab"].get("account", "")

def auth_runs():
    try:
        with open(os.path.join(os.environ["FAKE_AGENT_LOG"], "claude.auth")) as f:
            return len(f.read().splitlines())
    except OSError:
        return 0

def auth_status(folder):
    """One `auth status` run of the same fake on the sign-in, as the start runs it."""
    env = dict(os.environ, CLAUDE_CONFIG_DIR=folder)
    t0 = time.perf_counter()
    subprocess.run([fake, "auth", "status"], env=env, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000

def edit_alone(folder, cwd):
    os.makedirs(cwd, exist_ok=True)
    r = subprocess.run([edit, fake, folder, cwd], capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("bench_claude_edit: " + r.stderr)
    return float(r.stdout)

times = {k: [] for k in ("cold", "warm", "codex", "wcodex", "auth", "edit")}
accounts, warm_auth = set(), []
roomy = os.path.join(accts, "roomy")
for r in range(rounds):
    h = Host(vxm, work, "true\n", False)
    code = lambda p, tag: os.path.join(work, "code", "%s-%s-%d" % (p, tag, r))
    # Cold: the host's first Claude start, beside a Codex start.
    for p in (["claude", "codex"] if r % 2 == 0 else ["codex", "claude"]):
        ms, acct = start(h, p, code(p, "cold"))
        times["cold" if p == "claude" else "codex"].append(ms)
        if p == "claude":
            accounts.add(acct)
    # The watch's look at the first tab's sign-in comes within its interval.
    time.sleep(watch * 1.5)
    for p in (["codex", "claude"] if r % 2 == 0 else ["claude", "codex"]):
        before = auth_runs()
        ms, acct = start(h, p, code(p, "warm"))
        times["warm" if p == "claude" else "wcodex"].append(ms)
        if p == "claude":
            warm_auth.append(auth_runs() - before)
            accounts.add(acct)
    h.close()
    # What a cold Claude start must do beyond a Codex start, each on its own.
    for k in (("auth", "edit") if r % 2 == 0 else ("edit", "auth")):
        times[k].append(auth_status(roomy) if k == "auth" else edit_alone(roomy, code("edit", "alone")))
m = {k: statistics.median(v) for k, v in times.items()}
for k in ("cold", "codex", "warm", "wcodex", "auth", "edit"):
    print("claude start: %s %s" % (k, " ".join("%.0f" % t for t in times[k])))
print("claude start: the Claude tabs ran on %s; `auth status` runs of the warm starts: %s"
      % (", ".join(sorted(accounts)), " ".join(str(n) for n in warm_auth)))
floor = m["codex"] + m["auth"] + m["edit"]
print("bench-row: Claude tab start, cold (the host's first), 6 sign-ins, 4 MiB state file, against a Codex start "
      "plus one `auth status` run and the state edit alone (goal within 1.3x)|%.0f ms|%.0f + %.0f + %.0f = %.0f ms|"
      "%.2f times as long" % (m["cold"], m["codex"], m["auth"], m["edit"], floor, m["cold"] / floor))
print("bench-row: Claude tab start, warm (the sign-in watch has read the status), against a Codex start in the "
      "same host (goal within 2x)|%.0f ms|%.0f ms|%.2f times as long" % (m["warm"], m["wcodex"], m["warm"] / m["wcodex"]))
PY
exit 0
