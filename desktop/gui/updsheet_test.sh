#!/usr/bin/env bash
# The person's side of the desktop app's updates: an old copy of the app found in a folder of
# copies is offered for the trash and moved there when they say yes; Help, Updates... checks
# first, tells the versions and switches to ask-first; in ask-first mode the caption's update
# mark offers the staged build: its right half puts the version aside, its left half installs it
# and hands over. A signed-in strip offers the build in its banner instead of the mark.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
export VEXMOOR_DESK_STRIP_LOG="$T/strip.log"
source "$HERE/update_common.sh"
publish
export VEXMOOR_DESK_COPIES_DIRS="$T/copies" VEXMOOR_DESK_TRASH_DIR="$T/trash" VEXMOOR_DESK_COPIES_DELAY_S=0.5
export VEXMOOR_DESK_PANE_LOG="$T/pane.log"
mkdir -p "$T/copies" "$T/trash"
stamp 0.9.0 "$T/copies/vexmoor-app"
printf 'not an app, no marker\n' >"$T/copies/vexmoor-app-amd64"
# The copies question is answered yes (the first choice).
printf '0\n' >"$T/dialogs.txt"

start_copy() {
  "$1" >>"$T/app.out" 2>>"$T/app.err" &
  APP=$!
  PIDS+=($APP)
  wait_for 60 "the app's window" bash -c "xdotool search --onlyvisible --name Vexmoor"
  WIN=$(xdotool search --onlyvisible --name Vexmoor | head -1)
}
mark_id() { xdotool search --onlyvisible --name '^Update mark$' 2>/dev/null | head -1; }
mark_up() { [ -n "$(mark_id)" ]; }
mark_gone() { [ -z "$(mark_id)" ]; }
# A left click at FRACTION of the mark's width, in its middle row.
click_mark() {
  local id pos size x y
  id=$(mark_id)
  read -r x y < <(geom "$id" Position)
  read -r w h < <(geom "$id" Geometry)
  xdotool mousemove $((x + w * $1 / 4)) $((y + h / 2)) click 1
}

A="$T/a"
mkdir -p "$A/update-desk"
stamp 1.0.0 "$A/vexmoor-app"
printf 'mode auto\n' >"$A/update-desk/state"
start_copy "$A/vexmoor-app"
OLD=$APP
wait_for 30 "the copies question" has "$T/dialogs.txt.log" "An old copy of Vexmoor"
has "$T/pane.log" "Another copy: 0.9.0 at $T/copies/vexmoor-app (older than this one)" ||
  fail "the question: $(cat "$T/pane.log")"
has "$T/pane.log" "Another copy: version unknown at $T/copies/vexmoor-app-amd64" || fail "the copy without a marker"
wait_for 30 "the old copy in the trash" test -f "$T/trash/vexmoor-app"
[ ! -e "$T/copies/vexmoor-app" ] || fail "the old copy stayed"
[ -f "$T/copies/vexmoor-app-amd64" ] || fail "a file without a version marker was moved"
wait_for 10 "the move logged" has "$T/pane.log" "the older copies"
# The copy without a marker was in the question's list: the person is told it stayed.
wait_for 10 "the copy that stayed told" has "$T/dialogs.txt.log" "Vexmoor could not read the version of this copy, so it does not know which is newer: it stays where it is."
has "$T/pane.log" "Another copy: version unknown at $T/copies/vexmoor-app-amd64 (older than this one)" ||
  fail "the copy that stayed: $(cat "$T/pane.log")"
pass "an old copy is offered and moved to the trash; a file without a marker stays, and the person is told"

# Help, Updates...: no check yet, so the sheet checks first; its third button is Ask first.
printf '3' >"$T/pane.log.press"
xdotool windowactivate --sync "$WIN" 2>/dev/null || xdotool windowfocus --sync "$WIN"
xdotool key F10
wait_for 20 "the main menu" menu_open
xdotool key h
wait_for 20 "the Help menu" menus_open 2
xdotool key u
wait_for 30 "the Updates sheet" has "$T/pane.log" "== Updates"
"$PY" - "$T/pane.log" <<'PY' || fail "the sheet: $(cat "$T/pane.log")"
import sys
log = open(sys.argv[1]).read()
sheet = log[log.index("== Updates\n") + 11:]
assert sheet.startswith("This computer: 1.0.0\nLatest: 9.9.9 (01 Jan 2026)\n\nUpdate available: 9.9.9\nWhat changed: newer\nLast checked: just now\n"), sheet
assert "Another copy: version unknown at " in sheet, sheet
assert "\n\nAutomatic: a new version installs itself when you are not using Vexmoor.\nAsk first: Vexmoor asks before it installs one." in sheet, sheet
PY
wait_for 20 "ask-first mode" state_has "$A" mode ask
[ ! -e "$T/pane.log.press" ] || fail "the press was not taken"
pass "the Updates sheet checks first, tells 1.0.0 and 9.9.9, and switches to ask-first"

