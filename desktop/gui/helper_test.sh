#!/usr/bin/env bash
# The helper at the app's start and its restart over an older keeper: kept tabs start it at
# once; `vxm desk helper restart` asks the person when sessions would end (Escape declines,
# Return replaces the old keeper); a replaced helper's late lines never reach the page; a
# `vxm` that is not there is an alert.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
fake_host_env '[{}]'
cat >"$T/fake/mode.json" <<'EOF'
{"shim": {"keeper_old": true, "keeper_pid": 945, "live": 2},
 "tabs": [{"tab": 1, "title": "Claude Code", "provider": "claude", "live": true},
          {"tab": 2, "title": "Codex", "provider": "codex", "live": true}]}
EOF
signed_in_start
start_app "$T/metrics.txt"
# Tabs the keeper may bring back: the helper starts with the app, before any page asks.
wait_for 60 "the helper's hello at start" fake_has "x.get('line')=='{\"t\":\"h.hello\"}'"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
pass "a tabs.json of 3 bytes starts the helper with the app"

export VEXMOOR_DESK_DIR="$T/desk"
wait_for 30 "the old keeper in the status" bash -c "'$BIN/vxm' desk helper status --json | grep -q '\"keeper_old\": *true'"
"$BIN/vxm" desk helper restart >"$T/r1.out" 2>&1 &
R1=$!
PIDS+=($R1)
wait_for 30 "the restart question" xdotool search --onlyvisible --name "^Restart Vexmoor's helper\?$"
settled
import -window root "$T/restart-ask.png"
shot helper-restart-ask
press_in "^Restart Vexmoor's helper\?$" Escape
code=0
wait "$R1" || code=$?
[ "$code" = 2 ] || fail "declined restart exit $code: $(cat "$T/r1.out")"
grep -qi declined "$T/r1.out" || fail "declined restart said: $(cat "$T/r1.out")"
! fake_has "x.get('line')=='{\"t\":\"k.replace\"}'" || fail "k.replace after No"
pass "over an old keeper with two live sessions the restart asks; Escape exits 2, declined"

"$BIN/vxm" desk helper restart >"$T/r2.out" 2>&1 &
R2=$!
PIDS+=($R2)
wait_for 30 "the second restart question" xdotool search --onlyvisible --name "^Restart Vexmoor's helper\?$"
press_in "^Restart Vexmoor's helper\?$" Return
wait_for 30 "the old keeper replaced" fake_has "x.get('line')=='{\"t\":\"k.replace\"}'"
wait "$R2" || true
pass "Return on the question sends k.replace"

# A replaced helper's late lines never reach the page, even before the new one speaks.
old=$("$PY" -c "import json; print([json.loads(l)['pid'] for l in open('$T/fake/log.jsonl') if 'argv' in json.loads(l)][-1])")
printf '{"shim": {}, "linger": true, "tabs": [{"tab": 1, "title": "Claude Code", "live": true}]}' >"$T/fake/mode.json"
queue '{"to":"page","do":"post","msg":{"t":"xd.restart"}}'
wait_for 30 "the old helper's end of input" fake_has "x.get('eof') and x['pid']==$old"
wait_for 30 "a new helper" fake_has "x.get('argv') and x['pid']!=$old"
wait_for 30 "the new helper ready" log_has "isinstance(x.get('host'),dict) and x['host'].get('t')=='h.xd.ready'"
new=$("$PY" -c "import json; print([json.loads(l)['pid'] for l in open('$T/fake/log.jsonl') if 'argv' in json.loads(l)][-1])")
# The old helper writes on after its input ended; its line is dropped, the new one's is not.
printf '{"t":"h.hx.out","late":"old"}\n' >"$T/fake/send-$old"
wait_for 30 "the old helper's late line written" fake_has "x.get('sent') and x['pid']==$old"
printf '{"t":"h.hx.out","late":"new"}\n' >"$T/fake/send-$new"
wait_for 30 "the new helper's line on the page" log_has "isinstance(x.get('host'),dict) and x['host'].get('late')=='new'"
! log_has "isinstance(x.get('host'),dict) and x['host'].get('late')=='old'" || fail "the old helper's line reached the page"
pass "after xd.restart the page hears h.xd.ready; the replaced helper's late line never reaches it"

# A `vxm` that is not there: the alert says the helper could not start.
kill "$APP"
wait "$APP" 2>/dev/null || true
export VEXMOOR_VXM_CLI="$T/no-such-vxm" VEXMOOR_DESK_TEST_DIALOGS="$T/dialogs.txt"
: >"$T/dialogs.txt"
start_app "$T/metrics2.txt"
wait_for 60 "the alert" grep -q "^alert	Agents	Could not start vxm desk-host.	" "$T/dialogs.txt.log"
pass "VEXMOOR_VXM_CLI naming a missing file: the Agents alert says it could not start"
no_toolkit_warnings || fail "toolkit warnings"
