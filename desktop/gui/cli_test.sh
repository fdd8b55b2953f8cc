#!/usr/bin/env bash
# The app's command line without a window: "--help" prints the usage and exits 0 without
# taking the data folder; a start without a display says so and exits 1 at once; the probe of
# dictation says there is no recognizer here.
source "$(dirname "$0")/common.sh"
export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" VEXMOOR_DESK_DIR="$T/desk"
unset DISPLAY WAYLAND_DISPLAY

for arg in --help -h; do
  code=0
  timeout 20 "$BIN/vexmoor-app" "$arg" >"$T/out" 2>"$T/err" || code=$?
  [ "$code" = 0 ] || fail "$arg exited $code: $(cat "$T/err")"
  head -1 "$T/out" | grep -q '^usage: vexmoor-app ' || fail "$arg printed: $(cat "$T/out")"
  grep -q -- '--selftest' "$T/out" || fail "$arg does not name --selftest"
  [ ! -e "$T/desk" ] || fail "$arg took the data folder"
done
pass "--help prints the usage"

t0=$SECONDS
code=0
timeout 20 "$BIN/vexmoor-app" >"$T/out" 2>"$T/err" || code=$?
[ "$code" = 1 ] || fail "without a display the app exited $code (124: it hung)"
[ "$(cat "$T/err")" = "vexmoor-app: cannot open the display" ] || fail "stderr: $(cat "$T/err")"
[ $((SECONDS - t0)) -lt 10 ] || fail "without a display the app took $((SECONDS - t0)) s"
pass "no display: exit 1 at once"

# A copy of the app in a scratch folder, started there by a relative name.
mkdir -p "$T/copy"
cp "$BIN/vexmoor-app" "$T/copy/vexmoor-app"
code=0
(cd "$T/copy" && timeout 20 ./vexmoor-app --rec-probe >"$T/out" 2>"$T/err") || code=$?
[ "$code" = 1 ] || fail "--rec-probe exited $code"
[ "$(cat "$T/out")" = "rec-probe native=0 compile=no-runtime" ] || fail "--rec-probe printed: $(cat "$T/out")"
[ "$(cat "$T/copy/vexmoor-app.rec-probe.txt")" = "rec-probe native=0 compile=no-runtime" ] ||
  fail "the probe file: $(cat "$T/copy/vexmoor-app.rec-probe.txt" 2>&1)"
pass "--rec-probe: no recognizer runtime, exit 1, the line beside the program"
echo "0 failed"
