#!/usr/bin/env bash
# Remote control in the app as a person meets it, with a stand-in `vxm` that logs each command
# line and its environment: the three background runs at start, a device asking to join (a
# real question answered with Return), a device that joined by itself (the strip's notice),
# this computer waiting to join (the strip's banner), a peer driving it (the title), and the
# service page's switch and its questions.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
person_env "$T/desk"
mkdir -p "$T/bin" "$T/dev"
# The stand-in: `remote` and `device` runs are logged ("argv" and each word in brackets, then
# the VEXMOOR_ variables, then "end") and answered; everything else is the real vxm's.
cat >"$T/bin/vxm" <<SH
#!/bin/bash
case "\$3 \$4" in
  "remote "*|"device "*) ;;
  *) exec "$BIN/vxm" "\$@" ;;
esac
# Under a lock, so runs that start together never mix their lines (bash's printf writes a line
# at a time).
rec=\$({ printf argv; for a in "\$@"; do printf ' [%s]' "\$a"; done; echo; env | grep '^VEXMOOR_' | sort | sed 's/^/env /'; echo end; })
{ flock 9; printf '%s\n' "\$rec" >>"$T/vxm.log"; } 9>>"$T/vxm.lock"
case "\$4 \$5" in
  "status --json") echo '{"v":1,"on":true,"running":true,"member":true,"name":"box","device":"D1","dir":"$T/dev","join":null,"earlier":[],"locked":[]}' ;;
  "on --auto"|"watch --keep") exec sleep 600 ;;
  "devices --json") echo '{"devices":[{"id":"D1","name":"box","kind":"linux","fingerprint":"AAAA-BBBB","online":true,"this":true},{"id":"D2","name":"Laptop","kind":"windows","fingerprint":"CCCC-DDDD","online":true,"this":false}]}' ;;
  "sessions --json") echo '{"devices":[{"device":"D1","name":"box","online":true,"sessions":[{"id":"t1","kind":"term","title":"here-shell","state":"running"}]},{"device":"D2","name":"Laptop","online":true,"sessions":[{"id":"s7","kind":"term","title":"far-build","state":"running"}]}]}' ;;
  "log --json") echo '{"lines":[]}' ;;
  "pending --json") echo '{"pending":[]}' ;;
  "shares --json") echo 'vxm: no sharing here'; exit 1 ;;
  "add --confirm-dir")
    d=\$6
    printf '%s' '{"state":"code","code":"K7QX-2MPL-9ZRT","expires_in":300}' >"\$d/add.json"
    # The device confirms once the person has read the code off the page.
    for _ in \$(seq 1 1200); do [ -f "$T/dev/code.seen" ] && break; sleep 0.1; done
    printf '%s' '{"state":"confirm","name":"w11","kind":"windows","fingerprint":"EEEE-FFFF"}' >"\$d/add.json"
    for _ in \$(seq 1 600); do [ -f "\$d/add.answer" ] && break; sleep 0.1; done
    [ "\$(cat "\$d/add.answer" 2>/dev/null)" = yes ] && printf '%s' '{"state":"done","name":"w11"}' >"\$d/add.json" ;;
esac
exit 0
SH
chmod 755 "$T/bin/vxm"
export VEXMOOR_VXM="$T/bin/vxm" VEXMOOR_DESK_ACCOUNT=dev@vexmoor.test VEXMOOR_DESK_AGENTS=0 PATH="$T/bin:$PATH"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

# runs WORDS: the logged runs whose words hold WORDS, one a line.
runs() { grep '^argv' "$T/vxm.log" 2>/dev/null | grep -F -- "$1" || true; }
ran() { [ -n "$(runs "$1")" ]; }

wait_for 30 "the status run" ran "[remote] [status] [--json]"
wait_for 30 "the background join" ran "[remote] [on] [--auto] [--keep] [--kind] [linux]"
wait_for 30 "the device watch" ran "[device] [watch] [--keep]"
ACC=$(runs "[status]" | head -1 | sed 's/^argv \[--config-dir\] \[\([^]]*\)\].*/\1/')
case "$ACC" in "$T/desk/accounts/"*) ;; *) fail "account folder: $ACC" ;; esac
for w in "[remote] [status] [--json]" "[remote] [on] [--auto] [--keep] [--kind] [linux]" "[device] [watch] [--keep]"; do
  [ "$(runs "$w" | head -1)" = "argv [--config-dir] [$ACC] ${w}" ] || fail "command line: $(runs "$w")"
