#!/usr/bin/env bash
# Dictation with the real recognizer: recorded speech played into a sound server of the test's
# own (a null sink, whose monitor is the default source) reaches the page as a person's voice
# would. Heard whole, stopped halfway, aborted, without interim results, with nothing said, in
# a language no model is installed for, and with no sound server at all.
source "$(dirname "$0")/common.sh"
SPEECH=/usr/share/pocketsphinx/test/data/goforward.raw
[ -r "$SPEECH" ] || fail "no recorded speech at $SPEECH (scripts/install-deps.sh installs pocketsphinx-testdata)"
# What the page heard stays beside a failure.
fail() {
  [ -n "${URL:-}" ] && curl -sf "$URL/_dev/test/log" >"$T/test-log.json" 2>/dev/null
  echo "FAIL: $*"
  FAILED=1
  exit 1
}
start_x
start_service
app_env "$T/desk"
mkdir -p "$T/desk"

# The sound server: its own socket and runtime folder, a null sink and nothing else.
export PULSE_RUNTIME_PATH="$T/pulse" PULSE_SERVER="unix:$T/pulse.sock"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  -L "module-native-protocol-unix auth-anonymous=1 socket=$T/pulse.sock" -L "module-null-sink sink_name=quiet" \
  --log-target=stderr >"$T/pulse.out" 2>"$T/pulse.err" &
PULSE=$!
PIDS+=($PULSE)
wait_for 60 "the sound server" bash -c "pactl info | grep -q 'Default Sink: quiet'"
pactl set-default-source quiet.monitor
unset VEXMOOR_DESK_VOICE_SAY
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

# How many page events of a kind the log holds, and the speech played into the sink.
count() { curl -sf "$URL/_dev/test/log" | "$PY" -c "import sys,json; print(sum(1 for x in json.load(sys.stdin)['entries'] if x.get('rec')=='$1'))"; }
count_is() { [ "$(count "$1")" -ge "$2" ]; }
speak() { pacat --playback --raw --rate=16000 --channels=1 --format=s16le "$SPEECH"; }
# Nobody listens at the source any more: the recognizer let go of it.
mic_free() { ! pactl list short source-outputs | grep -q .; }

# check N EXPECTED: the page's events of dictation N (its events from its "start" on) and the
# app's messages for it, held against the Python checks in EXPECTED (over `page` and `host`).
check() {
  "$PY" - "$URL" "$1" "$2" <<'PY'
import sys, json, urllib.request
e = json.load(urllib.request.urlopen(sys.argv[1] + "/_dev/test/log"))["entries"]
n = int(sys.argv[2])
starts = [i for i, x in enumerate(e) if x.get("rec") == "start"]
assert len(starts) >= n, starts
rest = e[starts[n - 1]:starts[n] if len(starts) > n else len(e)]
page = [x for x in rest if "rec" in x]
# The driver's record of what the app posted (the page logs it too).
host = [x["host"] for x in e
        if "drive" in x and isinstance(x.get("host"), dict) and x["host"].get("t") == "rec" and x["host"].get("id") == n]
exec(sys.argv[3])
PY
}

# Heard whole: start, the sound, interim text, the final text with its confidence, end.
queue '{"to":"page","do":"rec"}'
wait_for 60 "the first dictation's audiostart" count_is audiostart 1
speak
wait_for 120 "the first dictation's end" count_is end 1
check 1 '
kinds = [x["rec"] for x in page]
assert kinds[:2] == ["start", "audiostart"] and kinds[-1] == "end", kinds
interim = [x for x in page if x["rec"] == "result" and not x["final"]]
final = [x for x in page if x["rec"] == "result" and x["final"]]
assert interim, page
assert len(final) == 1 and "forward" in final[0]["text"] and 0 < final[0]["conf"] <= 1, final
assert kinds.index("result") < len(kinds) - 2 and kinds[-2] == "result", kinds
evs = [h["ev"] for h in host]
assert evs[0] == "start" and evs[1] == "audiostart" and evs[-1] == "end", evs
levels = [h["v"] for h in host if h["ev"] == "level"]
assert levels and max(levels) > 0.05 and all(0 <= v <= 1 for v in levels), levels
' || fail "dictation 1's events"
wait_for 30 "the source let go" mic_free
pass "dictation hears the recorded speech: interim text, then \"forward\" in the final result"

