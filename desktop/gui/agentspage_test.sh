#!/usr/bin/env bash
# The Agents page as a person meets it: the real app signed in on the service's chat page, its
# helper the tests' desk host (fakehost.py), the page read and pressed over AT-SPI as a screen
# reader does, keys typed with xdotool, the clipboard filled with xclip and the terminal read
# off screenshots.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
fake_host_env '[]'
# The page is read over the accessibility bus, started before the app so that it finds it.
unset NO_AT_BRIDGE
export GTK_A11Y=atspi
# A launcher the session bus would start by itself would have the bus's own home, which other
# runs share: the test's home goes to the bus first, and the test's own launcher is waited for
# without asking for it (which would start one).
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME DISPLAY
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$T/a11y.log" 2>&1 &
PIDS+=($!)
a11y_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q 'boolean true'
}
wait_for 30 "the accessibility bus" a11y_up
# Its address for the app and every reader at once: asking the launcher each time can go
# unanswered on a busy machine.
AT_SPI_BUS_ADDRESS=$(dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress |
  sed -n 's/.*string "\(.*\)"/\1/p')
[ -n "$AT_SPI_BUS_ADDRESS" ] || fail "no accessibility bus address"
export AT_SPI_BUS_ADDRESS
"$PY" - "$T/fake/mode.json" <<'PY'
import json, sys
rows = [{"id": "s-1", "provider": "claude", "title": "<b>Bar one</b>", "tab": 0, "last": 100},
        {"id": "s-2", "provider": "claude", "title": "<img src=x onerror=alert(1)>", "tab": 0, "last": 90},
        {"id": "s-3", "provider": "codex", "title": "Live one", "tab": 4, "last": 80}]
json.dump({"sessions": rows, "tabs": [{"tab": 4, "kind": "agent", "provider": "codex", "title": "Live one",
                                      "live": True}]}, open(sys.argv[1], "w"))
PY
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

to_app() { printf '%s\n' "$@" >"$T/fake/send.new" && mv "$T/fake/send.new" "$T/fake/send"; }
# A reader that loses the accessibility bus for a moment (a busy machine) tries again.
page() {
  local i
  for i in 1 2 3 4 5; do
    "$PY" "$HERE/atpage.py" Agents "$@" && return 0
    [ $? = 1 ] && return 1
    sleep 1
  done
  return 1
}
page_says() { page text >"$T/said.txt" 2>"$T/said.err" && grep -qF -- "$1" "$T/said.txt"; }
page_silent() { ! page_says "$1"; }
lines_now() { wc -l <"$T/fake/log.jsonl"; }
# tab_in SINCE TAB: the bytes of the h.tab.in lines for TAB logged after line SINCE, as Python
# writes them (repr).
tab_in() {
  "$PY" - "$T/fake/log.jsonl" "$1" "$2" <<'PY'
import base64, json, sys
out = b""
for l in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    line = json.loads(l).get("line")
    if not line:
        continue
    m = json.loads(line)
    if m.get("t") == "h.tab.in" and m.get("tab") == int(sys.argv[3]):
        out += base64.b64decode(m["b64"])
print(repr(out))
PY
}
tab_in_is() { [ "$(tab_in "$1" "$2")" = "$3" ]; }
# out TAB PYTHON_BYTES: the host writes those bytes to the tab's terminal.
out() { to_app "$("$PY" -c 'import base64,json,sys; print(json.dumps({"t":"h.tab.out","tab":int(sys.argv[1]),"b64":base64.b64encode(eval(sys.argv[2])).decode()}))' "$1" "$2")"; }
win() { xdotool search --onlyvisible --pid "$APP" | tail -1; }