done
# Each run's environment: the account, the service, the credential mode, and no other app variable.
"$PY" - "$T/vxm.log" "$ACC" "$URL" <<'PY' || fail "environment: $(head -40 "$T/vxm.log")"
import sys
log, acc, url = sys.argv[1:4]
runs, cur = [], None
for line in open(log):
    line = line.rstrip("\n")
    if line.startswith("argv"):
        cur = {"argv": line, "env": {}}
    elif line.startswith("env ") and cur is not None:
        k, _, v = line[4:].partition("=")
        cur["env"][k] = v
    elif line == "end" and cur is not None:
        runs.append(cur)
        cur = None
assert len(runs) >= 3, runs
for r in runs[:3]:
    e = r["env"]
    assert e.get("VEXMOOR_CONFIG_DIR") == acc, r
    assert e.get("VEXMOOR_URL") == url, r
    assert e.get("VEXMOOR_CREDENTIALS") == "folder", r
    assert e.get("VEXMOOR_EXPECT_ACCOUNT"), r
    assert set(e) <= {"VEXMOOR_CONFIG_DIR", "VEXMOOR_URL", "VEXMOOR_CREDENTIALS", "VEXMOOR_EXPECT_ACCOUNT",
                      "VEXMOOR_DESK_DIR"}, sorted(e)
PY
pass "at start: status, the background join and the device watch, for the account, with its environment only"

# A device asks to join: its name holds "}" and quotes.
cat >"$T/dev/pending.new" <<'JSON'
{"pending":[{"req":"r1","name":"Work } \"laptop\"","kind":"windows","fingerprint":"K7QX-2M","created":1,"expires":9999999999,"replaces":"","auto":false,"where":"near Paris, FR"}],"added":[],"auto_own":false}
JSON
mv "$T/dev/pending.new" "$T/dev/pending.json"
wait_for 30 "the join question" dialog_up "^Approve a new device\?$"
shot join-question
press_in "^Approve a new device\?$" Return
wait_for 30 "the approve run" ran "[remote] [approve] [r1] [--expect] [K7QX-2M]"
# The same file again asks nothing. The app reads the file on a tick: a later file that still
# holds r1 before a new request r3 is read after the touched one, and the question it brings
# up is r3's alone (an r1 asked again would come first, and its Return approve r1 again).
touch "$T/dev/pending.json"
cat >"$T/dev/pending.new" <<'JSON'
{"pending":[{"req":"r1","name":"Work } \"laptop\"","kind":"windows","fingerprint":"K7QX-2M","created":1,"expires":9999999999,"replaces":"","auto":false,"where":"near Paris, FR"},{"req":"r3","name":"Den","kind":"linux","fingerprint":"R3R3-R3","created":2,"expires":9999999999,"replaces":"","auto":false,"where":""}],"added":[],"auto_own":false}
JSON
mv "$T/dev/pending.new" "$T/dev/pending.json"
wait_for 30 "the next request's question" dialog_up "^Approve a new device\?$"
press_in "^Approve a new device\?$" Return
wait_for 30 "the approve run of r3" ran "[remote] [approve] [r3] [--expect] [R3R3-R3]"
wait_for 30 "the question closed" bash -c '! xdotool search --onlyvisible --name "^Approve a new device\?$"'
[ "$(runs "[approve]" | wc -l)" = 2 ] || fail "approved again: $(runs "[approve]")"
[ "$(runs "[approve] [r1]" | wc -l)" = 1 ] || fail "r1 approved twice"
pass "a request is asked natively; Return runs approve r1 --expect K7QX-2M; the same file asks nothing again"

