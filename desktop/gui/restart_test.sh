#!/usr/bin/env bash
# Help "Restart helper..." as a person uses it: F10 opens the main menu in the window, the
# Help menu's "Restart helper..." asks first (even when nothing ends), Escape keeps the helper,
# and "Restart helper" replaces it with a new one while the keeper keeps its tab. Then the
# helper hears of a signed-in terminal pane's process (a fake pane, tests/tools/fake_pane.c,
# copied as `vexmoor` beside a copy of the app) and of its end; and a helper line written
# right behind a question is handled while the question waits.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
fake_host_env '[{}]'
printf '{"shim": {}, "tabs": [{"tab": 1, "title": "Claude Code", "provider": "claude", "live": true}]}' \
  >"$T/fake/mode.json"
helpers() {
  "$PY" -c "import json; print(' '.join(str(json.loads(l)['pid']) for l in open('$T/fake/log.jsonl') if 'argv' in json.loads(l)))"
}
ASK="^Restart Vexmoor's helper\?$"
# Help > Restart helper...: the main window takes the keys (a dialog before may have kept
# them), F10 opens the menu, "h" its Help menu and "h" again Restart helper.
menu_restart() {
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  wait_for 10 "the main window focused" bash -c "[ \"\$(xdotool getwindowfocus)\" = $win ]"
  xdotool key F10
  wait_for 20 "the main menu" menu_open
  shot "$1-menu"
  xdotool key h
  wait_for 20 "the Help menu" menus_open 2
  shot "$1-help"
  xdotool key h
  wait_for 30 "the restart question" xdotool search --onlyvisible --name "$ASK"
  settled
  import -window root "$T/$1.png"
  shot "$1"
}
answer() {
  local id
  id=$(xdotool search --onlyvisible --name "$ASK" | head -1)
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  xdotool key "$1"
  wait_for 20 "the question closed" bash -c "! xdotool search --onlyvisible --name \"$ASK\""
}
mkdir -p "$T/app"
cp "$BIN/vexmoor-app" "$T/app/vexmoor-app"
cp "$BIN/fake_pane" "$T/app/vexmoor"
export FAKE_PANE_LOG="$T/panes.log"
signed_in_start
VEXMOOR_DESK_METRICS="$T/metrics.txt" "$T/app/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err" &
APP=$!
PIDS+=($APP)
wait_for 60 "the helper's hello at start" fake_has "x.get('line')=='{\"t\":\"h.hello\"}'"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
old=$(helpers)
wait_for 30 "the main window" bash -c "xdotool search --onlyvisible --name Vexmoor >/dev/null"
win=$(xdotool search --onlyvisible --name Vexmoor | head -1)

menu_restart restart-ask
answer Escape
# A question the old helper asks after the answer: once the app has put it on the screen, it
# has handled the Escape before it, and a restart it made would have ended that helper's input.
printf '%s\n' '{"t":"native.confirm","rid":30,"title":"After Escape?","text":"A question."}' >"$T/fake/after.new"
mv "$T/fake/after.new" "$T/fake/send-$old"
wait_for 30 "the old helper's question" xdotool search --onlyvisible --name '^After Escape\?$'
[ "$(helpers)" = "$old" ] || fail "Escape restarted the helper: $(helpers) after $old"
! fake_has "x.get('eof') and x['pid']==$old" || fail "Escape ended the helper's input"
id=$(xdotool search --onlyvisible --name '^After Escape\?$' | head -1)
xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
xdotool key Escape
wait_for 30 "the old helper's answer" fake_has "x.get('line')=='{\"t\":\"native.confirmed\",\"rid\":30,\"ok\":false}' and x['pid']==$old"
pass "Help > Restart helper... asks even when nothing ends; Escape keeps the helper"

menu_restart restart-ask2
answer Return
wait_for 30 "the old helper's end of input" fake_has "x.get('eof') and x['pid']==$old"
wait_for 30 "a new helper" fake_has "x.get('argv') and x['pid']!=$old"
new=$(helpers | awk '{print $NF}')
wait_for 30 "the new helper's hello" fake_has "x.get('line')=='{\"t\":\"h.hello\"}' "
wait_for 30 "the restart recorded" has "$T/desk/helper-restart.json" "Restarted"
pass "Restart helper in the question replaces the helper (old $old, new $new)"
# Signed in to an account (the service's loopback sign-in), a pane gets a configuration folder
# of its own; the helper hears its process id, then 0 once it died.
queue '{"to":"page","do":"post","msg":{"t":"signin"}}'
wait_for 30 "the browser's sign-in URL" has "$T/browser.txt" "/signin/app?"
curl -sfL "$(cat "$T/browser.txt")" >/dev/null || fail "the loopback sign-in"
wait_for 45 "the current account" has "$T/desk/current-account.txt" dev@vexmoor.test
wait_for 30 "the account told to the helper" fake_has "x.get('line')=='{\"t\":\"h.account\",\"account\":\"dev@vexmoor.test\"}'"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":6}}'
wait_for 30 "the pane's process" pgrep -f "$T/app/vexmoor --embed [0-9]+ 6 vxm"
pane=$(pgrep -f "$T/app/vexmoor --embed [0-9]+ 6 vxm")
wait_for 30 "h.kid with the pane's pid" fake_has "x.get('line')=='{\"t\":\"h.kid\",\"name\":\"pane6\",\"pid\":$pane}' "
kill -9 "$pane"
wait_for 30 "term.exit of tid 6" log_has "x.get('host')=={'t':'term.exit','tid':6}"
wait_for 30 "h.kid with pid 0" fake_has "x.get('line')=='{\"t\":\"h.kid\",\"name\":\"pane6\",\"pid\":0}'"
pass "a signed-in pane's process reaches the helper as h.kid pane6 $pane, its death as pid 0"
# A question stays on the screen in its own loop; the line written right behind it in the
# same burst still reaches the page meanwhile, and Escape answers the question.
printf '%s\n%s\n' '{"t":"native.confirm","rid":31,"title":"Keep going?","text":"A question."}' \
  '{"t":"h.hx.out","behind":"the question"}' >"$T/fake/send"
wait_for 30 "the question" xdotool search --onlyvisible --name '^Keep going\?$'
wait_for 30 "the line behind it on the page" log_has "isinstance(x.get('host'),dict) and x['host'].get('behind')=='the question'"
id=$(xdotool search --onlyvisible --name '^Keep going\?$' | head -1)
xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
xdotool key Escape
wait_for 30 "the answer" fake_has "x.get('line')=='{\"t\":\"native.confirmed\",\"rid\":31,\"ok\":false}'"
pass "a line right behind a question is handled while the question is open"
no_toolkit_warnings || fail "toolkit warnings"
