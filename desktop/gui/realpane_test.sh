#!/usr/bin/env bash
# The whole road with the real terminal: "term.open" starts `vexmoor --embed` beside the app,
# the pane shows its shell at its place in the content area, keys typed into it reach the
# shell, and "term.close" ends it.
source "$(dirname "$0")/common.sh"
[ -x "$BIN/vexmoor" ] || fail "vexmoor is not built"
start_x
start_service
app_env "$T/desk"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
queue '{"to":"page","do":"post","msg":{"t":"term.place","tid":5,"x":10,"y":10,"w":640,"h":360}}'
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"wsl","tid":5,"folder":"work"}}'
pane_pid() { pgrep -f "$BIN/vexmoor --embed [0-9]+ 5 wsl"; }
wait_for 30 "the pane's process" pane_pid
pane=""
find_pane() { pane=$(xdotool search --name 'work:.* vexmoor$' | head -1); [ -n "$pane" ]; }
wait_for 60 "the pane's window" find_pane
wait_for 30 "the pane shown" bash -c "xwininfo -id $pane | grep -q 'Map State: IsViewable'"
xwininfo -id "$pane" | grep -q 'Width: 640' || fail "the pane's size: $(xwininfo -id "$pane" | grep -E 'Width|Height')"
pass "term.open starts the real pane and shows it at its place"

settled
shot realpane
xdotool windowfocus --sync "$win" 2>/dev/null || true
queue '{"to":"page","do":"post","msg":{"t":"term.focus","tid":5}}'
# A later post answered: the app has handled the focus before it, and passes on the keys it
# gets from here on to the pane.
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":66}}'
wait_for 30 "the answer after the focus" log_has "x.get('host',{}).get('id')==66"
xdotool type --delay 30 'echo typed > typed.txt'
xdotool key Return
wait_for 30 "the typed command" test -f "$T/home/Vexmoor/work/typed.txt"
pass "keys typed into the pane reach its shell"

queue '{"to":"page","do":"post","msg":{"t":"term.close","tid":5}}'
no_pane() { ! pane_pid >/dev/null; }
wait_for 30 "the pane to end" no_pane
pass "term.close ends the real pane"
