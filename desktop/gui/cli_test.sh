#!/usr/bin/env bash
# The app's command line without a window: "--help" prints the usage and exits 0 without
# taking the data folder; a start without a display says so and exits 1 at once; the probe of
# dictation says whether the recognizer is there and can decode.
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

# A copy of the app in a scratch folder, started there by a relative name: with GStreamer's
# plugins out of its sight there is no recognizer; with them it loads the model and decodes.
mkdir -p "$T/copy" "$T/no-plugins"
cp "$BIN/vexmoor-app" "$T/copy/vexmoor-app"
probe() {
  local want=$1 want_code=$2
  shift 2
  code=0
  (cd "$T/copy" && env "$@" timeout 120 ./vexmoor-app --rec-probe >"$T/out" 2>"$T/err") || code=$?
  [ "$code" = "$want_code" ] || fail "--rec-probe exited $code: $(cat "$T/err")"
  [ "$(cat "$T/out")" = "$want" ] || fail "--rec-probe printed: $(cat "$T/out")"
  # Its one line and nothing else: the recognizer keeps its own log to itself.
  [ ! -s "$T/err" ] || fail "--rec-probe wrote $(wc -l <"$T/err") lines on standard error: $(head -3 "$T/err")"
  [ "$(cat "$T/copy/vexmoor-app.rec-probe.txt")" = "$want" ] ||
    fail "the probe file: $(cat "$T/copy/vexmoor-app.rec-probe.txt" 2>&1)"
}
probe "rec-probe native=0 compile=no-runtime" 1 GST_PLUGIN_SYSTEM_PATH_1_0="$T/no-plugins" GST_PLUGIN_PATH_1_0= \
  GST_REGISTRY_1_0="$T/no-plugins.bin"
pass "--rec-probe: no recognizer runtime, exit 1, the line beside the program"
probe "rec-probe native=1 compile=ok" 0 GST_REGISTRY_1_0="$T/registry.bin"
pass "--rec-probe: PocketSphinx and its US English model decode, exit 0, one line and nothing more"
echo "0 failed"
