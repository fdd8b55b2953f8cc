#!/usr/bin/env bash
# The desktop app updating itself as a person's copy does: copies of the app stamped 1.0.0 and
# 9.9.9 with the devservice's key in an install folder of the test's own, the devservice's
# signed feed, and `vxm desk update` as a person runs it. A check reports the feed's refusal,
# then the staged build; Update now hands over to it and the old process ends; a hand-over
# that cannot wait rolls back, and the held-back build is said so; two starts that die before
# their window put the old build back at the third.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
source "$HERE/update_common.sh"

# A fresh install folder $1 holding the 1.0.0 build.
install_folder() {
  mkdir -p "$1"
  stamp 1.0.0 "$1/vexmoor-app"
}
# Runs `vxm desk update VERB` and keeps its output in $T/VERB.out; the exit code in RC.
update_cmd() {
  RC=0
  "$BIN/vxm" desk update "$@" >"$T/upd.out" 2>"$T/upd.err" || RC=$?
}
say() { grep -qxF -- "$1" "$T/upd.out" || fail "vxm desk update said $(cat "$T/upd.out" "$T/upd.err"), not: $1"; }
start_copy() {
  VEXMOOR_DESK_METRICS="$T/metrics.txt" "$1" >>"$T/app.out" 2>>"$T/app.err" &
  APP=$!
  PIDS+=($APP)
  wait_for 60 "the app's window" bash -c "xdotool search --onlyvisible --name Vexmoor"
}
A="$T/a"
install_folder "$A"
start_copy "$A/vexmoor-app"
OLD=$APP
update_cmd check
say "Could not check for updates (feed: 404). Vexmoor stays on 1.0.0."
pass "a check against a feed with nothing published says so and stays"

ZEROS=$(printf '0%.0s' $(seq 1 128))
curl -sf -X POST "$URL/_dev/update/raw" \
  -d "{\"product\":\"desk\",\"text\":\"sig $ZEROS\\nvexmoor-update 1\\nproduct desk\\nversion 9.9.9\\n\"}" >/dev/null
update_cmd check
say "Could not check for updates (bad signature). Vexmoor stays on 1.0.0."
pass "a feed with a bad signature is refused"

publish
update_cmd check --json
"$PY" - "$T/upd.out" <<'PY' || fail "the check's record: $(cat "$T/upd.out")"
import json, sys
j = json.loads(open(sys.argv[1]).read())
assert j["phase"] == "ready", j
assert j["line"] == "Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay.", j
assert (j["version"], j["latest"], j["to"], j["verdict"]) == ("1.0.0", "9.9.9", "9.9.9", "available"), j
PY
keys=$(head -c 4096 "$T/desk/update-now.json" | "$PY" -c 'import sys,json; print(" ".join(json.loads(sys.stdin.read())))')
[ "$keys" = "copies phase from to line req version latest released notes verdict pid" ] || fail "member order: $keys"
has "$T/desk/update-now.json" '"released":"01 Jan 2026"' || fail "released: $(cat "$T/desk/update-now.json")"
[ -f "$A/update-desk/staged/9.9.9/vexmoor-app" ] || fail "nothing staged"
[ "$(cmp -s "$A/vexmoor-app" "$T/new-9.9.9" && echo same)" != same ] || fail "a check installed"
pass "a check stages 9.9.9 and offers it without installing"

# A request too big to read is taken away and said once, to the next status request; the ones
# after it tell the state it changed nothing of.
head -c 200 /dev/zero | tr '\0' x >"$T/desk/update-now.req"
wait_for 30 "the unreadable request taken away" bash -c "[ ! -e '$T/desk/update-now.req' ]"
update_cmd status
[ $RC = 1 ] || fail "the status after an unreadable request: $RC $(cat "$T/upd.out" "$T/upd.err")"
say "error: An update request that could not be read was removed: ask again with vxm desk update."
for n in 1 2; do
  update_cmd status
  [ $RC = 0 ] || fail "status $n after the unreadable request was said: $RC $(cat "$T/upd.out" "$T/upd.err")"
  say "ready: Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay."
done
pass "an unreadable request is said once, then the status is the staged 9.9.9 again"

