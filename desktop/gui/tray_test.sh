#!/usr/bin/env bash
# The tray's side of the app with real stand-ins on D-Bus: keep-awake through a fake logind
# on a private system bus, a notification through a fake notification daemon and its click,
# the hidden-icon banner of the tray check (hook), dictation with the fake recognizer, and
# the frame-capture hook's pictures and its stop.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
mkdir -p "$T/desk" "$T/film" "$T/reg/entry1" "$T/reg/entry2"

# A private system bus with logind on it, and a notification daemon on the session bus.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$T/sysbus" --print-address=3 3>"$T/sysbus.addr" \
  2>"$T/sysbus.err" &
PIDS+=($!)
wait_for 10 "the private system bus" test -s "$T/sysbus.addr"
export DBUS_SYSTEM_BUS_ADDRESS=$(head -1 "$T/sysbus.addr")
"$PY" -u "$HERE/../../tests/tools/fake_desktop_bus.py" login1 "$T/login1.log" >"$T/login1.out" 2>"$T/login1.err" &
PIDS+=($!)
"$PY" -u "$HERE/../../tests/tools/fake_desktop_bus.py" notifications "$T/notify.log" >"$T/notify.out" 2>"$T/notify.err" &
PIDS+=($!)
wait_for 20 "the fake logind" grep -q ready "$T/login1.out"
wait_for 20 "the fake notification daemon" grep -q ready "$T/notify.out"
"$PY" -u "$HERE/../../tests/tools/fake_desktop_bus.py" watcher "$T/watcher.log" >"$T/watcher.out" 2>"$T/watcher.err" &
PIDS+=($!)
wait_for 20 "the fake tray host" grep -q ready "$T/watcher.out"

# The notification area's entries: another program's, and this one's, not promoted.
printf 'C:\\Other\\tool.exe' >"$T/reg/entry1/ExecutablePath"
printf '1' >"$T/reg/entry1/IsPromoted"
printf '{6D809377-6AF0-444B-8957-A3773F02200E}\\Vexmoor\\vexmoor-app.exe' >"$T/reg/entry2/ExecutablePath"
printf '0' >"$T/reg/entry2/IsPromoted"
export VEXMOOR_DESK_TRAY_REGKEY="$T/reg" VEXMOOR_DESK_TRAY_EXE='C:\Program Files\Vexmoor\vexmoor-app.exe'
export VEXMOOR_DESK_ASK_LOG="$T/ask.log" VEXMOOR_DESK_ASK_GO=tray VEXMOOR_DESK_QUIET=1
export VEXMOOR_DESK_VOICE_SAY="$T/say.txt"
printf 'hello world\r\n!not-allowed\n' >"$T/say.txt"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

# Keep-awake: on at start (no awake.txt), then off and on again from the page.
wait_for 20 "the start's inhibitor" grep -q '"what": "idle:sleep"' "$T/login1.log"
grep -q '"mode": "block"' "$T/login1.log" || fail "inhibitor mode: $(cat "$T/login1.log")"
queue '{"to":"page","do":"post","msg":{"t":"awake.set","on":false,"id":5}}'
wait_for 20 "the answer to awake off" log_has "x.get('host')=={'id':5,'t':'h.awake','on':False,'held':False}"
[ "$(cat "$T/desk/awake.txt")" = off ] && [ "$(od -An -c "$T/desk/awake.txt" | tr -d ' ')" = 'off\n' ] || fail "awake.txt"
wait_for 20 "the inhibitor released" grep -q released "$T/login1.log"
queue '{"to":"page","do":"post","msg":{"t":"awake.set","on":true,"id":6}}'
wait_for 20 "the answer to awake on" log_has "x.get('host')=={'id':6,'t':'h.awake','on':True,'held':True}"
[ "$(grep -c idle:sleep "$T/login1.log")" = 2 ] || fail "two inhibitors: $(cat "$T/login1.log")"
pass "keep-awake holds logind's idle:sleep block and answers held"

# The tray check: hidden twice, the banner, the hook presses its button.
# (3 s and 5 s after the start on an idle machine; the waits are the unit test's table)
wait_for 40 "the tray banner's question and its button" grep -q '"t":"open"' "$T/ask.log"
"$PY" - "$T/ask.log" <<'PY' || fail "ask log: $(cat "$T/ask.log")"
import sys, json
e = [json.loads(l) for l in open(sys.argv[1])]
asks = [x for x in e if x["t"] == "ask" and x["key"] == "tray"]
assert len(asks) == 1, e
assert asks[0]["head"] == "Show Vexmoor in the taskbar" and asks[0]["button"] == "Open Settings", asks
assert asks[0]["hint"].startswith("Its icon is in the hidden icons"), asks
kinds = [(x["t"], x["key"]) for x in e]
i = kinds.index(("ask", "tray"))
assert kinds[i + 1:i + 3] == [("go", "tray"), ("open", "ms-settings:taskbar")], kinds
PY
settled
shot tray-banner
pass "the hidden tray entry shows the banner; the hook opens the taskbar settings (quiet)"

# The tray icon registers with the tray host; its menu holds the tray rows.
wait_for 60 "the tray icon" grep -q '"item"' "$T/watcher.log"
"$PY" "$HERE/../../tests/tools/fake_desktop_bus.py" menu "$T/watcher.log" >"$T/menu.json" || fail "no tray menu: $(cat "$T/watcher.log")"
"$PY" - "$T/menu.json" <<'PY' || fail "tray menu: $(cat "$T/menu.json")"
import sys, json
rows = json.load(open(sys.argv[1]))
labels = [r.get("label") for r in rows]
# The account has no login of vxm's here, so its device folder is never known: remote control
# reads as starting, and the switch row offers to turn it off.
assert labels[0] == "Remote control: starting" and not rows[0]["enabled"], rows
assert labels[1] == "Nothing needs you" and not rows[1]["enabled"], rows
for want in ("Open Vexmoor", "New chat", "Sessions...", "Turn remote control off", "Report a bug...", "Quit"):
    assert want in labels, (want, labels)
