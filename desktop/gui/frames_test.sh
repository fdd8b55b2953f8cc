#!/usr/bin/env bash
# Frames, windows and senders in the chat page: a frame of another site loads in its frame
# and never reaches the system opener unless a person clicks in it; a top-page load of
# another site and a window.open without a click go to the opener; neither a same-origin
# frame nor a page that changed its address with history.pushState can post to the app.
source "$(dirname "$0")/common.sh"
start_x
start_service
start_site
app_env "$T/desk"
stand_in_opener
: >"$T/opened.txt"

# The other site: an embedded page that says when it loaded (its first load goes on to a
# second page of its own once it has said so: leaving at once would cancel its report), and the
# pages a click or a window leads to.
cat >"$T/site/embed.html" <<EOF
<!doctype html><html><head><meta charset="utf-8"><title>Embedded</title></head>
<body style="margin:0;background:#fde">
<a href="$SITE/away.html" style="display:block;height:100vh;font:40px sans-serif;padding:2em">An embedded page</a>
<script>
fetch('$URL/test/log',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({frame:location.search})})
  .finally(()=>{if(location.search==='?hop=1')location.replace('embed.html?hop=2');});
</script></body></html>
EOF
echo '<!doctype html><title>Away</title><h1>Away</h1>' >"$T/site/away.html"

# Signed in through a web ticket, straight onto the chat page.
mkdir -p "$T/desk/accounts/dev@vexmoor.test"
echo dev@vexmoor.test >"$T/desk/accounts/dev@vexmoor.test/email.txt"
curl -sf -X POST "$URL/_dev/web/ticket" -d '{}' | "$PY" -c 'import sys,json; print(json.load(sys.stdin)["web_ticket"])' >"$T/ticket.txt"
export VEXMOOR_DESK_ACCOUNT=dev@vexmoor.test VEXMOOR_DESK_TICKET_FILE="$T/ticket.txt"
start_app "$T/metrics.txt"
wait_for 60 "the chat page's driver" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

opened() { grep -c . "$T/opened.txt" || true; }

# Frames of another site, loaded one after the other and moving on inside their frame.
for hop in 1 3; do queue "{\"to\":\"page\",\"do\":\"frame\",\"url\":\"$SITE/embed.html?hop=$hop\"}"; done
for q in '?hop=1' '?hop=2' '?hop=3'; do wait_for 30 "the frame's load $q" log_has "x.get('frame')=='$q'"; done
settled
shot frame
[ "$(opened)" = 0 ] || fail "a frame's load reached the opener: $(cat "$T/opened.txt")"
pass "frames of another site load in their frames"

# A person's click in the frame: the link opens outside.
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
xdotool mousemove --window "$win" 500 400 click 1
wait_for 30 "the click's link outside" has "$T/opened.txt" "$SITE/away.html"
pass "a click in a frame opens its link outside"

# The top page itself going to another site (no click): outside, and the view stays.
: >"$T/opened.txt"
queue "{\"to\":\"page\",\"do\":\"nav\",\"url\":\"$SITE/away.html#top\"}"
wait_for 30 "the top page's load outside" has "$T/opened.txt" "$SITE/away.html#top"
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":3}}'
wait_for 30 "the chat page still there" log_has "x.get('drive')=='/app/' and x.get('host',{}).get('id')==3"
[ "$(opened)" = 1 ] || fail "opener calls: $(cat "$T/opened.txt")"
pass "the top page's load of another site opens outside"

# window.open without a click goes through the new-window rule: a web link opens outside,
# a file opens nothing.
: >"$T/opened.txt"
queue '{"to":"page","do":"open","url":"file:///etc/passwd"}'
queue "{\"to\":\"page\",\"do\":\"open\",\"url\":\"$SITE/away.html?window\"}"
wait_for 30 "the window's link outside" has "$T/opened.txt" "$SITE/away.html?window"
[ "$(opened)" = 1 ] || fail "opener calls: $(cat "$T/opened.txt")"
pass "window.open without a click opens web links outside"

# A same-origin frame tries every way to the app; the app must not answer it (id 41),
# while the page's own post (id 42) is answered.
queue '{"to":"page","do":"iframe-post","same":true,"msg":{"t":"accounts","id":41}}'
wait_for 30 "the same-origin frame's try" log_has "'iframe' in x"
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":42}}'
# The page's own post came after the frame's: once it is answered, the frame's was not.
wait_for 30 "the page's own answer" log_has "x.get('host',{}).get('id')==42"
log_has "x.get('host',{}).get('id')==41" && fail "the app answered a same-origin frame"
pass "a same-origin frame cannot post"

# A frame of another site moving itself to a mail address: no click asked for it, so it stays
# in its frame; the top page's own one, after it, goes to the mail program once.
: >"$T/opened.txt"
cat >"$T/site/mail.html" <<EOF
<!doctype html><html><head><meta charset="utf-8"><title>Mail</title></head><body><script>
location.href='mailto:frame@example.test';
fetch('$URL/test/log',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({frame:'mail'})});
</script></body></html>
EOF
queue "{\"to\":\"page\",\"do\":\"frame\",\"url\":\"$SITE/mail.html\"}"
wait_for 30 "the frame's move to a mail address" log_has "x.get('frame')=='mail'"
queue '{"to":"page","do":"nav","url":"mailto:top@example.test"}'
wait_for 30 "the top page's mail address outside" has "$T/opened.txt" "mailto:top@example.test"
[ "$(opened)" = 1 ] || fail "opener calls: $(cat "$T/opened.txt")"
pass "a frame's mail address stays in its frame and the top page's goes out once"

# The research page may not post, also once it has made its address "/app/".
queue "{\"to\":\"page\",\"do\":\"nav\",\"url\":\"$URL/research\"}"
wait_for 30 "the research page's driver" log_has "x.get('ev')=='driver' and x.get('drive')=='/research'"
queue '{"to":"page","do":"push","path":"/app/"}'
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":44}}'
wait_for 30 "the post after pushState" log_has "x.get('drive')=='/app/' and x.get('did')=='post' and x.get('id')==44"
# A pause, not a wait: a refused post leaves no trace to wait for, and nothing this page may
# send is answered, so no later answer proves the app has passed it. An answer the app did
# give would reach this page and its log within the pause; the navigation after it would
# drop one still on its way.
sleep 2
queue "{\"to\":\"page\",\"do\":\"nav\",\"url\":\"$URL/app/\"}"
wait_for 30 "the chat page again" "$PY" -c "
import json,urllib.request,sys
e=json.load(urllib.request.urlopen('$URL/_dev/test/log'))['entries']
sys.exit(0 if sum(1 for x in e if x.get('ev')=='driver' and x.get('drive')=='/app/')>=2 else 1)"
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":45}}'
wait_for 30 "the chat page's answer" log_has "x.get('host',{}).get('id')==45"
log_has "x.get('host',{}).get('id')==44" && fail "the app answered the research page under /app/"
pass "a pushState to /app/ does not make a page the chat page"
echo "0 failed"
