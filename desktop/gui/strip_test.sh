#!/usr/bin/env bash
# The tab strip as a person uses it: the strip page across the top, a terminal tab from the
# keys and its page, closing it, and the RED UVE tab that the settings file brings back.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
export VEXMOOR_DESK_STRIP_LOG="$T/strip.log"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='load' and x.get('page')=='/app/'"
wait_for 30 "a strip state" strip_has "s['signedIn'] and [t['kind'] for t in s['tabs']]==['chat']"
strip_has "s['active']==1 and s['tabs'][0]['title']=='Conversations'" || fail "first state: $(tail -1 "$T/strip.log")"
pass "the strip shows the chat"

win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key ctrl+alt+t
wait_for 30 "the terminal tab" strip_has "[t for t in s['tabs'] if t['id']==s['active'] and t['kind']=='term' and t['title']=='Chat computer 1']"
wait_for 45 "the terminal tab's page" log_has "x.get('ev')=='driver' and x.get('console')=='desk-2' and x.get('panes') is False"
log_has "x.get('ev')=='load' and x.get('page')=='/app/' and x.get('desk',{}).get('panes') is False" ||
  fail "the terminal tab's page should say it cannot show panes"
settled
shot strip-term
pass "ctrl+alt+t opens a terminal tab of the chat computer"

# The page's own script leaving for a service page outside the app: the load is the browser's,
# and the tab stays on its page.
rm -f "$T/browser.txt"
queue "{\"to\":\"term\",\"do\":\"nav\",\"url\":\"$URL/pricing\"}"
wait_for 30 "the scripted load in the browser" has "$T/browser.txt" "$URL/pricing"
[ "$(cat "$T/browser.txt")" = "$URL/pricing" ] || fail "browser file: $(cat "$T/browser.txt")"
queue '{"to":"term","do":"stay"}'
wait_for 30 "the terminal tab's next step" log_has "x.get('did')=='stay'"
log_has "x.get('did')=='stay' and x.get('drive','').startswith('/app/')" ||
  fail "the terminal tab left its page: $(curl -s "$URL/_dev/test/log" | tail -c 600)"
pass "a terminal tab's scripted load outside the app goes to the browser"

xdotool key ctrl+w
wait_for 30 "only the chat" strip_has "s['active']==1 and [t['kind'] for t in s['tabs']]==['chat']"
pass "ctrl+w closes it and the chat comes back"

xdotool key ctrl+t
wait_for 30 "the new-tab tab" strip_has "[t for t in s['tabs'] if t['id']==s['active'] and t['kind']=='new']"
xdotool key ctrl+1
wait_for 30 "ctrl+1 selects the chat" strip_has "s['active']==1 and len(s['tabs'])==2"
xdotool key ctrl+Tab
wait_for 30 "ctrl+tab moves on" strip_has "s['active']!=1"
pass "ctrl+t, ctrl+1 and ctrl+tab"

# Dragging over a tab selects it and none of its text.
printf 'before' | xclip -selection primary
wait_for 20 "the primary selection" bash -c "[ \"\$(xclip -o -selection primary)\" = before ]"
xdotool mousemove --window "$win" 24 19 mousedown 1 mousemove --window "$win" 60 20 mousemove --window "$win" 100 20 mouseup 1
wait_for 30 "the dragged tab selected" strip_has "s['active']==1"
xdotool mousemove --window "$win" 30 19 mousedown 1 mousemove --window "$win" 70 20 mousemove --window "$win" 110 20 mouseup 1
# On a busy machine the second drag's press may reach the strip after the key, and select the
# first tab again: the key is pressed again until the strip has moved on.
moved=
for _ in 1 2 3 4 5 6; do
  xdotool key ctrl+Tab
  end=$((SECONDS + 5))
  while [ $SECONDS -lt $end ]; do
    strip_has "s['active']!=1" && { moved=1; break; }
    sleep 0.2
  done
  [ -n "$moved" ] && break
done
[ -n "$moved" ] || fail "timed out waiting for ctrl+tab after the drags (selection: $(xclip -o -selection primary 2>&1))"
[ "$(xclip -o -selection primary 2>/dev/null)" = before ] || fail "a drag over a tab selected \"$(xclip -o -selection primary)\""
pass "dragging over a tab selects no text"

# Many tabs: they shrink, then the row scrolls; the active tab and "+" stay in view.
# seen NAME [MAX_LEFT]: the screen shows the active tab (starting left of MAX_LEFT) and a "+"
# right of it; PLUS, LEFT and RIGHT as read.
seen() {
  read -r PLUS LEFT RIGHT _ < <(strip_look "$win" "$1")
  [ "$RIGHT" -ge $((LEFT + 30)) ] && [ "$PLUS" -gt "$RIGHT" ] && [ "$LEFT" -lt "${2:-100000}" ]
}
# sees NAME [MAX_LEFT]: as seen, and a click on that "+" opens the new-tab menu.
sees() {
  wait_for 30 "$1: the active tab and \"+\" in view" seen "$@"
  xdotool mousemove --window "$win" $((PLUS - 3)) 19 click 1
  wait_for 20 "$1: the new-tab menu from \"+\"" menu_open
  xdotool key Escape
  wait_for 20 "the menu to close" menu_closed
}
for i in 1 2 3 4 5 6 7; do
  xdotool key ctrl+alt+t
  wait_for 30 "terminal tab $i" strip_has "len(s['tabs'])==$((i + 2)) and [t for t in s['tabs'] if t['id']==s['active'] and t['kind']=='term']"
done
sees many
pass "nine tabs in 1200 px: the active tab and \"+\" in view"

xdotool windowsize "$win" 560 420
wait_for 20 "the narrow window" bash -c "xdotool getwindowgeometry $win | grep -q 'Geometry: 560x'"
sees narrow-last
last_left=$LEFT
xdotool key ctrl+1
wait_for 30 "ctrl+1 in the narrow strip" strip_has "s['active']==1"
sees narrow-first "$last_left"
xdotool key ctrl+shift+Tab
wait_for 30 "back to the last tab" strip_has "s['active']==s['tabs'][-1]['id']"
sees narrow-back
pass "nine tabs in 560 px: the row scrolls to the active tab and keeps \"+\""
no_toolkit_warnings || fail "the toolkit warned"

# The settings file keeps the RED UVE tab: the next start's first state lists it.
kill "$APP"
wait_for 20 "the app to end" bash -c "! kill -0 $APP 2>/dev/null"
printf '{"bridge":1,"mode":"mirror","guide":0,"edu":1}\n' >"$T/desk/chrome-tabs.json"
: >"$T/strip.log"
signed_in_start
start_app "$T/metrics2.txt"
wait_for 60 "a strip state" grep -q '"t":"state"' "$T/strip.log"
"$PY" - "$T/strip.log" <<'PY' || fail "first state: $(grep -m1 '"t":"state"' "$T/strip.log")"
import sys, json
for line in open(sys.argv[1]):
    m = json.loads(line)
    if m.get("t") == "state":
        tabs = [(t["kind"], t["title"]) for t in m["tabs"]]
        sys.exit(0 if ("edu", "Learn AI") in tabs and tabs[0][0] == "chat" else 1)
sys.exit(1)
PY
pass "chrome-tabs.json with edu 1 brings the RED UVE tab back"