# Ask first with 9.9.9 staged: the mark shows left of the caption buttons.
wait_for 30 "the update mark" mark_up
read -r mx my < <(geom "$(mark_id)" Position)
read -r mw mh < <(geom "$(mark_id)" Geometry)
read -r wx wy < <(geom "$WIN" Position)
read -r ww wh < <(geom "$WIN" Geometry)
[ "$mw" = 34 ] && [ "$mh" = 18 ] || fail "the mark is ${mw}x$mh"
[ $mx -gt $((wx + ww / 2)) ] && [ $((mx + mw)) -lt $((wx + ww)) ] && [ $my -ge $wy ] && [ $my -lt $((wy + 40)) ] ||
  fail "the mark at $mx,$my; the window at $wx,$wy ${ww}x$wh"
import -window root "$T/mark.png"
shot mark
"$PY" - "$T/mark.png" "$mx" "$my" <<'PY' || fail "the mark's picture"
import subprocess, sys
png, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# The arrow's stem (x 8, y 4 to 14) and the cross's centre (25.5, 8.5) carry the pen; the
# background between them does not.
raw = subprocess.run(["convert", png, "-crop", f"34x18+{x}+{y}", "-depth", "8", "gray:-"], capture_output=True).stdout
assert len(raw) == 34 * 18, len(raw)
px = lambda a, b: raw[b * 34 + a]
bg = px(17, 1)
assert abs(px(8, 10) - bg) > 60 and abs(px(25, 8) - bg) > 60, (bg, px(8, 10), px(25, 8))
assert abs(px(17, 9) - bg) < 10 and abs(px(2, 16) - bg) < 10, (bg, px(17, 9))
PY
strip_has "'upd' not in s" || fail "the strip's banner shows while signed out"
pass "in ask-first mode the mark offers 9.9.9 beside the caption buttons"

MARK=$(mark_id)
click_mark 3
wait_for 20 "the version put aside" state_has "$A" dismissed 9.9.9
[ "$(xdotool getwindowfocus)" != "$MARK" ] || fail "the mark took the focus"
wait_for 20 "the mark hidden" mark_gone
pass "the mark's right half puts 9.9.9 aside and the mark goes, never taking the focus"

# The person takes it back: the mark comes again, and its left half installs and hands over.
sed 's/^dismissed 9\.9\.9$/dismissed /' "$A/update-desk/state" >"$T/state.new"
mv "$T/state.new" "$A/update-desk/state"
wait_for 30 "the mark again" mark_up
staged_inode=$(stat -c %i "$A/update-desk/staged/9.9.9/vexmoor-app")
click_mark 1
handed_over "$A" "$OLD" "$staged_inode"
wait_for 30 "the new build's window" bash -c "xdotool search --onlyvisible --name Vexmoor"
NEW=$(pgrep -f -x "$A/vexmoor-app" | head -1)
[ -n "$NEW" ] || fail "no new build running"
PIDS+=($NEW)
mark_gone || fail "the new build shows the mark"
shot updated
pass "the mark's left half installs 9.9.9 and hands over (new $NEW)"
kill "$NEW"
wait_for 30 "the new build's end" bash -c "! kill -0 $NEW 2>/dev/null"