# The chat page asks for the Accounts view: the page comes up beside the chat and greets the host.
queue '{"to":"page","do":"post","msg":{"t":"others.view","view":"accounts"}}'
wait_for 60 "the page's h.pane.hello" fake_has "x.get('line')=='{\"t\":\"h.pane.hello\"}'"
wait_for 30 "the page's h.lanes" fake_has "x.get('line')=='{\"t\":\"h.lanes\"}'"
idx="$T/desk/web/_agents/page/index.html"
grep -q "default-src 'none'" "$idx" || fail "the written page has no default-src 'none'"
! grep -qiE "https?:" "$idx" || fail "the written page names an http(s) source: $(grep -oiE '.{30}https?:.{30}' "$idx" | head -3)"
wait_for 30 "the page over AT-SPI" page_says "Open at login"
page text >"$T/text.txt"
for w in Setup Accounts Credit '<b>Bar one</b>' '<img src=x onerror=alert(1)>'; do
  grep -qxF -- "$w" "$T/text.txt" || fail "the page does not read '$w': $(head -40 "$T/text.txt")"
done
pass "others.view accounts shows the page: h.pane.hello, h.lanes, a closed policy; Setup, Accounts, Credit; titles as text"

# The older-helper banner: only a helper of another build ("draft" below 2 or none) that holds
# live sessions shows it; a fresh start with this build's helper does not. h.error is text.
page_silent "Vexmoor Desktop updated" || fail "a banner at a fresh start with this build's helper"
to_app '{"t":"h.state","draft":1,"tabs":[{"tab":4,"kind":"agent","provider":"codex","title":"Live one","live":false}]}' \
  '{"t":"h.error","error":"after the idle state"}'
wait_for 30 "the line after the state" page_says "after the idle state"
page_silent "Vexmoor Desktop updated" || fail "a banner for an older helper that runs no session"
to_app '{"t":"h.state","tabs":[{"tab":4,"kind":"agent","provider":"codex","title":"Live one","live":true}]}'
wait_for 30 "the banner for an older helper with a live session" page_says "Vexmoor Desktop updated"
to_app '{"t":"h.state","draft":2,"tabs":[{"tab":4,"kind":"agent","provider":"codex","title":"Live one","live":true}]}'
wait_for 30 "the banner to go" page_silent "Vexmoor Desktop updated"
to_app '{"t":"h.state","draft":1,"tabs":[{"tab":4,"kind":"agent","provider":"codex","title":"Live one","live":true}]}'
wait_for 30 "the banner for draft 1" page_says "Vexmoor Desktop updated"
shot banner
to_app '{"t":"h.error","error":"Boom <i>x</i> <script>alert(2)</script>"}'
wait_for 30 "the error line" page_says "Boom <i>x</i> <script>alert(2)</script>"
pass "the banner: none at a fresh start or for an older helper without sessions, shown for one with a live session, gone at draft 2; h.error shows its text as text"

# "Open at login" writes the autostart entry, and again removes it.
entry="$XDG_CONFIG_HOME/autostart/vexmoor-desktop.desktop"
[ ! -e "$entry" ] || fail "an autostart entry before any press"
page press "Open at login" || fail "no Open at login control"
wait_for 30 "the autostart entry" test -s "$entry"
grep -q '^Exec="' "$entry" || fail "entry: $(cat "$entry")"
page press "Open at login"
wait_for 30 "the entry removed" test ! -e "$entry"
pass "Open at login writes the autostart entry and removes it again"

