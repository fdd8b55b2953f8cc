#!/usr/bin/env bash
# Embedded terminal panes with a fake pane (tests/tools/fake_pane.c, copied as `vexmoor`
# beside a copy of the app): the command line and environment a pane starts with, the look
# once it is embedded, its place in the content area, closing it, an exit of its own, and
# the 16 slots.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
mkdir -p "$T/app"
cp "$BIN/vexmoor-app" "$T/app/vexmoor-app"
cp "$BIN/fake_pane" "$T/app/vexmoor"
export FAKE_PANE_LOG="$T/panes.log"
: >"$FAKE_PANE_LOG"
signed_in_start
VEXMOOR_DESK_METRICS="$T/metrics.txt" "$T/app/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err" &
APP=$!
PIDS+=($APP)
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

pane() { "$PY" - "$FAKE_PANE_LOG" "$1" <<'PY'
import sys, json
e = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}

queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"wsl","tid":3}}'
wait_for 30 "the pane of tid 3" pane "[x for x in e if x.get('argv',[None])[0]=='--embed' and x['argv'][2:]==['3','wsl']]"
xid=$("$PY" -c "
import json,sys
for l in open('$FAKE_PANE_LOG'):
    x=json.loads(l)
    if x.get('argv',[''])[2:]==['3','wsl']: print(x['argv'][1]); break")
xwininfo -id "$xid" >/dev/null || fail "the pane's parent $xid is no live window"
pane "[x for x in e if x.get('argv') and x['tid']==3 and x['VEXMOOR_EMBED_DARK']=='0' and x['VEXMOOR_EMBED_DIR']=='']" ||
  fail "the pane's environment: $(head -1 "$FAKE_PANE_LOG")"
wait_for 30 "the look once embedded" pane "[x for x in e if x['tid']==3 and x.get('look')==0]"
pass "term.open starts --embed XID 3 wsl, XID a live window, look 0 once embedded"

queue '{"to":"page","do":"post","msg":{"t":"term.place","tid":3,"x":10,"y":10,"w":400,"h":300}}'
wait_for 30 "the pane at its size" bash -c "xwininfo -id $xid | grep -q 'Map State: IsViewable' && xwininfo -id $xid | grep -q 'Width: 400' && xwininfo -id $xid | grep -q 'Height: 300'"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
abs() { xwininfo -id "$1" | sed -n "s/.*Absolute upper-left $2: *//p"; }
x1=$(( $(abs "$xid" X) - $(abs "$win" X) ))
y1=$(( $(abs "$xid" Y) - $(abs "$win" Y) ))
[ "$x1" = 10 ] || fail "the pane's left edge is at $x1"
[ "$y1" -ge 40 ] || fail "the pane's top is at $y1, above the strip"
queue '{"to":"page","do":"post","msg":{"t":"term.place","tid":3,"x":30,"y":50,"w":400,"h":300}}'
wait_for 30 "the pane moved" bash -c "[ \$(( \$(xwininfo -id $xid | sed -n 's/.*Absolute upper-left X: *//p') - $(abs "$win" X) )) = 30 ]"
y2=$(( $(abs "$xid" Y) - $(abs "$win" Y) ))
[ $((y2 - y1)) = 40 ] || fail "the pane moved from $y1 to $y2"
shot pane
pass "term.place maps it 400x300 at its place in the content area"

queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":4}}'
wait_for 30 "the pane of tid 4" pane "[x for x in e if x.get('argv',[''])[2:]==['4','vxm']]"
queue '{"to":"page","do":"post","msg":{"t":"term.close","tid":3}}'
wait_for 30 "the pane of tid 3 closed" pane "[x for x in e if x['tid']==3 and x.get('closed')]"
pid4=$(pgrep -f "$T/app/vexmoor --embed [0-9]+ 4 vxm")
[ -n "$pid4" ] || fail "no process for tid 4"
kill -9 "$pid4"
wait_for 30 "term.exit of tid 4" log_has "x.get('host')=={'t':'term.exit','tid':4}"
# A later post answered: whatever the app had to say about tid 3 it has said.
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":64}}'
wait_for 30 "a later answer" log_has "x.get('host',{}).get('id')==64"
log_has "x.get('host',{}).get('t')=='term.exit' and x['host'].get('tid')==3" && fail "a closed pane reported its exit"
pass "term.close ends a pane without term.exit; a pane that dies reports term.exit"

no_panes() { ! pgrep -f "$T/app/vexmoor --embed" >/dev/null; }
wait_for 20 "no panes left" no_panes
: >"$FAKE_PANE_LOG"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm"}}'
for i in $(seq 1 17); do queue "{\"to\":\"page\",\"do\":\"post\",\"msg\":{\"t\":\"term.open\",\"kind\":\"vxm\",\"tid\":$i}}"; done
wait_for 60 "16 panes" pane "len([x for x in e if x.get('argv')])>=16"
# A later post answered: every open before it has been handled, and a pane the app started
# for one has been through exec (the app waits for that). Each such pane logs its start.
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":65}}'
wait_for 30 "a later answer" log_has "x.get('host',{}).get('id')==65"
started=$(pgrep -fc "$T/app/vexmoor --embed" || true)
wait_for 30 "each started pane's record" pane "len([x for x in e if x.get('argv')])>=$started"
n=$(grep -c '"argv"' "$FAKE_PANE_LOG")
[ "$n" = 16 ] || fail "$n panes started for 17 opens and one without tid"
pane "not [x for x in e if x.get('argv') and x['tid'] in (0, 17)]" || fail "tid 0 or 17 started"
pass "term.open for tids 1 to 17 starts exactly 16; one without tid starts none"
