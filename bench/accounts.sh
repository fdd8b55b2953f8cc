#!/usr/bin/env bash
# The accounts' three speed goals, each against its floor, in throwaway folders:
# - `vxm others call codex` to a fake that answers at once, against the fake run directly
#   (goal: within 1.3x plus 50 ms);
# - `vxm others setup` over 12 tools whose "--version" takes 1 s each (goal: under 1.5 s);
# - a cached "h.usage" answered by the desk host while a reading runs (goal: under 50 ms).
# Reports only. Usage: accounts.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
vxm="$(cd "$(dirname "$bin/vxm")" && pwd)/vxm"
[ -x "$vxm" ] || { echo "no vxm in $bin (build first)"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$vxm" "$work" <<'PY'
import json, os, statistics, subprocess, sys, time

vxm, work = sys.argv[1], sys.argv[2]

def fresh(name):
    root = os.path.join(work, name)
    home = os.path.join(root, "home")
    os.makedirs(os.path.join(home, ".local", "bin"))
    env = {"HOME": home, "PATH": os.path.join(root, "bin") + ":/usr/bin:/bin", "LANG": "C.UTF-8",
           "XDG_DATA_HOME": os.path.join(root, "data"), "VEXMOOR_CONFIG_DIR": os.path.join(root, "config"),
           "TMPDIR": "/tmp"}
    os.makedirs(os.path.join(root, "bin"))
    return root, home, env

def script(path, body):
    with open(path, "w") as f:
        f.write(body)
    os.chmod(path, 0o755)

def timed(argv, env, **kw):
    t0 = time.monotonic()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
    return time.monotonic() - t0

# 1. A peer call to a fake that answers at once.
root, home, env = fresh("call")
codex = os.path.join(root, "bin", "codex")
script(codex, "#!/bin/sh\necho '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"hi\"}}'\n")
os.makedirs(os.path.join(home, ".codex"))
open(os.path.join(home, ".codex", "auth.json"), "w").write("{}")
subprocess.run([vxm, "accounts", "enable", "codex"], env=env, check=True, stdout=subprocess.DEVNULL)
ours, floor = [], []
for i in range(15):
    pair = [("ours", [vxm, "others", "call", "codex", "say hi"]),
            ("floor", [codex, "exec", "--json", "say hi"])]
    if i % 2:
        pair.reverse()
    for side, argv in pair:
        (ours if side == "ours" else floor).append(timed(argv, env))
o, f = statistics.median(ours) * 1000, statistics.median(floor) * 1000
goal = 1.3 * f + 50
print(f"others call: median {o:.1f} ms, the fake alone {f:.1f} ms, goal {goal:.1f} ms")
print(f"bench-row: others call codex, fake answering at once (goal 1.3x + 50 ms) | {o:.1f} ms | {goal:.1f} ms | {goal / o:.2f}x")

# 2. The setup check over 12 slow tools.
root, home, env = fresh("setup")
for name in ["git", "gh", "node", "npm", "python3", "rg", "jq", "claude", "codex", "agy", "gemini", "grok"]:
    script(os.path.join(root, "bin", name), "#!/bin/sh\nsleep 1\necho " + name + " 1.0.0\n")
env["PATH"] = os.path.join(root, "bin") + ":/bin"
runs = []
for _ in range(5):
    runs.append(timed([vxm, "others", "setup"], env))
s = statistics.median(runs) * 1000
print(f"setup check, 12 tools of 1 s each: median {s:.0f} ms (goal 1500 ms)")
print(f"bench-row: others setup, 12 tools taking 1 s (goal 1.5 s) | {s:.0f} ms | 1500 ms | {1500 / s:.2f}x")

# 3. Cached usage while a reading runs.
root, home, env = fresh("usage")
py = os.path.join(root, "bin", "python3")
script(py, "#!/bin/sh\necho '{\"cards\":[]}'\n")
env["PATH"] = os.path.join(root, "bin") + ":/bin"
subprocess.run([vxm, "others", "usage"], env=env, check=True, stdout=subprocess.DEVNULL)
script(py, "#!/bin/sh\nsleep 20\necho '{\"cards\":[]}'\n")
env["VEXMOOR_DESK_NO_KEEP"] = "1"
host = subprocess.Popen([vxm, "desk-host"], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
def send(m):
    host.stdin.write(json.dumps(m) + "\n")
    host.stdin.flush()
def until(kind):
    while True:
        line = host.stdout.readline()
        if not line:
            raise SystemExit("the desk host ended")
        try:
            m = json.loads(line)
        except ValueError:
            continue
        if m.get("t") == kind:
            return m
send({"t": "h.hello"})
until("h.state")
send({"t": "h.usage", "refresh": True})
times = []
for _ in range(30):
    t0 = time.monotonic()
    send({"t": "h.usage", "cached": True})
    until("h.usage")
    times.append(time.monotonic() - t0)
host.kill()
c = statistics.median(times) * 1000
print(f"cached h.usage during a reading: median {c:.1f} ms, worst {max(times) * 1000:.1f} ms (goal 50 ms)")
print(f"bench-row: cached h.usage during a refresh (goal 50 ms) | {c:.1f} ms | 50 ms | {50 / c:.2f}x")
PY