# A device added by the group's rule: the strip's notice.
cat >"$T/dev/pending.new" <<'JSON'
{"pending":[],"added":[{"id":"dev-2","name":"vexmoor-research","kind":"linux","where":"near Ashburn, US","at":1}],"auto_own":true}
JSON
mv "$T/dev/pending.new" "$T/dev/pending.json"
wait_for 30 "the added notice" grep -q '"key":"rc-added"' "$T/ask.log"
"$PY" - "$T/ask.log" <<'PY' || fail "ask log: $(cat "$T/ask.log")"
import sys, json
e = [json.loads(l) for l in open(sys.argv[1])]
a = [x for x in e if x["t"] == "ask" and x["key"] == "rc-added"]
assert a[0]["head"] == "Added vexmoor-research (near Ashburn, US)" and a[0]["button"] == "Remove", a
assert "Approve my new computers automatically" in a[0]["hint"], a
PY
# The first read also starts the accessibility registry.
a11y dump >/dev/null 2>&1 || true
a11y_wait 60 "Added vexmoor-research (near Ashburn, US)"
a11y press Remove || fail "no Remove: $(a11y dump)"
wait_for 30 "the revoke run" ran "[remote] [revoke] [id:dev-2] [--yes]"
wait_for 30 "the notice gone" bash -c "! grep -q . <(\"$PY\" -W ignore \"$HERE/atspi.py\" dump | grep -F 'Added vexmoor-research')"
pass "an added device shows on the strip: Added vexmoor-research (near Ashburn, US); its Remove runs revoke id:dev-2 --yes"

# This computer waits to join: the strip's banner says where to approve it.
printf '%s' '{"req":"r9","fingerprint":"K7QX-2M","expires":9999999999,"name":"box","phone":"iphone","auto":false}' >"$T/dev/join.json"
wait_for 30 "the join banner" strip_has "s.get('join') and s['join'].get('text')=='Approve this computer on your iPhone'"
rm "$T/dev/join.json"
wait_for 30 "the join banner gone" strip_has "not s.get('join')"
pass "join.json with an iPhone: the strip says Approve this computer on your iPhone, and goes"

# A peer drives this computer: the title says so until it is gone.
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
printf '%s' '{"pid":1,"online":[],"driving":[{"conn":"c1","peer":"D2","peer_name":"Lap\u202etop","svc":"term","detail":"","origin":"device","since":1,"detached":false}]}' >"$T/dev/active.json"
title_is() { xdotool getwindowname "$win" | grep -q "$1"; }
wait_for 30 "the driven title" title_is "^BEING DRIVEN by Laptop - "
shot driven
rm "$T/dev/active.json"
wait_for 30 "the title back" bash -c "! xdotool getwindowname $win | grep -q 'BEING DRIVEN'"
pass "active.json driving Laptop: the title begins BEING DRIVEN by Laptop - until it is gone (bidi control dropped)"

# The service page's settings row.
queue '{"to":"page","do":"post","msg":{"t":"remote.state"}}'
wait_for 30 "the state" log_has "isinstance(x.get('host'),dict) and x['host'].get('t')=='h.remote.state'"
curl -sf "$URL/_dev/test/log" | "$PY" -c '
import sys, json
e = [x for x in json.load(sys.stdin)["entries"] if isinstance(x.get("host"), dict) and x["host"].get("t") == "h.remote.state"]
h = e[-1]["host"]
assert h == {"t": "h.remote.state", "on": True, "state": "on", "member": True, "name": "box", "code": "",
             "fingerprint": "", "device": "D1", "where": "", "hint": "", "lost_key": False, "earlier": [],
             "locked": False}, h
' || fail "remote.state"
queue '{"to":"page","do":"post","msg":{"t":"remote.set","on":true}}'
wait_for 30 "the turn-on question" dialog_up "^Turn on remote control for this computer\?$"
ran "[remote] [on] [--kind]" && fail "ran before the answer"
press_in "^Turn on remote control for this computer\?$" Return
wait_for 30 "the turn-on" ran "[remote] [on] [--kind] [linux] [--no-wait]"
wait_for 30 "its answer" log_has "x.get('host')=={'t':'h.remote.done','op':'on','ok':True,'text':'Remote control is on.'}"
queue '{"to":"page","do":"post","msg":{"t":"remote.set","on":false}}'
wait_for 30 "the turn-off" ran "[remote] [off]"
queue '{"to":"page","do":"post","msg":{"t":"remote.revoke","dev":"a;rm","name":"x"}}'
wait_for 30 "bad device" log_has "x.get('host')=={'t':'h.remote.done','op':'revoke','ok':False,'text':'bad device'}"
queue '{"to":"page","do":"post","msg":{"t":"remote.approve","req":"r2","name":"x"}}'
wait_for 30 "no code" log_has "x.get('host')=={'t':'h.remote.done','op':'approve','ok':False,'text':'That request is not complete. Open it from your devices list.'}"
ran "[revoke] [id:a;rm]" && fail "a shell line reached vxm"
pass "the service page: its state, Turn on asked then run, off at once, a bad device and a request without a code refused"