staged_inode=$(stat -c %i "$A/update-desk/staged/9.9.9/vexmoor-app")
update_cmd now
[ $RC = 0 ] || fail "vxm desk update now: $RC $(cat "$T/upd.err")"
say "Updated: Vexmoor 1.0.0 -> 9.9.9. Your tabs and sessions stayed."
handed_over "$A" "$OLD" "$staged_inode"
NEW=$(head -c 4096 "$T/desk/update-now.json" | "$PY" -c 'import sys,json; print(json.loads(sys.stdin.read())["pid"])')
[ "$NEW" != "$OLD" ] && kill -0 "$NEW" || fail "no new process"
PIDS+=($NEW)
import -window root "$T/updated.png"
[ -n "$SHOTS" ] && cp "$T/updated.png" "$SHOTS/" || true
pass "Update now installs 9.9.9 and hands over; the old process exits 0 (new $NEW)"
kill "$NEW"
wait_for 30 "the new build's end" bash -c "! kill -0 $NEW 2>/dev/null"

# A hand-over that may not wait: the new build is ended and the old one starts again.
B="$T/b"
install_folder "$B"
mkdir -p "$B/update-desk"
printf 'mode ask\n' >"$B/update-desk/state"
start_copy "$B/vexmoor-app"
update_cmd check
say "Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay."
kill "$APP"
wait "$APP" || true
VEXMOOR_UPDATE_DEADLINE_S=0 start_copy "$B/vexmoor-app"
OLD=$APP
update_cmd now
say "The update to 9.9.9 did not finish. Vexmoor is on 1.0.0."
state_has "$B" bad 9.9.9 || fail "bad: $(cat "$B/update-desk/state")"
cmp -s "$B/vexmoor-app" "$T/new-9.9.9" && fail "9.9.9 stayed installed"
update_cmd check
say "Vexmoor 1.0.0 -> 9.9.9 is held back (it did not start properly before). Vexmoor stays on 1.0.0."
pass "a hand-over with no time to wait rolls back, and the build is held back after"
NOW=$(head -c 4096 "$T/desk/update-now.json" | "$PY" -c 'import sys,json; print(json.loads(sys.stdin.read())["pid"])')
kill "$NOW" 2>/dev/null || true
wait_for 30 "the restarted build's end" bash -c "! kill -0 $NOW 2>/dev/null"

