#!/usr/bin/env bash
# Remote control in the app with the real `vxm` against the devservice: the service page's
# Turn on makes this computer the account's first device; a second device (its own process,
# folders and machine) asks to join and the app's question lets it in; a third comes in by the
# account's automatic approval and the strip's notice removes it again; while the second
# device drives a terminal here the title says so, and not once it has left the terminal
# running; leaving the group from the Sessions page and turning on again asks to join.
# Everything the app shows comes from the files the real `vxm` writes.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
person_env "$T/desk"
# The service page's Turn on is what starts the group here, so the app's own background join
# stays away; the connectors write no autostart entry and pop nothing up.
export VEXMOOR_DESK_NO_AUTO_REMOTE=1 VEXMOOR_REMOTE_NO_AUTOSTART=1 VEXMOOR_REMOTE_NO_POPUP=1
export VEXMOOR_DESK_ACCOUNT=dev@vexmoor.test VEXMOOR_DESK_AGENTS=0
export VXM_LOGIN_NO_READY=1 VXM_NO_GIT_SETUP=1 VXM_NO_BROWSER=1
ACC="$T/desk/accounts/dev@vexmoor.test"

# Every connector a `vxm remote on` started is detached: each is stopped by its own pid file
# (its environment names the scratch folder, but one that made itself non-dumpable hides it
# from a sweep by any account but root's).
pid_files() { PID_FILES=("$ACC"/remote/*/daemon.pid "$T"/dev-*/config/remote/*/daemon.pid); }
stop_connectors() {
  local f
  pid_files
  for f in "${PID_FILES[@]}"; do
    [ -f "$f" ] && ours "$(cat "$f")" "$f" && kill "$(cat "$f")" 2>/dev/null || true
  done
}
# connectors_left: the connectors of this test still running, one "PID FILE" a line.
connectors_left() {
  local f p
  pid_files
  for f in "${PID_FILES[@]}"; do
    [ -f "$f" ] || continue
    p=$(cat "$f")
    ours "$p" "$f" && echo "$p $f"
  done
  return 0
}
no_connector_left() { [ -z "$(connectors_left)" ]; }
trap 'stop_connectors; cleanup' EXIT

# vxm_on NAME ARGS...: `vxm` as another computer runs it, with its own home, config folder and
# machine id; NAME "here" is this computer, as the app runs it for the account.
vxm_on() {
  local name=$1
  shift
  if [ "$name" = here ]; then
    env VEXMOOR_URL="$URL" VEXMOOR_CREDENTIALS=folder "$BIN/vxm" --config-dir "$ACC" "$@"
    return
  fi
  mkdir -p "$T/dev-$name/home"
  env HOME="$T/dev-$name/home" XDG_CONFIG_HOME="$T/dev-$name/home/.config" XDG_DATA_HOME="$T/dev-$name/home/.local/share" \
    VXM_MACHINE_ID="machine-$name" VEXMOOR_URL="$URL" VEXMOOR_CREDENTIALS=folder "$BIN/vxm" --config-dir "$T/dev-$name/config" "$@"
}
# login_device NAME: a device-code sign-in to the devservice's account.
login_device() {
  local out="$T/login-$1"
  vxm_on "$1" login --device --json --no-remote >"$out.out" 2>"$out.err" &
  local pid=$!
  wait_for 30 "the sign-in code" grep -q user_code "$out.out"
  local code
  code=$(head -1 "$out.out" | "$PY" -c 'import sys,json; print(json.load(sys.stdin)["user_code"])')
  curl -sf -X POST "$URL/_dev/device/approve" -d "{\"user_code\":\"$code\"}" >/dev/null || fail "approve $code"
  wait "$pid" || fail "sign-in of $1: $(cat "$out.err")"
}
# This computer's vxm signs in where the app keeps the account, as the app's sign-in leaves it.
login_device here
login_device laptop
login_device own
# status_of NAME EXPR: a Python expression over `s`, that device's status output.
status_of() {
  vxm_on "$1" remote status --json | "$PY" -c "import sys,json; s=json.load(sys.stdin); sys.exit(0 if ($2) else 1)"
}
# devices_of NAME EXPR: a Python expression over `d`, the devices that device lists.
devices_of() {
  vxm_on "$1" remote devices --json | "$PY" -c "import sys,json; d=json.load(sys.stdin)['devices']; sys.exit(0 if ($2) else 1)"
}
field_of() { vxm_on "$1" remote status --json | "$PY" -c "import sys,json; print(json.load(sys.stdin).get('$2') or '')"; }

signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)

# The service page's row: off, then Turn on asked natively and answered by the real vxm.
host_is() { log_has "isinstance(x.get('host'),dict) and x['host'].get('t')=='$1' and ($2)"; }
queue '{"to":"page","do":"post","msg":{"t":"remote.state"}}'
wait_for 60 "the state, off" host_is h.remote.state "x['host']['state']=='off' and x['host']['member']==False"
queue '{"to":"page","do":"post","msg":{"t":"remote.set","on":true}}'
wait_for 30 "the turn-on question" dialog_up "^Turn on remote control for this computer\?$"
shot turn-on
press_in "^Turn on remote control for this computer\?$" Return
wait_for 60 "its answer" log_has "x.get('host')=={'t':'h.remote.done','op':'on','ok':True,'text':'Remote control is on.'}"
wait_for 60 "the state, on" host_is h.remote.state "x['host']['on']==True and x['host']['state']=='on' and x['host']['member']==True and x['host']['device']!=''"
status_of here "s['on'] and s['member'] and s['running']" || fail "status after Turn on: $(vxm_on here remote status --json)"
HERE_DEV=$(field_of here device)
HERE_NAME=$(field_of here name)
pass "Turn on: asked natively, answered ok by the real vxm; its status reads on and a member ($HERE_NAME)"

# A second computer asks to join: the app's question comes from the connector's pending.json.
vxm_on laptop remote on --kind linux --name Laptop --wait 200 \
  >"$T/laptop-on.out" 2>&1 &
LAPTOP_ON=$!
PIDS+=($LAPTOP_ON)
wait_for 60 "the laptop's request" status_of laptop "bool((s.get('join') or {}).get('fingerprint'))"
FP=$(vxm_on laptop remote status --json | "$PY" -c 'import sys,json; print(json.load(sys.stdin)["join"]["fingerprint"])')
wait_for 60 "the join question" dialog_up "^Approve a new device\?$"
a11y dump >/dev/null 2>&1 || true
a11y_wait 60 "“Laptop” (linux) wants to join your devices. It shows $FP on its screen."
shot join-question
press_in "^Approve a new device\?$" Return
wait "$LAPTOP_ON" || fail "the laptop's join: $(cat "$T/laptop-on.out")"
grep -q "Approved. This device is in your group." "$T/laptop-on.out" || fail "laptop: $(cat "$T/laptop-on.out")"
# This computer, which runs the app, asked its person: the laptop was not told nobody would be.
grep -q "None of them has a screen" "$T/laptop-on.out" && fail "laptop told no prompt pops up: $(cat "$T/laptop-on.out")"
status_of laptop "s['member'] and s['on']" || fail "the laptop is no member"
devices_of here "sorted(x['name'] for x in d if not x['this']) == ['Laptop']" || fail "devices here: $(vxm_on here remote devices --json)"
pass "a second computer asks to join: \"Approve a new device?\" shows its name and $FP; Return lets it in"

# The laptop drives a terminal here: the title says so while it is attached.
mkfifo "$T/laptop-keys"
exec 7<>"$T/laptop-keys"
# A real terminal for the laptop's side: script(1) gives it a pseudo terminal, its keys from a fifo.
# script(1) runs its command through $SHELL, which for an account that cannot log in is
# nologin: the command names its own shell.
{
  printf 'T=%q URL=%q BIN=%q\n' "$T" "$URL" "$BIN"
  declare -f vxm_on
  printf 'vxm_on laptop remote new id:%s -- sleep 600\n' "$HERE_DEV"
} >"$T/laptop-term.sh"
SHELL=/bin/sh script -qfec "bash $T/laptop-term.sh" /dev/null \
  <"$T/laptop-keys" >"$T/laptop-term.out" 2>&1 &
PIDS+=($!)
title_is() { xdotool getwindowname "$win" | grep -q "$1"; }
wait_for 60 "the driven title" title_is "^BEING DRIVEN by Laptop - "
shot driven
import -window root "$T/driven.png"
# Ctrl-] leaves the terminal running there: the connector still lists it, detached, and the
# title no longer claims anyone drives this computer.
printf '\035' >&7
wait_for 60 "the terminal left running" grep -q '"detached":true' "$ACC"/remote/*/active.json
wait_for 30 "the title back" bash -c "! xdotool getwindowname $win | grep -q 'BEING DRIVEN'"
exec 7>&-
pass "the laptop attached to a terminal here: the title begins BEING DRIVEN by Laptop - ; left running, it does not"

# A computer the account's automatic approval covers comes in by itself: the strip's notice.
curl -sf -X POST "$URL/_dev/remote/join" -d '{"auto_new":true}' >/dev/null || fail "auto_new"
vxm_on own remote on --kind linux --name Workstation --no-wait \
  >"$T/own-on.out" 2>&1 || fail "own: $(cat "$T/own-on.out")"
wait_for 60 "the added notice" grep -q '"key":"rc-added"' "$T/ask.log"
a11y_wait 60 "Added Workstation"
shot added
a11y press Remove || fail "no Remove: $(a11y dump)"
wait_for 60 "the workstation removed" devices_of here "all(x['name'] != 'Workstation' for x in d)"
wait_for 30 "the notice gone" bash -c "! \"$PY\" -W ignore \"$HERE/atspi.py\" has 'Added Workstation'"
# The one that was asked about and approved by the person got no such notice.
"$PY" - "$T/ask.log" <<'PY' || fail "ask log: $(cat "$T/ask.log")"
import sys, json
a = [json.loads(l) for l in open(sys.argv[1])]
heads = [x.get("head") for x in a if x.get("t") == "ask" and x.get("key") == "rc-added"]
assert heads and all(h == "Added Workstation" for h in heads), heads
PY
pass "a computer approved by the account's rule: the strip says Added Workstation; Remove takes it out of the group"

# The Sessions page over the real outputs: the laptop among the devices, the terminal it left
# running here among the sessions, no "Lift here" on a session of this computer, and no
# banner of anyone driving it.
queue '{"to":"page","do":"post","msg":{"t":"sessions.share"}}'
a11y_wait 150 "Laptop - linux $FP"
a11y_wait 60 "sleep - $HERE_NAME - pty running"
shot sessions
a11y press "Lift here" && fail "Lift here on this computer's own session"
a11y has "Being driven by" && fail "the page says a terminal left running drives this computer"
pass "Sessions: the real devices and sessions lists show the laptop and the terminal it left running here, and nobody driving"

# This computer leaves the group from the page, then asks to join again from the service page
# (the account's automatic approval off again): the laptop is the one to approve it.
curl -sf -X POST "$URL/_dev/remote/join" -d '{"auto_new":false}' >/dev/null || fail "auto_new off"
a11y press "Remove this device from the group" || fail "no Remove this device"
a11y_wait 30 "Remove it and delete its keys?"
a11y press "Remove it and delete its keys?" || fail "no second Remove"
wait_for 60 "this computer out of the group" status_of here "not s['member']"
a11y press Close || fail "no Close"
wait_for 60 "the service page back" bash -c "! \"$PY\" -W ignore \"$HERE/atspi.py\" has 'Remove it and delete its keys?'"
queue '{"to":"page","do":"post","msg":{"t":"remote.set","on":true}}'
wait_for 30 "the turn-on question again" dialog_up "^Turn on remote control for this computer\?$"
press_in "^Turn on remote control for this computer\?$" Return
wait_for 60 "the ask to join" log_has "x.get('host')=={'t':'h.remote.done','op':'on','ok':True,'text':'Asked to join your devices. Approve it on your phone or another computer of yours: the request waits while this app runs.'}"
# (vxm keeps "join.json" only while a run asks: here, without the app's background join, for
# the 5 s of that `--no-wait` run, so the strip's banner may come and go between two ticks.)
vxm_on laptop remote pending --json | "$PY" -c 'import sys,json; sys.exit(0 if json.load(sys.stdin)["pending"] else 1)' ||
  fail "the laptop sees no request: $(vxm_on laptop remote pending --json)"
pass "left the group from the page; Turn on asks to join, and the laptop has the request to approve"

# The clean-up a failure runs too: it ends every connector of this test, as any account.
stop_connectors
wait_for 30 "the connectors' end" no_connector_left
pass "the clean-up ends every connector this test started"
