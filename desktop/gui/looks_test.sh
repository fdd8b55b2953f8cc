#!/usr/bin/env bash
# The looks as the service's web app picks them: a "theme" message from /app/ writes
# "theme.txt", the strip gets the look message, a pane started after it gets the look number
# and hears the change; VEXMOOR_DESK_APPEARANCE wins over the file and keeps it as it was;
# following the system, the desktop portal's color-scheme and its change decide dark.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
mkdir -p "$T/app" "$T/desk"
cp "$BIN/vexmoor-app" "$T/app/vexmoor-app"
cp "$BIN/fake_pane" "$T/app/vexmoor"
export FAKE_PANE_LOG="$T/panes.log" VEXMOOR_DESK_STRIP_LOG="$T/strip.log"
: >"$FAKE_PANE_LOG"
signed_in_start
run_app() {
  VEXMOOR_DESK_METRICS="$T/metrics.txt" "$T/app/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err" &
  APP=$!
  PIDS+=($APP)
}
pane() { "$PY" - "$FAKE_PANE_LOG" "$1" <<'PY'
import sys, json
e = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
sys.exit(0 if eval(sys.argv[2]) else 1)
PY
}
# The test log outlives each app: a new start's page is the next "driver" entry, and until it
# is up the last app's web process, still ending, may take the steps queued for the page.
drivers() { curl -sf "$URL/_dev/test/log" | "$PY" -c "import sys,json; print(sum(1 for x in json.load(sys.stdin)['entries'] if x.get('ev')=='driver' and x.get('drive')=='/app/'))"; }
more_drivers() { [ "$(drivers)" -gt "$1" ]; }
look_msg() { "$PY" - "$T/strip.log" "$1" <<'PY'
import sys, json
m = [json.loads(l) for l in open(sys.argv[1]) if l.startswith('{"t":"look"')]
sys.exit(0 if m and eval(sys.argv[2]) else 1)
PY
}
run_app
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":2}}'
wait_for 30 "the first pane's look" pane "[x for x in e if x['tid']==2 and x.get('look')==0]"
queue '{"to":"page","do":"post","msg":{"t":"theme","theme":"dark","look":"riso"}}'
wait_for 20 "theme.txt" bash -c "[ \"\$(cat '$T/desk/theme.txt')\" = \"\$(printf 'dark\nriso')\" ]"
[ "$(od -An -c "$T/desk/theme.txt" | tr -d ' \n')" = 'dark\nriso\n' ] || fail "theme.txt: $(od -c "$T/desk/theme.txt")"
wait_for 20 "the strip's look message" look_msg "m[-1]['id']=='riso' and m[-1]['scheme']=='dark' and m[-1]['css'].startswith('html:root:root{color-scheme:dark;')"
wait_for 20 "the running pane hears the change" pane "[x for x in e if x['tid']==2 and x.get('look')==9]"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":3}}'
wait_for 30 "the second pane" pane "[x for x in e if x.get('argv') and x['tid']==3]"
pane "[x for x in e if x.get('argv') and x['tid']==3 and x['VEXMOOR_EMBED_DARK']=='9']" || fail "the new pane's look: $(grep '"tid":3' "$FAKE_PANE_LOG")"
settled
shot looks-riso-dark
pass "theme dark riso: theme.txt, the strip's look message, panes 9"

# The strip, the new-tab page and the menus show riso's dark colours (page #191a24, selection
# #2c2d3c), and a menu's separator can be seen.
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
active_is() { read -r _ _ _ c < <(strip_look "$win" "$2") && [ "$c" = "$1" ]; }
wait_for 20 "the active tab in riso's page colour" active_is 191a24 strip-riso
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key ctrl+t
tiles_are() {
  import -window root "$T/newtab-riso.png"
  read -r x y < <(geom "$win" Position)
  read -r w h < <(geom "$win" Geometry)
  n=$(convert "$T/newtab-riso.png" -crop "$((w / 2))x$((h / 2))+$((x + w / 4))+$((y + 40))" +repage -format %c histogram:info:- |
    sed -n "s/^ *\([0-9]*\):.*#$1.*/\1/Ip")
  [ "${n:-0}" -gt 2000 ]
}
wait_for 30 "the new-tab tiles in riso's selection colour" tiles_are 2C2D3C
read -r x y < <(geom "$win" Position)
read -r w _ < <(geom "$win" Geometry)
n=$(convert "$T/newtab-riso.png" -crop "$((w - 138))x1+$x+$((y + 31))" +repage -format %c histogram:info:- |
  sed -n "s/^ *\([0-9]*\):.*#2C2D3C.*/\1/Ip")