# The Agents pane is on (VEXMOOR_DESK_AGENTS unset): its row follows New chat.
assert labels.index("Agents") == labels.index("New chat") + 2, labels
assert "Turn remote control on..." not in labels, labels
PY
pass "the tray icon registers; its menu has the tray rows"

# A notification while another program's window is in front, and its click.
xdotool search --onlyvisible --name 'Vexmoor' >/dev/null || fail "no window"
xmessage -name other -geometry +1300+850 "another program" &
PIDS+=($!)
wait_for 20 "the other window" xdotool search --onlyvisible --classname other
xdotool windowfocus --sync "$(xdotool search --onlyvisible --classname other | head -1)"
queue '{"to":"page","do":"post","msg":{"t":"notify","title":"Reply from Ann","body":"<b>done</b> & more","open":"#s=s42"}}'
wait_for 20 "the notification" test -s "$T/notify.log"
"$PY" - "$T/notify.log" <<'PY' || fail "notification: $(cat "$T/notify.log")"
import sys, json
n = json.loads(open(sys.argv[1]).readline())
assert n["summary"] == "Reply from Ann", n
assert n["body"] == "&lt;b&gt;done&lt;/b&gt; &amp; more", n
assert n["actions"][:1] == ["default"], n
PY
nid=$("$PY" -c "import json;print(json.loads(open('$T/notify.log').readline())['id'])")
echo "invoke $nid default" >>"$T/notify.log.cmd"
wait_for 20 "the route opened" log_has "x.get('host')=={'t':'open','hash':'#s=s42'}"
pass "notify shows an escaped notification; its click opens the route"

# Dictation with the fake recognizer.
queue '{"to":"page","do":"rec"}'
wait_for 20 "the first dictation's end" log_has "x.get('rec')=='end'"
"$PY" - "$URL" <<'PY' || fail "dictation events"
import sys, json, urllib.request
e = json.load(urllib.request.urlopen(sys.argv[1] + "/_dev/test/log"))["entries"]
host = [x["host"] for x in e if "drive" in x and isinstance(x.get("host"), dict) and x["host"].get("t") == "rec"]
want = [{"ev": "start"}, {"ev": "audiostart"}, {"ev": "level", "v": 0.6},
        {"ev": "result", "text": "hello", "final": False, "conf": 0},
        {"ev": "level", "v": 0.6}, {"ev": "result", "text": "hello world", "final": False, "conf": 0},
        {"ev": "result", "text": "hello world", "final": True, "conf": 0.92}, {"ev": "end"}]
got = [{k: v for k, v in h.items() if k not in ("t", "id")} for h in host]
assert got == want, got
page = [(x["rec"], x.get("text"), x.get("final")) for x in e if "rec" in x]
assert page == [("start", None, None), ("audiostart", None, None), ("result", "hello", False),
                ("result", "hello world", False), ("result", "hello world", True), ("end", None, None)], page
PY
queue '{"to":"page","do":"rec","twice":true}'
wait_for 20 "the second dictation's end" log_has "x.get('rec')=='error'"
wait_for 20 "the second end" bash -c "curl -sf '$URL/_dev/test/log' | grep -o '\"rec\": *\"end\"' | wc -l | grep -q 2"
"$PY" - "$URL" <<'PY' || fail "the second dictation"
import sys, json, urllib.request
e = json.load(urllib.request.urlopen(sys.argv[1] + "/_dev/test/log"))["entries"]
page = [x for x in e if "rec" in x]
i = max(j for j, x in enumerate(page) if x["rec"] == "end" and j < len(page) - 1) + 1
second = [(x["rec"], x.get("error"), x.get("name")) for x in page[i:]]
assert second == [("throw", None, "InvalidStateError"), ("start", None, None), ("error", "not-allowed", None),
                  ("end", None, None)], second
PY
pass "dictation: hello world heard word by word, then not-allowed; a second start throws"

# The film (a start of its own: frames are big): frames of the window's width, then stop
# quits without a question.
kill "$APP"
wait "$APP" 2>/dev/null || true
VEXMOOR_DESK_FILM="$T/film" start_app "$T/metrics.txt"
wait_for 30 "two frames" test -s "$T/film/f-0001.bmp"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
width=$(xwininfo -id "$win" | sed -n 's/.*Width: *//p')
"$PY" - "$T/film/f-0000.bmp" "$width" <<'PY' || fail "the first frame"
import sys, struct
b = open(sys.argv[1], "rb").read()
assert b[:2] == b"BM", b[:2]
size, off = struct.unpack("<I4xI", b[2:14])
w, h, planes, bits = struct.unpack("<iiHH", b[18:30])
assert off == 54 and size == len(b), (off, size, len(b))
assert w == int(sys.argv[2]) and h > 0 and planes == 1 and bits == 24, (w, h)
assert len(b) == 54 + ((w * 3 + 3) // 4 * 4) * h
PY
shot tray-window
touch "$T/film/stop"
for _ in $(seq 1 600); do kill -0 "$APP" 2>/dev/null || break; sleep 0.1; done
kill -0 "$APP" 2>/dev/null && fail "the app did not quit on stop"
wait "$APP" || fail "the app's exit code"
[ ! -s "$T/dialogs.txt" ] || fail "a question was asked: $(cat "$T/dialogs.txt")"
pass "the film writes BMP frames of the window's width; stop quits without a question"
