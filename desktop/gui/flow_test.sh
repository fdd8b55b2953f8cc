#!/usr/bin/env bash
# The desktop app as a person uses it, against the devservice: browser sign-in with PKCE,
# the login handed to vxm's protected store, links that leave the app, page requests and
# their senders, shortcuts, the bug report's picture, and the web session's renewal.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
printf -- '-\n1\n' >"$T/dialogs.txt"  # the dialogs' answers, in the order they come
start_app "$T/metrics.txt"
wait_for 60 "the first page" has "$T/metrics.txt" nav-done
wait_for 30 "the welcome page's driver" log_has "x.get('ev')=='driver' and x.get('drive')=='about:blank'"
shot welcome

# On the welcome page a bug report asks the person to sign in first (the dialog's answer and
# its text come from the dialog hook's files).
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key ctrl+shift+e
wait_for 30 "the sign-in-first alert" has "$T/dialogs.txt.log" "Report a bug"
has "$T/dialogs.txt.log" "Sign in first." || fail "alert: $(cat "$T/dialogs.txt.log")"
pass "a bug report waits for a sign-in"

# Sign-in: the welcome page asks, the browser gets the service's sign-in page.
queue '{"to":"page","do":"post","msg":{"t":"signin"}}'
wait_for 30 "the browser's sign-in URL" has "$T/browser.txt" "/signin/app?"
signin=$(cat "$T/browser.txt")
[[ "$signin" =~ ^$URL/signin/app\?state=[A-Za-z0-9_-]{22}\&cc=([A-Za-z0-9_-]{43})\&loop=[0-9]+$ ]] || fail "sign-in URL: $signin"
cc=${BASH_REMATCH[1]}
page=$(curl -sL "$signin")
[[ "$page" == *"You're signed in"* ]] || fail "the loopback page: $page"
acct="$T/desk/accounts/dev@vexmoor.test"
wait_for 45 "the account folder" has "$acct/email.txt" dev@vexmoor.test
wait_for 20 "the current account" has "$T/desk/current-account.txt" dev@vexmoor.test
[ -f "$acct/credentials.dpapi" ] || fail "credentials.dpapi missing"
[ ! -e "$acct/credentials.json" ] || fail "credentials.json left in the clear"
curl -sf "$URL/_dev/log" | "$PY" -c '
import sys, json, hashlib, base64
cc = sys.argv[1]
for line in sys.stdin:
    r = json.loads(line)
    if r["path"] == "/api/app/token":
        b = json.loads(r["body"])
        s = base64.urlsafe_b64encode(hashlib.sha256(b["verifier"].encode()).digest()).decode().rstrip("=")
        assert b["label"] == "Vexmoor for Linux", b
        assert s == cc, (s, cc)
        assert b["web"] is True
        sys.exit(0)
sys.exit(1)' "$cc" || fail "the token exchange"
pass "sign-in through the browser"
wait_for 45 "the chat page signed in" log_has "x.get('ev')=='load' and x.get('email')=='dev@vexmoor.test'"
wait_for 30 "the chat page's driver" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
has "$T/metrics.txt" ui-ready || wait_for 20 "ui-ready" has "$T/metrics.txt" ui-ready
shot chat

# Links: a service page outside the app opens in the browser, a file opens nothing.
rm -f "$T/browser.txt"
queue "{\"to\":\"page\",\"do\":\"nav\",\"url\":\"$URL/pricing\"}"
wait_for 30 "pricing in the browser" has "$T/browser.txt" "$URL/pricing"
[ "$(cat "$T/browser.txt")" = "$URL/pricing" ] || fail "browser file: $(cat "$T/browser.txt")"
rm -f "$T/browser.txt"
queue '{"to":"page","do":"nav","url":"file:///etc/passwd"}'
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":7}}'
wait_for 30 "the accounts answer" log_has "x.get('host')=={'id':7,'accounts':['dev@vexmoor.test']}"
[ ! -e "$T/browser.txt" ] || fail "file: URL opened $(cat "$T/browser.txt")"
log_has "x.get('drive')=='/app/' and x.get('did')=='nav'" || fail "the view left the chat page"
pass "links leave the app; the view stays"

# A sandboxed frame cannot reach the app.
queue '{"to":"page","do":"iframe-post","msg":{"t":"switch","account":"x@y"}}'
wait_for 30 "the frame's try" log_has "'iframe' in x"
log_has "x.get('iframe')==[]" || fail "a frame found a way: $(curl -s "$URL/_dev/test/log")"
# The app answers its page in order: once a later post is answered, the frame's was seen to.
queue '{"to":"page","do":"post","msg":{"t":"accounts","id":43}}'
wait_for 30 "the page's own answer" log_has "x.get('host',{}).get('id')==43"
[ "$(cat "$T/desk/current-account.txt")" = dev@vexmoor.test ] || fail "a frame switched the account"
pass "a sandboxed frame cannot post"