[ "${n:-0}" -ge 40 ] || fail "the chat tab beside the new tab is not in riso's selection colour"
[ -z "$SHOTS" ] || cp "$T/newtab-riso.png" "$SHOTS/"
read -r w _ < <(geom "$win" Geometry)
xdotool mousemove --window "$win" $((w - 300)) 16 click 3
wait_for 20 "the window menu" menu_open
separators() {
  local id x y w h
  id=$(menu_id) || return 1
  read -r x y < <(geom "$id" Position)
  read -r w h < <(geom "$id" Geometry)
  import -window root "$T/menu-riso.png"
  [ -z "$SHOTS" ] || cp "$T/menu-riso.png" "$SHOTS/"
  [ "$("$PY" "$HERE/menulines.py" "$T/menu-riso.png" "$x" "$y" "$w" "$h")" -ge 1 ]
}
wait_for 20 "a separator in the dark menu" separators
xdotool key Escape
wait_for 20 "the menu to close" menu_closed
pass "riso dark: the strip's tabs, the new-tab tiles and the menu separators follow the look"

kill "$APP"
wait "$APP" 2>/dev/null || true
printf 'light\namber\n' >"$T/desk/theme.txt"
: >"$FAKE_PANE_LOG"
: >"$T/strip.log"
export VEXMOOR_DESK_APPEARANCE=dark
signed_in_start
seen=$(drivers)
run_app
wait_for 60 "the chat page again" more_drivers "$seen"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":4}}'
wait_for 30 "a pane under VEXMOOR_DESK_APPEARANCE" pane "[x for x in e if x.get('argv') and x['tid']==4]"
pane "[x for x in e if x.get('argv') and x['tid']==4 and x['VEXMOOR_EMBED_DARK']=='1']" || fail "dark frost is 1: $(head -1 "$FAKE_PANE_LOG")"
queue '{"to":"page","do":"post","msg":{"t":"theme","theme":"light","look":"lilies"}}'
wait_for 20 "the look message" look_msg "m[-1]['id']=='lilies' and m[-1]['scheme']=='light'"
[ "$(cat "$T/desk/theme.txt")" = "$(printf 'light\namber')" ] || fail "theme.txt changed: $(cat "$T/desk/theme.txt")"
pass "VEXMOOR_DESK_APPEARANCE=dark starts dark frost and leaves theme.txt alone"

# Following the system: the portal says dark, then light.
kill "$APP"
wait "$APP" 2>/dev/null || true
unset VEXMOOR_DESK_APPEARANCE
printf 'system\nlilies\n' >"$T/desk/theme.txt"
: >"$FAKE_PANE_LOG"
"$PY" -u "$HERE/../../tests/tools/fake_desktop_bus.py" portal "$T/portal.log" 1 >"$T/portal.out" 2>"$T/portal.err" &
PIDS+=($!)
wait_for 20 "the fake portal" grep -q ready "$T/portal.out"
signed_in_start
seen=$(drivers)
run_app
wait_for 60 "the chat page a third time" more_drivers "$seen"
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":5}}'
wait_for 30 "a pane following the system" pane "[x for x in e if x.get('argv') and x['tid']==5]"
pane "[x for x in e if x.get('argv') and x['tid']==5 and x['VEXMOOR_EMBED_DARK']=='7']" || fail "system dark lilies is 7: $(head -1 "$FAKE_PANE_LOG")"
wait_for 30 "the pane's look once embedded" pane "[x for x in e if x['tid']==5 and x.get('look')==7]"
settled
shot looks-system-dark
echo "scheme 2" >>"$T/portal.log.cmd"
wait_for 20 "the pane told light" pane "[x for x in e if x['tid']==5 and x.get('look')==6]"
grep -q '"read"' "$T/portal.log" || fail "the portal was not read"
pass "system scheme: the portal's dark gives lilies dark (7), its change to light gives 6"
