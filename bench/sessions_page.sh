#!/usr/bin/env bash
# The Sessions page held open for 60 s in the real app: what it costs the app's process tree
# (the app, its web processes and the `vxm remote` runs it waits for) over the same 60 s with
# the chat page alone, with the real `vxm` for a member of a one-device group on the
# devservice (goal: under 5% of a core added); then with a `vxm` whose status never answers,
# the most status runs alive at once (goal: one).
# usage: sessions_page.sh BUILD_BIN_DIR (under dbus-run-session)
set -uo pipefail
source "$(dirname "$0")/../desktop/gui/common.sh"
[ -x "$BIN/vexmoor-app" ] || { echo "sessions page: not built"; exit 0; }
BIN=$(cd "$BIN" && pwd)  # the app's `vxm` runs start elsewhere
start_x
start_service
app_env "$T/desk"
export VEXMOOR_DESK_ACCOUNT=dev@vexmoor.test VEXMOOR_DESK_AGENTS=0 VEXMOOR_DESK_NO_AUTO_REMOTE=1
export VEXMOOR_REMOTE_NO_AUTOSTART=1 VEXMOOR_REMOTE_NO_POPUP=1 VXM_LOGIN_NO_READY=1 VXM_NO_GIT_SETUP=1
ACC="$T/desk/accounts/dev@vexmoor.test"
here_vxm() { env VEXMOOR_URL="$URL" VEXMOOR_CREDENTIALS=folder "$BIN/vxm" --config-dir "$ACC" "$@"; }
stop_connector() { local f; for f in "$ACC"/remote/*/daemon.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done; true; }
trap 'stop_connector; cleanup' EXIT

# The account signed in for vxm where the app keeps it, and this computer the group's first device.
here_vxm login --device --json --no-remote >"$T/login.out" 2>"$T/login.err" &
lp=$!
wait_for 30 "the sign-in code" grep -q user_code "$T/login.out"
code=$("$PY" -c 'import sys,json; print(json.load(open(sys.argv[1]))["user_code"])' "$T/login.out")
curl -sf -X POST "$URL/_dev/device/approve" -d "{\"user_code\":\"$code\"}" >/dev/null
wait "$lp" || fail "sign-in: $(cat "$T/login.err")"
here_vxm remote on --kind linux --no-wait >"$T/on.out" 2>&1 || fail "remote on: $(cat "$T/on.out")"

# cpu_of PID: CPU seconds of the process tree so far: each live process's own time, plus the
# children the app itself waited for (its `vxm` runs).
cpu_of() {
  "$PY" - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
hz = os.sysconf("SC_CLK_TCK")
stat, kids = {}, {}
for p in os.listdir("/proc"):
    if not p.isdigit():
        continue
    try:
        f = open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    stat[int(p)] = f
    kids.setdefault(int(f[1]), []).append(int(p))
own = web = 0.0
todo = [root]
while todo:
    p = todo.pop()
    if p not in stat:
        continue
    f = stat[p]
    t = (int(f[11]) + int(f[12])) / hz
    if p == root:
        own = t
        runs = (int(f[13]) + int(f[14])) / hz
    else:
        web += t
    todo += kids.get(p, [])
print(f"{own:.2f} {web:.2f} {runs:.2f}")
PY
}
# window SECS: the tree's CPU over SECS seconds, "APP WEB RUNS" in seconds.
window() {
  local a b
  a=$(cpu_of "$APP")
  sleep "$1"
  b=$(cpu_of "$APP")
  "$PY" -c 'import sys; a=[float(x) for x in sys.argv[1].split()]; b=[float(x) for x in sys.argv[2].split()]; print(" ".join(f"{y-x:.2f}" for x, y in zip(a, b)))' "$a" "$b"
}
# The app runs `vxm` through a wrapper that notes each run's verb: the page is up once its
# first devices list has run, and the counts go with the figures.
mkdir -p "$T/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$4" >>"%s/runs.log"\nexec "%s" "$@"\n' "$T" "$BIN/vxm" >"$T/bin/vxm-noted"
chmod 755 "$T/bin/vxm-noted"
export VEXMOOR_VXM="$T/bin/vxm-noted"
open_page() {
  queue '{"to":"page","do":"post","msg":{"t":"sessions.share"}}'
  wait_for 60 "the Sessions page" grep -qx devices "$T/runs.log"
}
count() { grep -cx "$1" "$T/runs.log" 2>/dev/null || true; }

signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
sleep 10  # the start-up's own work settles before the first window
read -r b_app b_web b_runs < <(window 60)
open_page
s0=$(count status)
read -r p_app p_web p_runs < <(window 60)
echo "in the 60 s the page was open: $(($(count status) - s0)) status runs; in all $(count devices) devices, $(count sessions) sessions, $(count log) log runs"
"$PY" - "$b_app" "$b_web" "$b_runs" "$p_app" "$p_web" "$p_runs" <<'PY'
import sys
b = [float(x) for x in sys.argv[1:4]]
p = [float(x) for x in sys.argv[4:7]]
pct = lambda s: 100 * s / 60
added = sum(p) - sum(b)
print(f"60 s with the chat page: app {b[0]:.2f} s, web processes {b[1]:.2f} s, vxm runs {b[2]:.2f} s of CPU")
print(f"60 s with the Sessions page: app {p[0]:.2f} s, web processes {p[1]:.2f} s, vxm runs {p[2]:.2f} s of CPU")
print(f"bench-row: Sessions page open 60 s with the real vxm status every 2 s, CPU added to the app (goal under 5% of a core) | {pct(p[0] - b[0]):.1f}% app, {pct(added):.1f}% with its web processes and vxm runs | 5% | -")
PY
kill "$APP" 2>/dev/null
wait "$APP" 2>/dev/null

# A vxm whose status never answers: the page's polls wait for the run already going.
mkdir -p "$T/bin"
cat >"$T/bin/vxm" <<SH
#!/bin/bash
case "\$4 \$5" in
  "status --json") sleep 600; exit 1 ;;
esac
exec "$BIN/vxm" "\$@"
SH
chmod 755 "$T/bin/vxm"
export VEXMOOR_VXM="$T/bin/vxm" VEXMOOR_DESK_NO_DEVICE_WATCH=1
signed_in_start
start_app "$T/metrics2.txt"
signed_in_twice() {
  curl -sf "$URL/_dev/test/log" | "$PY" -c "import sys,json; e=json.load(sys.stdin)['entries']; sys.exit(0 if sum(x.get('ev')=='driver' and x.get('drive')=='/app/' for x in e) >= 2 else 1)"
}
wait_for 60 "the chat page signed in again" signed_in_twice
queue '{"to":"page","do":"post","msg":{"t":"sessions.share"}}'
most=0
for _ in $(seq 1 120); do
  n=$(pgrep -fc "^/bin/bash $T/bin/vxm --config-dir .* remote status --json" || true)
  [ "$n" -gt "$most" ] && most=$n
  sleep 0.5
done
echo "a status that never answers, the Sessions page open 60 s: at most $most status runs at once"
echo "bench-row: Sessions page open 60 s with a vxm whose status hangs, status runs alive at once (goal 1) | $most | 1 | -"