# An agent tab through others.open with its tab: the terminal sizes itself, a screenful of
# reverse video changes the picture, typed keys reach the host for that tab.
mark=$(lines_now)
queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"codex","sid":"s-3","tab":4}}'
wait_for 30 "the terminal's size" fake_has "x.get('line','').startswith('{\"t\":\"h.tab.size\",\"tab\":4,')"
# shot_differs FROM TO MIN: a screenshot taken now (kept as TO) differs from FROM in more than
# MIN pixels.
shot_differs() {
  import -window root "$2" 2>/dev/null || return 1
  local n
  n=$(compare -metric AE "$1" "$2" null: 2>&1 || true)
  [ "${n%%.*}" -gt "$3" ] 2>/dev/null
}
import -window root "$T/before.png"
out 4 'b"\x1b[2J\x1b[Hplain text here\r\n"'
wait_for 30 "the plain text drawn" shot_differs "$T/before.png" "$T/plain.png" 0
out 4 'b"\x1b[7m" + (b"x" * 200 + b"\r\n") * 60 + b"\x1b[0m"'
wait_for 30 "the reverse video drawn" shot_differs "$T/plain.png" "$T/reverse.png" 100000
[ -n "$SHOTS" ] && cp "$T/plain.png" "$T/reverse.png" "$SHOTS/"
changed=$(compare -metric AE "$T/plain.png" "$T/reverse.png" null: 2>&1 || true)
xdotool windowactivate --sync "$(win)" 2>/dev/null || xdotool windowfocus --sync "$(win)"
mark=$(lines_now)
xdotool type --delay 50 hi
xdotool key Return
wait_for 30 "hi and Enter" tab_in_is "$mark" 4 "b'hi\\r'"
pass "others.open with a tab shows its terminal: reverse video changes $changed pixels; hi and Enter reach the host as hi\\r"

# Wide characters take two cells and marks and zero-width characters none, as the terminal's
# engine counts them: the magenta "|" after each text stands in one pixel column on every line.
out 4 '("\x1b[0m\x1b[2J\x1b[H"
        "\u4e2d\u6587\x1b[38;2;255;0;255m|\x1b[0m<- wide\r\n\r\n"
        "abcd\x1b[38;2;255;0;255m|\x1b[0m<- narrow\r\n\r\n"
        "\U0001F600\U0001F600\x1b[38;2;255;0;255m|\x1b[0m<- emoji\r\n\r\n"
        "a\u20d7b\u200bc\u0301d\x1b[38;2;255;0;255m|\x1b[0m<- marks\r\n\r\n"
        "\u4e2d\u6587\u4e2d\x1b[2D\x1b[38;2;255;0;255m|\x1b[0m<- moved\r\n").encode()'
bars() { import -window root "$T/wide.png" && "$PY" "$HERE/pixels.py" "$T/wide.png" ff00ff >"$T/bars.txt" && [ "$(wc -l <"$T/bars.txt")" = 5 ]; }
wait_for 30 "five magenta bars" bars
[ -n "$SHOTS" ] && cp "$T/wide.png" "$SHOTS/wide.png"
[ "$(cut -d' ' -f3 "$T/bars.txt" | sort -u | wc -l)" = 1 ] || fail "the bars stand in different columns: $(cat "$T/bars.txt")"
pass "wide, narrow, emoji, marked and moved-over lines: each bar at pixel column $(cut -d' ' -f3 "$T/bars.txt" | head -1)"