# Stopped at its first interim text: the final result is what was heard by then, confidence 0.
queue '{"to":"page","do":"rec","stopAt":"result"}'
wait_for 60 "the second dictation's audiostart" count_is audiostart 2
speak
wait_for 120 "the second dictation's end" count_is end 2
check 2 '
kinds = [x["rec"] for x in page]
assert "stopped" in kinds and kinds[-1] == "end", kinds
results = [x for x in page if x["rec"] == "result"]
assert results[-1]["final"] and results[-1]["conf"] == 0, results
assert results[-1]["text"] == results[-2]["text"] and results[-1]["text"], results
assert [h["ev"] for h in host].count("end") == 1 and host[-1]["ev"] == "end", host
' || fail "dictation 2's events"
wait_for 30 "the source let go" mic_free
pass "a stop delivers what was heard"

# Aborted at its first interim text: the page alone says "aborted", the app sends nothing more.
queue '{"to":"page","do":"rec","abortAt":"result"}'
wait_for 60 "the third dictation's audiostart" count_is audiostart 3
speak
wait_for 60 "the third dictation's abort" count_is aborted 1
wait_for 30 "the source let go" mic_free
check 3 '
kinds = [x["rec"] for x in page]
assert kinds[-3:] == ["error", "end", "aborted"], kinds
assert [x.get("error") for x in page if x["rec"] == "error"] == ["aborted"], page
assert not [h for h in host if h["ev"] in ("error", "end") or (h["ev"] == "result" and h["final"])], host
' || fail "dictation 3's events"
pass "an abort gets nothing from the app: the page says aborted"

# Without interim results only the final text comes.
queue '{"to":"page","do":"rec","interim":false}'
wait_for 60 "the fourth dictation's audiostart" count_is audiostart 4
speak
wait_for 120 "the fourth dictation's end" count_is end 4
check 4 '
results = [h for h in host if h["ev"] == "result"]
assert len(results) == 1 and results[0]["final"] and "forward" in results[0]["text"], host
assert [x["rec"] for x in page if x["rec"] == "result"] == ["result"], page
' || fail "dictation 4's events"
wait_for 30 "the source let go" mic_free
pass "without interim results the app sends the final text alone"

# Stopped before anything was said; a language without a model.
queue '{"to":"page","do":"rec","stopAt":"audiostart"}'
wait_for 60 "the fifth dictation's end" count_is end 5
check 5 '
assert [(x["rec"], x.get("error")) for x in page if x["rec"] in ("error", "end", "result")] == [("error", "no-speech"), ("end", None)], page
' || fail "dictation 5's events"
queue '{"to":"page","do":"rec","lang":"fr-FR"}'
wait_for 60 "the sixth dictation's end" count_is end 6
check 6 '
assert [(h["ev"], h.get("error")) for h in host] == [("start", None), ("error", "language-not-supported"), ("end", None)], host
' || fail "dictation 6's events"
pass "nothing said: no-speech; French: language-not-supported"

# Spoken from the moment the page has "start": heard whole.
queue '{"to":"page","do":"rec"}'
wait_for 60 "the seventh dictation's start" count_is start 7
speak
wait_for 120 "the seventh dictation's end" count_is end 7
check 7 '
kinds = [x["rec"] for x in page]
assert kinds[:2] == ["start", "audiostart"] and kinds[-1] == "end", kinds
final = [x for x in page if x["rec"] == "result" and x["final"]]
assert len(final) == 1 and "go forward" in final[0]["text"], final
' || fail "dictation 7's events"
wait_for 30 "the source let go" mic_free
pass "speech from \"start\" on is heard whole: \"go forward\" in the final result"

# Nothing said: the dictation ends on its own after the initial silence and lets the source go.
queue '{"to":"page","do":"rec"}'
wait_for 60 "the eighth dictation's start" count_is start 8
wait_for 15 "the silent dictation's end" count_is end 8
check 8 '
assert [(h["ev"], h.get("error")) for h in host if h["ev"] in ("error", "end", "result")] == [("error", "no-speech"), ("end", None)], host
' || fail "dictation 8's events"
wait_for 10 "the source let go after the silence" mic_free
pass "nothing said: no-speech and end on their own, the source let go"

# The recognizer's own log stays out of the app's standard error.
! grep -q "Current configuration" "$T/app.err" || fail "the recognizer's settings on standard error"

# No sound server: the sound cannot be captured.
kill "$PULSE"
wait "$PULSE" 2>/dev/null || true
queue '{"to":"page","do":"rec"}'
wait_for 60 "the ninth dictation's end" count_is end 9
check 9 '
assert [(h["ev"], h.get("error")) for h in host] == [("start", None), ("error", "audio-capture"), ("end", None)], host
' || fail "dictation 9's events"
grep -q "^vexmoor-app: dictation: " "$T/app.err" || fail "no word of the failed source on standard error"
shot dictation
pass "no sound server: audio-capture, said on standard error"
no_toolkit_warnings || fail "toolkit warnings"