# The Sessions page, in the main web view (the Agents page that would frame it is not on here).
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/term.txt"\n' "$T" >"$T/bin/x-terminal-emulator"
chmod 755 "$T/bin/x-terminal-emulator"
# The service page's own terminal request on an agent session of another device.
queue '{"to":"page","do":"post","msg":{"t":"xd.term","dev":"D2","sid":"s:7"}}'
wait_for 30 "the session's terminal" grep -qF "remote attach id:D2 s:7" "$T/term.txt"
queue '{"to":"page","do":"post","msg":{"t":"xd.term","dev":"a;rm","sid":"s1"}}'
wait_for 30 "a refused terminal" log_has "x.get('host')=={'t':'h.xd.term','ok':False,'error':'Could not open a terminal window.'}"
grep -qF "a;rm" "$T/term.txt" && fail "a shell line reached a terminal"
pass "the service page's xd.term opens remote attach id:D2 s:7; a shell line is refused with its message"
queue '{"to":"page","do":"post","msg":{"t":"sessions.share"}}'
# Each read walks the whole accessible tree: on a loaded machine one takes seconds.
a11y_wait 150 "far-build"
settled
shot sessions
[ -n "$SHOTS" ] || import -window root "$T/sessions.png"
a11y press "Lift here" 1 && fail "Lift here on this computer's own session"
a11y press "Lift here" || fail "no Lift here: $(a11y dump)"
wait_for 30 "the lift run" ran "[remote] [lift] [id:D2] [s7] [--to] [this]"
# The finished lift has the page fetch its lists again and draw them anew: a walk of the tree
# in between finds the buttons half made, so the press is tried until the list stands.
wait_for 60 "the second Open" a11y press Open 1
wait_for 30 "the terminal on s7" grep -qF "remote attach id:D2 s7" "$T/term.txt"
grep -qF -- "--config-dir '$ACC' remote attach" "$T/term.txt" || fail "terminal account: $(cat "$T/term.txt")"
# Its search path is the person's, as the RED UVE pane's runs get it, not the app's own.
grep -qF "export PATH='$T/home/.local/bin:" "$T/term.txt" || fail "terminal PATH: $(cat "$T/term.txt")"
pass "Sessions: Lift here only on the other device's session runs lift id:D2 s7 --to this; Open starts a terminal on remote attach id:D2 s7 as the account, on the person's PATH"
a11y press Revoke || fail "no Revoke"
a11y_wait 60 "Revoke Laptop?"
a11y press "Revoke Laptop?" || fail "no second Revoke: $(a11y dump)"
wait_for 30 "the revoke of D2" ran "[remote] [revoke] [id:D2] [--yes]"
# A run of the first click would have started before the second's.
[ "$(runs "[remote] [revoke] [id:D2]")" = "$(runs "[remote] [revoke] [id:D2] [--yes]")" ] &&
  [ "$(runs "[remote] [revoke] [id:D2]" | wc -l)" = 1 ] || fail "revoked on the first click: $(runs "[revoke] [id:D2]")"
pass "Sessions: Revoke asks with a second click, then runs revoke id:D2 --yes"
a11y press "Add a device" || fail "no Add a device"
a11y_wait 60 "K7QX-2MPL-9ZRT"
: >"$T/dev/code.seen"
a11y_wait 60 "Add it"
a11y press "Add it" || fail "no Add it"
wait_for 30 "the answer" test -f "$ACC/../../../dev/addui/add.answer" -o -f "$T/dev/addui/add.answer"
[ "$(cat "$T/dev/addui/add.answer")" = yes ] || fail "add.answer: $(cat "$T/dev/addui/add.answer")"
[ "$(stat -c %a "$T/dev/addui/add.answer")" = 600 ] && [ "$(stat -c %a "$T/dev/addui")" = 700 ] || fail "modes"
a11y_wait 60 "Added w11"
pass "Sessions: Add a device shows the code, Add it writes add.answer yes (0600 in a 0700 folder), then Added"
