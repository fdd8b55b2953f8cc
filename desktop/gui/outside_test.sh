#!/usr/bin/env bash
# A page's own script leaving the app, in the chat page and in a terminal tab: location.href,
# assign and replace, a form's POST, a scripted click and a meta refresh, toward another site
# that records every request reaching it, a name that resolves nowhere, a port that refuses
# and a mail address.
# Nothing reaches any of them from the app's web profile, the browser gets each address once,
# and the page stays the document it was, on the screen as before.
#
# It runs in a network namespace of its own with only the loopback up, so a wrong answer cannot
# send a name lookup or a packet anywhere else.
if [ "${VEXMOOR_OWN_NETNS:-}" != 1 ]; then
  # A person who is not root gets the namespace inside a user namespace of their own. The
  # session bus is started again inside: the one outside may listen on an abstract socket,
  # which belongs to the network namespace it was made in.
  flags=-n
  [ "$(id -u)" = 0 ] || flags=-rn
  if ! why=$(unshare "$flags" true 2>&1); then
    echo "skip: no network namespace of our own here: $why"
    exit 77
  fi
  exec unshare "$flags" sh -c 'ip link set lo up && VEXMOOR_OWN_NETNS=1 exec dbus-run-session -- bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/common.sh"
start_x
start_service
start_site
app_env "$T/desk"
stand_in_opener
: >"$T/opened.txt"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page's driver" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/' and not x.get('console')"

# A port of the other site's address where nothing listens (the namespace is ours alone, so no
# one takes it before the steps are done).
REFUSED=$("$PY" -c "import socket; s=socket.socket(); s.bind(('127.0.0.2',0)); print(s.getsockname()[1])")
[ -n "$REFUSED" ] || fail "no free port"

site_hits() { grep -c 'HTTP/1\.' "$T/site.err" || true; }
# The mark of the newest document of a view (CONSOLE "" for the chat page).
doc_of() {
  curl -sf "$URL/_dev/test/log" | "$PY" -c "
import sys, json
d = [x['doc'] for x in json.load(sys.stdin)['entries'] if x.get('ev') == 'driver' and (x.get('console') or '') == '$1']
print(d[-1] if d else '')"
}
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
shot_of() {
  settled
  import -window "$win" "$T/$1.png"
  [ -n "$SHOTS" ] && cp "$T/$1.png" "$SHOTS/$1.png"
  return 0
}
# Pixels that differ between two shots in the window's top 160 rows: the strip, and the page's
# heading and account line, which another document (an error page, another site) would not
# show. Below them the service's page lists what the app sent it, and a terminal tab's page
# still asks for its pane there for a while, until a scroll bar shows at the right edge.
differ() {
  local f
  for f in "$1" "$2"; do convert "$T/$f.png" -crop x160+0+0 +repage -gravity East -chop 40x0 "$T/$f-top.png"; done
  compare -metric AE -fuzz 8% "$T/$1-top.png" "$T/$2-top.png" null: 2>&1 | cut -d' ' -f1 || true
}

STEP=0
# leave QUEUE HOW URL: the page that reads QUEUE leaves for URL by HOW; the browser gets URL,
# and the page then answers a step from the same document, the one it was before ($DOC), whose
# own world sees no Navigation API.
leave() {
  local q=$1 how=$2 url=$3
  STEP=$((STEP + 1))
  queue "{\"to\":\"$q\",\"do\":\"leave\",\"how\":\"$how\",\"url\":\"$url\"}"
  wait_for 30 "$how toward $url in the browser" grep -qxF -- "$url" "$T/opened.txt"
  [ "$(site_hits)" = 0 ] || fail "$how toward $url reached the other site: $(grep 'HTTP/1\.' "$T/site.err")"
  queue "{\"to\":\"$q\",\"do\":\"stay\",\"msg\":{\"id\":$STEP}}"
  wait_for 30 "the page's answer after $how toward $url" log_has "x.get('did')=='stay' and x.get('id')==$STEP"
  log_has "x.get('did')=='stay' and x.get('id')==$STEP and x.get('doc')=='$DOC' and x.get('nav')=='undefined'" ||
    fail "the page did not stay after $how toward $url: $(curl -s "$URL/_dev/test/log" | tail -c 700)"
}

# every_way QUEUE VIEW: each way toward the site; an address, a form's POST and a click toward
# a name that resolves nowhere and toward a port that refuses.
every_way() {
  local q=$1 view=$2 how
  for how in href assign replace submit click meta; do leave "$q" "$how" "$SITE/away.html?$view-$how"; done
  for how in href submit click; do
    leave "$q" "$how" "http://nowhere.invalid/x?$view-$how"
    leave "$q" "$how" "http://127.0.0.2:$REFUSED/x?$view-$how"
  done
  # A mail address goes to the mail program as a click on its link would.
  for how in href assign replace; do leave "$q" "$how" "mailto:ann@example.test?subject=$view-$how"; done
  [ "$(site_hits)" = 0 ] || fail "requests reached the other site from the $view: $(grep 'HTTP/1\.' "$T/site.err")"
}

# The chat page.
DOC=$(doc_of "")
[ -n "$DOC" ] || fail "no mark of the chat page"
shot_of chat-before
every_way page chat
shot_of chat-after
n=$(differ chat-before chat-after)
[ "${n:-1000000}" -lt 300 ] || fail "the chat page looks different after the steps ($n pixels)"
[ "$(grep -c . "$T/opened.txt")" = "$STEP" ] || fail "browser calls: $(cat "$T/opened.txt")"
pass "the chat page's scripted loads outside go to the browser alone and the page stays"

# A terminal tab of the chat computer: its page also reads the queue "page", which the steps
# above no longer need.
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key ctrl+alt+t
wait_for 45 "the terminal tab's page" log_has "x.get('ev')=='driver' and (x.get('console') or '').startswith('desk-')"
console=$(curl -sf "$URL/_dev/test/log" | "$PY" -c "
import sys, json
print([x['console'] for x in json.load(sys.stdin)['entries'] if x.get('ev') == 'driver' and x.get('console')][-1])")
DOC=$(doc_of "$console")
shot_of term-before
before=$STEP
every_way term term
shot_of term-after
n=$(differ term-before term-after)
[ "${n:-1000000}" -lt 300 ] || fail "the terminal tab looks different after the steps ($n pixels)"
[ "$(grep -c . "$T/opened.txt")" = "$STEP" ] || fail "browser calls: $(cat "$T/opened.txt")"
[ "$STEP" -gt "$before" ] || fail "no steps in the terminal tab"
pass "a terminal tab's scripted loads outside go to the browser alone and the tab stays"
echo "0 failed"
