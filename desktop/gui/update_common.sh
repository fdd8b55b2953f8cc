# Shared by the desktop app's update tests (sourced after common.sh, the devservice running):
# copies of the app stamped with a version and the devservice's key, the feed's 9.9.9, the
# update folder's state, and the check that a hand-over took place.
KEY=$(curl -sf "$URL/_dev/update/key" | "$PY" -c 'import sys,json; print(json.load(sys.stdin)["pub"])')
[ ${#KEY} = 64 ] || fail "no update key from the devservice"
STAMP="$HERE/../../scripts/stamp-update.py"
stamp() { "$PY" "$STAMP" "$BIN/vexmoor-app" --version "$1" --key "$KEY" --out "$2" >/dev/null; }
stamp 9.9.9 "$T/new-9.9.9"
export VEXMOOR_UPDATE_FEED="$URL/dl/update-desk.txt" VEXMOOR_UPDATE_CHECK_S=100000
unset VEXMOOR_UPDATE_DEADLINE_S VEXMOOR_UPDATE_DIR VEXMOOR_UPDATE_TARGET

# publish [VERSION FILE]: the feed offers FILE as VERSION (9.9.9 and its stamped copy).
publish() {
  local v=${1:-9.9.9} file=${2:-$T/new-9.9.9}
  curl -sf -X POST "$URL/_dev/update/publish" \
    -d "{\"product\":\"desk\",\"version\":\"$v\",\"notes\":\"newer\",\"released\":1767225600,\"files\":[{\"name\":\"@self\",\"path\":\"$file\"}]}" \
    >/dev/null || fail "publish"
}
state_of() { sed -n "s/^$2 //p" "$1/update-desk/state" 2>/dev/null; }
state_has() { [ "$(state_of "$1" "$2")" = "$3" ]; }
# handed_over FOLDER OLD_PID STAGED_INODE: the old process ended with 0, 9.9.9 reported
# healthy, and the staged file is the one installed.
handed_over() {
  wait_for 60 "the old process's end" bash -c "! kill -0 $2 2>/dev/null || grep -q zombie /proc/$2/status 2>/dev/null"
  local code=0
  wait "$2" || code=$?
  [ $code = 0 ] || fail "the old process ended with $code"
  state_has "$1" fresh_ok 9.9.9 || fail "fresh_ok: $(cat "$1/update-desk/state")"
  [ "$(stat -c %i "$1/vexmoor-app")" = "$3" ] || fail "the installed file is not the staged one"
}
