#!/usr/bin/env bash
# The real terminal panes live and end with their app: a pane placed at once after it opens
# still runs seconds later; SIGTERM to the app saves the window's placement as a close does
# and leaves no pane behind; an app that is killed outright takes its panes with it too.
source "$(dirname "$0")/common.sh"
[ -x "$BIN/vexmoor" ] || fail "vexmoor is not built"
start_x
start_service
app_env "$T/desk"
# The placement is saved only without a test frame.
unset VEXMOOR_DESK_FRAME
panes() { pgrep -f "$BIN/vexmoor --embed" || true; }
no_panes() { [ -z "$(panes)" ]; }

# How many times a chat page signed in has started its driver.
chat_pages() {
  curl -sf "$URL/_dev/test/log" |
    "$PY" -c "import sys,json; print(sum(1 for x in json.load(sys.stdin)['entries'] if x.get('ev')=='driver' and x.get('drive')=='/app/'))"
}
pages_at_least() { [ "$(chat_pages)" -ge "$1" ]; }

open_app() {
  signed_in_start
  start_app "$T/metrics.txt"
  wait_for 60 "the chat page signed in" pages_at_least "$1"
}

# One app, one pane placed right after its start.
open_pane() {
  local tid=$1
  queue '{"to":"page","do":"posts","msgs":[{"t":"term.open","kind":"wsl","tid":'"$tid"',"folder":"work"},{"t":"term.place","tid":'"$tid"',"x":10,"y":10,"w":640,"h":360}]}'
  wait_for 30 "the pane's process" pgrep -f "$BIN/vexmoor --embed [0-9]+ $tid wsl"
}

mkdir -p "$T/home/Vexmoor/work"
open_app 1
open_pane 5
pane=""
find_pane() { pane=$(xdotool search --name 'work:.* vexmoor$' | head -1); [ -n "$pane" ]; }
wait_for 60 "the pane's window" find_pane
wait_for 30 "the pane shown" bash -c "xwininfo -id $pane | grep -q 'Map State: IsViewable'"
# Five seconds on, the pane still runs and still shows at its place.
end=$((SECONDS + 5))
while [ $SECONDS -lt $end ]; do
  pgrep -f "$BIN/vexmoor --embed [0-9]+ 5 wsl" >/dev/null || fail "the pane placed at once ended: $(tail -3 "$T/app.err")"
  sleep 0.2
done
xwininfo -id "$pane" | grep -q 'Width: 640' || fail "the pane's size: $(xwininfo -id "$pane" | grep -E 'Width|Height')"
shot paneend-placed
pass "a pane placed right after it opens still runs 5 s later"

shells=$(pgrep -P "$(pgrep -f "$BIN/vexmoor --embed [0-9]+ 5 wsl" | head -1)" | tr '\n' ' ')
rm -f "$T/desk/window.txt"
kill -TERM "$APP"
wait_for 5 "no pane left after SIGTERM" no_panes
for s in $shells; do kill -0 "$s" 2>/dev/null && fail "the pane's shell $s outlived the app"; done
wait_for 10 "the app to end" bash -c "! kill -0 $APP"
[ -s "$T/desk/window.txt" ] || fail "SIGTERM saved no window.txt"
pass "SIGTERM ends the app's panes and their shells and saves the placement"

# An app that dies without a word (SIGKILL) leaves no pane either.
open_app 2
open_pane 6
wait_for 60 "the second pane's window" bash -c "xdotool search --name 'work:.* vexmoor$' | grep -q ."
kill -KILL "$APP"
wait_for 5 "no pane left after SIGKILL" no_panes
pass "a killed app takes its panes with it"