# Signed in, the strip's banner offers the staged build and the mark stays away.
B="$T/b"
mkdir -p "$B/update-desk"
stamp 1.0.0 "$B/vexmoor-app"
printf 'mode ask\n' >"$B/update-desk/state"
: >"$T/strip.log"
# A newer copy on this computer: this start is the old one, and the person moves it away.
mkdir -p "$T/copies/newer"
stamp 9.9.9 "$T/copies/newer/vexmoor-app"
signed_in_start
start_copy "$B/vexmoor-app"
wait_for 30 "the question about this copy" has "$T/dialogs.txt.log" "This is an old copy of Vexmoor"
has "$T/pane.log" "This Vexmoor is 1.0.0, an old copy. Also on this computer:" || fail "the question: $(cat "$T/pane.log")"
has "$T/pane.log" "Another copy: 9.9.9 at $T/copies/newer/vexmoor-app (newer than this one)" || fail "the newer copy"
wait_for 30 "this copy in the trash" test -f "$T/trash/vexmoor-app.2"
[ ! -e "$B/vexmoor-app" ] || fail "this copy stayed"
wait_for 20 "the alert" has "$T/pane.log" "This old copy is in the Recycle Bin. It keeps running until you quit it (its sessions end then). Open the newer Vexmoor from $T/copies/newer/vexmoor-app."
kill -0 "$APP" || fail "the app ended with its file moved"
pass "a newer copy makes this one the old one; yes moves this copy to the trash and the app runs on"
"$BIN/vxm" desk update check >"$T/upd.out" 2>&1 || fail "vxm desk update check: $(cat "$T/upd.out")"
grep -qxF "Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay." "$T/upd.out" ||
  fail "the check said $(cat "$T/upd.out")"
wait_for 30 "the strip's banner" strip_has "s.get('upd',{}).get('next')=='9.9.9' and s['upd']['have']=='1.0.0'"
wait_for 30 "the strip's note" strip_has "s.get('updn',{}).get('text')=='Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay.'"
sleep_until=$((SECONDS + 3))
while [ $SECONDS -lt $sleep_until ]; do mark_gone || fail "the mark shows beside the banner"; sleep 0.2; done
shot banner
pass "signed in, the strip's banner offers 9.9.9 and no mark shows"
kill "$APP"
wait "$APP" || true

# "Not now" about two older copies: the same set is not asked about again; a changed version is.
rm -rf "$T/copies/newer"
mkdir -p "$T/copies/o1" "$T/copies/o2" "$T/c"
stamp 0.8.0 "$T/copies/o1/vexmoor-app"
stamp 0.7.0 "$T/copies/o2/vexmoor-app"
stamp 1.0.0 "$T/c/vexmoor-app"
# Updates off, so no start installs what an earlier one staged.
mkdir -p "$T/c/update-desk"
printf 'mode off\n' >"$T/c/update-desk/state"
printf '1\n' >"$T/notnow.txt"
asked() { grep -c "Old copies of Vexmoor" "$T/notnow.txt.log" 2>/dev/null || true; }
c_start() {
  VEXMOOR_DESK_TEST_DIALOGS="$T/notnow.txt" start_copy "$T/c/vexmoor-app"
}
c_stop() {
  kill "$APP"
  wait "$APP" || true
}
c_start
wait_for 30 "the question about older copies" bash -c "[ \"\$(grep -c 'Old copies of Vexmoor' '$T/notnow.txt.log' 2>/dev/null)\" = 1 ]"
wait_for 20 "copies-seen.txt" test -s "$T/desk/copies-seen.txt"
grep -qxF "$T/copies/o1/vexmoor-app 0.8.0" "$T/desk/copies-seen.txt" && grep -qxF "$T/copies/o2/vexmoor-app 0.7.0" "$T/desk/copies-seen.txt" ||
  fail "copies-seen.txt: $(cat "$T/desk/copies-seen.txt")"
[ -f "$T/copies/o1/vexmoor-app" ] && [ -f "$T/copies/o2/vexmoor-app" ] || fail "Not now moved a copy"
c_stop
c_start
until_quiet=$((SECONDS + 4))
while [ $SECONDS -lt $until_quiet ]; do [ "$(asked)" = 1 ] || fail "the same copies were asked about again"; sleep 0.2; done
c_stop
stamp 0.8.1 "$T/copies/o1/vexmoor-app"
c_start
wait_for 30 "the question again" bash -c "[ \"\$(grep -c 'Old copies of Vexmoor' '$T/notnow.txt.log' 2>/dev/null)\" = 2 ]"
c_stop
pass "Not now keeps that set of copies from being asked about again; a new version asks again"
no_toolkit_warnings || fail "toolkit warnings"