# The last row is whole inside the window, with the banner shown, once it is closed and after
# the window is made smaller: the terminal asks for the rows its space has.
size_lines() {
  "$PY" - "$T/fake/log.jsonl" <<'PY'
import json, sys
print(sum(1 for l in open(sys.argv[1]) if json.loads(l).get("line", "").startswith('{"t":"h.tab.size","tab":4,')))
PY
}
more_sizes() { [ "$(size_lines)" -gt "$1" ]; }
last_rows() {
  "$PY" - "$T/fake/log.jsonl" <<'PY'
import json, sys
rows = [json.loads(json.loads(l)["line"])["rows"] for l in open(sys.argv[1])
        if json.loads(l).get("line", "").startswith('{"t":"h.tab.size","tab":4,')]
print(rows[-1])
PY
}
# The row painted magenta shows as one band of 16 pixel rows that ends inside the window.
row_shown() {
  import -window root "$T/last.png" && "$PY" "$HERE/pixels.py" "$T/last.png" ff00ff >"$T/lastbar.txt" || return 1
  eval "$(xdotool getwindowgeometry --shell "$(win)")"
  local top bottom
  read -r top bottom _ <"$T/lastbar.txt" || return 1
  [ "$(wc -l <"$T/lastbar.txt")" = 1 ] && [ $((bottom - top + 1)) = 16 ] && [ "$bottom" -lt $((Y + HEIGHT)) ]
}
last_row_whole() {
  local r end=$((SECONDS + 30))
  r=$(last_rows)
  out 4 "b'\x1b[0m\x1b[2J\x1b[$r;1H\x1b[48;2;255;0;255m\x1b[2K\x1b[0mx'"
  until row_shown; do
    [ $SECONDS -lt $end ] || fail "$1: the last row ($r) shows as '$(cat "$T/lastbar.txt")' in $(xdotool getwindowgeometry "$(win)")"
    sleep 0.2
  done
}
page_says "Vexmoor Desktop updated" || fail "no banner before the last-row check"
last_row_whole "with the banner"
cp "$T/last.png" "$T/last-banner.png"
[ -n "$SHOTS" ] && cp "$T/last.png" "$SHOTS/lastrow-banner.png"
rows_banner=$(last_rows)
n=$(size_lines)
page press "Close the notice" || fail "no Close on the banner"
wait_for 30 "a new size without the banner" more_sizes "$n"
[ "$(last_rows)" -gt "$rows_banner" ] || fail "no more rows without the banner: $(last_rows) against $rows_banner"
last_row_whole "without the banner"
[ -n "$SHOTS" ] && cp "$T/last.png" "$SHOTS/lastrow.png"
n=$(size_lines)
xdotool windowsize "$(win)" 900 577
wait_for 30 "a new size for the smaller window" more_sizes "$n"
last_row_whole "in the smaller window"
pass "the last row is whole inside the window: $rows_banner rows with the banner, more once it is closed, and after a resize"
# Back to the window's size, the keys to the terminal again (the banner's Close took them).
xdotool windowsize "$(win)" 1200 800
xdotool windowactivate --sync "$(win)" 2>/dev/null || xdotool windowfocus --sync "$(win)"
page focus "Terminal input" || fail "no terminal input to focus"

# Two files on the clipboard, one holding a quote: Ctrl+Shift+V gives the other's quoted path.
mkdir -p "$T/clip"
: >"$T/clip/plain.txt"
: >"$T/clip/a\"b.txt"
# clip TYPE FILE: the clipboard holds FILE as TYPE. xclip answers for it from a background
# process of its own, which may not own the clipboard yet when the command returns.
clip() {
  xclip -selection clipboard -t "$1" -i "$2"
  wait_for 30 "the clipboard to hold $2" bash -c 'xclip -selection clipboard -t "$1" -o | cmp -s - "$2"' _ "$1" "$2"
}
"$PY" -c 'import sys, urllib.parse; print("\r\n".join("file://" + urllib.parse.quote(p) for p in sys.argv[1:]), end="\r\n")' \
  "$T/clip/a\"b.txt" "$T/clip/plain.txt" >"$T/uris.txt"
clip text/uri-list "$T/uris.txt"
mark=$(lines_now)
xdotool key ctrl+shift+v
wait_for 30 "the pasted path" tab_in_is "$mark" 4 "b'\"$T/clip/plain.txt\" '"
pass "two files on the clipboard, one with a quote: the host gets the other's quoted path and a space"

# A picture: saved as PNG under pasted/ and pasted as its path; one of over 32 MiB of pixels is refused.
convert -size 40x30 xc:red "$T/clip/small.png"
clip image/png "$T/clip/small.png"
mark=$(lines_now)
xdotool key shift+Insert
# The earlier paste's lines are in the log too: only the picture's own path, sent after the
# mark and naming the file it saved, ends the wait.
picture_pasted() {
  png=$(ls "$T/desk/pasted/"*.png 2>/dev/null | head -1)
  [ -n "$png" ] && tab_in_is "$mark" 4 "b'\"$png\" '"
}
wait_for 30 "the pasted picture's path" picture_pasted
got=$(tab_in "$mark" 4)
[ -n "$png" ] && [ "$got" = "b'\"$png\" '" ] || fail "picture paste: $got, files: $(ls "$T/desk/pasted" 2>&1)"
[ "$(head -c 4 "$png" | od -An -tx1 | tr -d ' ')" = "89504e47" ] || fail "the pasted picture is no PNG"
basename "$png" | grep -qE '^[0-9]{8}-[0-9]{6}-[0-9]{3}\.png$' || fail "name: $png"
convert -size 4000x2200 xc:blue "$T/clip/big.png"
clip image/png "$T/clip/big.png"
mark=$(lines_now)
xdotool key ctrl+shift+v
wait_for 30 "the refusal's note" page_says "Nothing to paste: the clipboard holds no text, picture or file."
[ "$(tab_in "$mark" 4)" = "b''" ] || fail "a picture over 32 MiB of pixels was pasted"
[ "$(ls "$T/desk/pasted" | wc -l)" = 1 ] || fail "the big picture was saved"
pass "a picture is saved as PNG in pasted/ and pasted as its path; one of 35 MB of pixels is refused"

