#!/usr/bin/env bash
# An agent asks the person to look: the real app signed in, its helper the tests' desk host
# (fakehost.py) sending "h.pane.attn" lines; the request shows on its tab's view with Done, is
# read over AT-SPI and seen on screenshots, and Done pressed with the mouse reaches the host.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
fake_host_env '[]'
own_a11y_bus
"$PY" - "$T/fake/mode.json" <<'PY'
import json, sys
tabs = [{"tab": 4, "kind": "agent", "provider": "codex", "title": "Live one", "live": True},
        {"tab": 5, "kind": "agent", "provider": "claude", "title": "Other one", "live": True}]
rows = [{"id": "s-4", "provider": "codex", "title": "Live one", "tab": 4, "last": 80},
        {"id": "s-5", "provider": "claude", "title": "Other one", "tab": 5, "last": 70}]
json.dump({"sessions": rows, "tabs": tabs}, open(sys.argv[1], "w"))
PY
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

to_app() { printf '%s\n' "$@" >"$T/fake/send.new" && mv "$T/fake/send.new" "$T/fake/send"; }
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
win() { xdotool search --onlyvisible --pid "$APP" | tail -1; }

queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"codex","sid":"s-4","tab":4}}'
wait_for 60 "the terminal of tab 4" fake_has "x.get('line','').startswith('{\"t\":\"h.tab.size\",\"tab\":4,')"
import -window root "$T/before.png"

# Tab 4's request and one of no tab show on tab 4's view; tab 5's does not.
to_app '{"t":"h.pane.attn","id":"a1","tab":4,"ctab":0,"reason":"agent","text":"Sign in, please","where":"the login form"}' \
  '{"t":"h.pane.attn","id":"x-pw-1","tab":0,"ctab":7,"reason":"signin","text":"The bridge asks too"}' \
  '{"t":"h.pane.attn","id":"a2","tab":5,"ctab":0,"reason":"agent","text":"Not for this view"}'
wait_for 30 "the banner's text" page_says "Sign in, please"
page_says "the login form" || fail "no where: $(cat "$T/said.txt")"
page_says "The bridge asks too" || fail "the request of no tab is not on tab 4's view"
page_silent "Not for this view" || fail "tab 5's request shows on tab 4's view"
# The banner's yellow stands on the screen above the terminal.
yellow() { import -window root "$T/attn.png" && "$PY" "$HERE/pixels.py" "$T/attn.png" fff3c4 >"$T/yellow.txt" && [ -s "$T/yellow.txt" ]; }
wait_for 30 "the banner's colour on screen" yellow
[ -n "$SHOTS" ] && cp "$T/attn.png" "$SHOTS/attention.png"
pass "tab 4's view shows its request with where, and the request of no tab; not tab 5's"

# Done pressed with the mouse on the first banner: its button stands at the band's right end.
read -r top bottom left right <"$T/yellow.txt"
xdotool mousemove $((right - 30)) $(((top + bottom) / 2)) click 1
wait_for 30 "h.pane.done for a1" fake_has "x.get('line')=='{\"t\":\"h.pane.done\",\"id\":\"a1\"}'"
to_app '{"t":"h.pane.attn.off","id":"a1","why":"done: the person clicked Done in the browser pane"}'
wait_for 30 "the first banner to go" page_silent "Sign in, please"
page_says "The bridge asks too" || fail "the other banner went too"
pass "Done pressed with the mouse sends h.pane.done with its id; h.pane.attn.off takes that banner away"

# Tab 5's view shows its own and the one of no tab; the last going leaves no banner at all.
queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"claude","sid":"s-5","tab":5}}'
wait_for 30 "tab 5's request on its view" page_says "Not for this view"
page press "Done: Not for this view" || fail "no Done on tab 5's banner"
wait_for 30 "h.pane.done for a2" fake_has "x.get('line')=='{\"t\":\"h.pane.done\",\"id\":\"a2\"}'"
to_app '{"t":"h.pane.attn.off","id":"a2","why":"done"}' '{"t":"h.pane.attn.off","id":"x-pw-1","why":"resolved"}'
wait_for 30 "every banner gone" page_silent "The bridge asks too"
no_yellow() { import -window root "$T/after.png" && "$PY" "$HERE/pixels.py" "$T/after.png" fff3c4 >"$T/yellow.txt" && [ ! -s "$T/yellow.txt" ]; }
wait_for 30 "no banner colour left" no_yellow
[ -n "$SHOTS" ] && cp "$T/after.png" "$SHOTS/attention-after.png"
pass "tab 5's view shows its request; Done there answers it; with none open no banner is drawn"