# Shortcuts and the bug report.
xdotool windowfocus --sync "$win" 2>/dev/null || true
xdotool key ctrl+n
wait_for 30 "new-chat" log_has "x.get('host')=={'t':'menu','cmd':'new-chat'}"
xdotool key ctrl+shift+e
wait_for 30 "the bug report" log_has "isinstance(x.get('host'),dict) and x['host'].get('cmd')=='bug' and x['host']['from']['screen']=='chat' and x['host']['from']['os']=='Linux'"
queue '{"to":"page","do":"post","msg":{"t":"capture","id":9}}'
wait_for 30 "the capture" log_has "isinstance(x.get('host'),dict) and x['host'].get('id')==9 and x['host'].get('png','').startswith('data:image/png;base64,') and len(x['host']['png'])>1000"
pass "shortcuts reach the page; the bug report has its picture"

# The main menu by its keys (the caption's pop-up: F10, then the access keys): Help, About,
# then "Copy version" puts it on the clipboard.
xdotool key F10
wait_for 20 "the main menu" menu_open
xdotool key h
wait_for 20 "the Help menu" menus_open 2
xdotool key a
wait_for 30 "the About question" has "$T/dialogs.txt.log" "About Vexmoor"
wait_for 30 "the version on the clipboard" bash -c "xclip -o -selection clipboard 2>/dev/null | grep -q '^Vexmoor .* for Linux$'"
pass "the main menu's About copies the version"
shot bug

# The web session ends; a reload renews it through vxm.
curl -sf -X POST "$URL/_dev/web/end" -d '{}' >/dev/null
xdotool key ctrl+r
wait_for 30 "the renewal" has "$T/metrics.txt" renew-ticket
wait_for 45 "the chat page signed in again" "$PY" -c "
import json,urllib.request,sys
e=json.load(urllib.request.urlopen('$URL/_dev/test/log'))['entries']
loads=[x for x in e if x.get('ev')=='load' and x.get('email')=='dev@vexmoor.test']
sys.exit(0 if len(loads)>=2 else 1)"
pass "the web session renews"

# A pane opened while signed in has a configuration folder of its own; one an earlier pane
# left is there too.
queue '{"to":"page","do":"post","msg":{"t":"term.open","kind":"vxm","tid":7}}'
wait_for 30 "the pane's configuration folder" test -f "$acct.kids/pane7/kid.json"
mkdir -p "$acct.kids/pane3"
printf '{"name":"pane3"}' >"$acct.kids/pane3/kid.json"

# Signing out: the page says so, then shows the service's sign-in; the app forgets the login,
# the web profile and the panes' folders and shows the welcome page.
queue '{"to":"page","do":"post","msg":{"t":"signout"}}'
queue "{\"to\":\"page\",\"do\":\"nav\",\"url\":\"$URL/login\"}"
wait_for 45 "the welcome page after signing out" "$PY" -c "
import json,urllib.request,sys
e=json.load(urllib.request.urlopen('$URL/_dev/test/log'))['entries']
sys.exit(0 if sum(1 for x in e if x.get('ev')=='driver' and x.get('drive')=='about:blank')>=2 else 1)"
wait_for 30 "the login forgotten" bash -c "[ ! -e '$acct/credentials.dpapi' ]"
wait_for 30 "the panes' folders removed" bash -c "[ ! -e '$acct.kids' ]"
[ ! -e "$acct/email.txt" ] || fail "email.txt left after signing out"
[ ! -e "$T/desk/current-account.txt" ] || fail "current-account.txt left after signing out"
# The welcome page's own profile started next, which deletes the forgotten one (its line
# stays for the next start, as WebKit may still write there for a moment).
[ ! -e "$T/desk/web/dev@vexmoor.test/cookies.sqlite" ] || fail "the signed-out web profile keeps its cookies"
has "$T/desk/web-forget.txt" "$T/desk/web/dev@vexmoor.test" || fail "the profile is not on the forget list"
[ -d "$T/desk/web/_welcome" ] || fail "no welcome profile"
pass "signing out forgets the login and the web profile"

# From the top page, a switch takes.
queue '{"to":"page","do":"post","msg":{"t":"switch","account":"x@y"}}'
wait_for 30 "the switch" has "$T/desk/current-account.txt" "x@y"
# x@y has no login here: its web session cannot be renewed and the welcome page returns.
wait_for 30 "the renewal's answer for x@y" has "$T/metrics.txt" renew-signin
pass "a switch from the top page takes"
shot switched
echo "$((0)) failed"