# Builds that are really broken, each a newer version than the one before: one that crashes at
# start, one that waits for ever without a window (the hand-over waits its deadline), one that
# is no program at all. Update now installs each, the hand-over fails, 1.0.0 is put back and
# started again, and the version is held back. The crash is seen at once: a copy that would wait
# 120 s for a window puts it back within half of them, even on a loaded machine.
F="$T/f"
install_folder "$F"
cp "$F/vexmoor-app" "$T/f-1.0.0"
mkdir -p "$F/update-desk"
printf 'mode ask\n' >"$F/update-desk/state"
end_running_copy() {
  local now
  now=$(head -c 4096 "$T/desk/update-now.json" | "$PY" -c 'import sys,json; print(json.loads(sys.stdin.read())["pid"])')
  kill "$now" 2>/dev/null || true
  wait_for 30 "the restarted build's end" bash -c "! kill -0 $now 2>/dev/null"
}
bad="" window=""
for kv in crash:9.9.1:120 hang:9.9.2:10 garbage:9.9.3:10; do
  kind=${kv%%:*} v=${kv#*:} w=${kv##*:}
  v=${v%:*}
  if [ "$w" != "$window" ]; then
    [ -z "$window" ] || end_running_copy
    window=$w
    VEXMOOR_UPDATE_DEADLINE_S=$window start_copy "$F/vexmoor-app"
  fi
  "$PY" "$HERE/../../scripts/broken-build.py" "$kind" "$T/broken-$kind" --version "$v"
  publish "$v" "$T/broken-$kind"
  update_cmd check
  say "Vexmoor 1.0.0 -> $v is ready. Update now installs it; your tabs stay."
  began=$(date +%s%N)
  update_cmd now
  took=$((($(date +%s%N) - began) / 1000000))
  say "The update to $v did not finish. Vexmoor is on 1.0.0."
  bad="${bad:+$bad }$v"
  state_has "$F" bad "$bad" && state_has "$F" installed 1.0.0 || fail "$kind: $(cat "$F/update-desk/state")"
  cmp -s "$F/vexmoor-app" "$T/f-1.0.0" || fail "$kind: 1.0.0 is not back in place"
  [ "$kind" != crash ] || [ "$took" -lt $((window * 500)) ] ||
    fail "a build that crashed at once was put back after $took ms of a $window s window"
  pass "a build that is broken ($kind) is installed by Update now and put back: 1.0.0 runs again ($took ms)"
done
end_running_copy
# The feed offers the good 9.9.9 again.
publish

# Automatic mode: a staged build is installed at the next start, before any window, and the
# start hands over to it.
D="$T/d"
install_folder "$D"
mkdir -p "$D/update-desk"
printf 'mode ask\n' >"$D/update-desk/state"
start_copy "$D/vexmoor-app"
update_cmd check
say "Vexmoor 1.0.0 -> 9.9.9 is ready. Update now installs it; your tabs stay."
kill "$APP"
wait "$APP" || true
sed -i 's/^mode ask$/mode auto/' "$D/update-desk/state"
VEXMOOR_DESK_METRICS="$T/metrics.txt" "$D/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err" &
OLD=$!
code=0
wait "$OLD" || code=$?
[ $code = 0 ] || fail "the start that handed over ended with $code"
state_has "$D" fresh_ok 9.9.9 || fail "fresh_ok after the start: $(cat "$D/update-desk/state")"
cmp -s "$D/vexmoor-app" "$T/new-9.9.9" || fail "9.9.9 is not installed"
wait_for 30 "the new build's window" bash -c "xdotool search --onlyvisible --name Vexmoor"
NEW=$(pgrep -f -x "$D/vexmoor-app" | head -1)
[ -n "$NEW" ] || fail "no new build running"
PIDS+=($NEW)
pass "in automatic mode the next start installs 9.9.9 and hands over to it (new $NEW)"
kill "$NEW"
wait_for 30 "the new build's end" bash -c "! kill -0 $NEW 2>/dev/null"

# A build that was installed and then died twice before its window: the third start puts the
# build it replaced back and starts that. The starts have no display, so each one dies.
C="$T/c"
mkdir -p "$C/update-desk/previous"
stamp 1.0.0 "$C/update-desk/previous/vexmoor-app"
stamp 1.0.0 "$T/old-1.0.0"
stamp 9.9.9 "$C/vexmoor-app"
printf 'mode auto\ninstalled 9.9.9\nprev_version 1.0.0\n' >"$C/update-desk/state"
headless() { env -u DISPLAY -u WAYLAND_DISPLAY VEXMOOR_DESK_DIR="$T/desk-c" "$C/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err"; }
for n in 1 2; do
  code=0
  headless || code=$?
  [ $code != 0 ] || fail "start $n without a display ended with 0"
done
code=0
headless || code=$?
[ $code = 0 ] || fail "the third start ended with $code"
cmp -s "$C/vexmoor-app" "$T/old-1.0.0" || fail "1.0.0 was not put back"
state_has "$C" installed 1.0.0 && state_has "$C" bad 9.9.9 && state_has "$C" last_error "crashed at start twice" ||
  fail "the state after two dead starts: $(cat "$C/update-desk/state")"
pass "two starts that die before their window put 1.0.0 back at the third, which ends with 0"

# Updates off: a build from source (the zero key).
cp "$BIN/vexmoor-app" "$T/plain-app"
start_copy "$T/plain-app"
update_cmd check --json
"$PY" - "$T/upd.out" <<'PY' || fail "a build from source: $(cat "$T/upd.out")"
import json, sys
j = json.loads(open(sys.argv[1]).read())
assert j["phase"] == "error", j
assert j["line"] == "Vexmoor 0.1.0 cannot update itself: this build was made from source", j
PY
pass "a build from source says it cannot update itself"
kill "$APP"
wait "$APP" || true

# An update folder that cannot be made (a file stands where its parent would be).
E="$T/e"
install_folder "$E"
: >"$T/not-a-folder"
VEXMOOR_UPDATE_DIR="$T/not-a-folder/update-desk" start_copy "$E/vexmoor-app"
update_cmd check
say "Vexmoor 1.0.0 cannot update itself: it cannot write next to its own folder"
# Help, Updates... says so too, with no buttons.
win=$(xdotool search --onlyvisible --name Vexmoor | head -1)
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
xdotool key F10
wait_for 20 "the main menu" menu_open
xdotool key h
wait_for 20 "the Help menu" menus_open 2
xdotool key u
wait_for 30 "the Updates sheet" has "$T/dialogs.txt.log" "This copy cannot update itself"
grep -qF "alert	Updates	Version 1.0.0" "$T/dialogs.txt.log" || fail "the sheet: $(cat "$T/dialogs.txt.log")"
grep -qF "This copy cannot update itself: it cannot write next to its own folder. Move Vexmoor Desktop into a folder of your own and open it from there." "$T/dialogs.txt.log" ||
  fail "the sheet's reason: $(cat "$T/dialogs.txt.log")"
pass "a copy that cannot make its update folder says it cannot update itself, in the sheet too"
kill "$APP"
wait "$APP" || true
no_toolkit_warnings || fail "toolkit warnings"