# What a host may send that a page must survive: shown as text, never run, still responsive.
to_app '{"t":"h.tab.out","tab":4,"b64":"!!not base64@@"}'
out 4 'b"\x1b[" + b";".join(b"1" for _ in range(10000)) + b"m after the parameters\r\n"'
out 4 '(b"\x1b[38;5;196m" + b"y" * 1000 + b"\x1b[0m") * 786'
out 4 'b"\x1b]0;" + b"t" * 300000'
out 4 'b"\x07\x1b[0m"'
"$PY" - "$T/fake/send.new" <<'PY'
import json, sys
rows = [{"id": "r-%d" % i, "provider": "claude", "title": "<img src=x onerror=alert(%d)> row %d" % (i, i),
         "last": i} for i in range(10000)]
open(sys.argv[1], "w").write(json.dumps({"t": "h.sessions", "sessions": rows}) + "\n")
PY
mv "$T/fake/send.new" "$T/fake/send"
wait_for 60 "the 10,000 sessions" page_says "9500 more sessions"
mark=$(lines_now)
xdotool windowactivate --sync "$(win)" 2>/dev/null || true
page focus "Terminal input" || true
xdotool type --delay 50 ok
wait_for 30 "keys after the flood" tab_in_is "$mark" 4 "b'ok'"
page_says "<img src=x onerror=alert(9998)> row 9998" || fail "a title is not shown as text"
# A line with bytes that are no UTF-8 arrives mended, and the lines of the same turn with it.
printf '{"t":"h.error","error":"bad \xff\xfe bytes"}\n{"t":"h.tab.waiting","tab":4,"n":3}\n' >"$T/fake/send.new"
mv "$T/fake/send.new" "$T/fake/send"
wait_for 30 "the mended error" page_says "bad $(printf '\xef\xbf\xbd\xef\xbf\xbd') bytes"
wait_for 30 "the line after it" page_says "3 waiting"
[ "$(xdotool search --onlyvisible --pid "$APP" | wc -l)" -le 2 ] || fail "a window opened: $(xdotool search --onlyvisible --pid "$APP")"
pass "broken base64, 10,000 CSI parameters, a 1 MiB line, an endless OSC, 10,000 sessions, bytes that are no UTF-8: the page stays responsive"
to_app "$("$PY" -c 'import json,sys; print(json.dumps({"t":"h.sessions","sessions":json.load(open(sys.argv[1]))["sessions"]}))' "$T/fake/mode.json")"
wait_for 30 "the short list again" page_silent "9500 more sessions"

# A session with no tab resumes; the host's h.tab.unknown says why nothing started.
queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"claude","sid":"s-1","title":"<b>Bar one</b>"}}'
wait_for 30 "the resume" fake_has "x.get('line')=='{\"t\":\"h.tab.resume\",\"provider\":\"claude\",\"sid\":\"s-1\"}'"
to_app '{"t":"h.tab.unknown","provider":"claude","sid":"s-1"}'
wait_for 30 "the page's answer" page_says "This conversation is not on this computer, so nothing was started."
pass "others.open of a session without a tab sends h.tab.resume; h.tab.unknown says the conversation is not here"
no_toolkit_warnings || fail "toolkit warnings"
