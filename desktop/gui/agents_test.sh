#!/usr/bin/env bash
# The app and its helper as a person meets them: the app signed in on the service's chat page,
# the helper a desk host of the test's own (fakehost.py) that logs what the app writes and
# says what the test drops for it. The chat page's sidebar requests reach the helper, the
# helper's questions are real dialogs answered with keys, its links reach the browser hook, a
# hello it never answers is answered for it, and `vxm desk helper` shows and restarts it.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
# The helper's questions are real dialogs here, answered with keys.
fake_host_env '[]'
export VEXMOOR_DESK_PICK_FOLDER="$T/code"
# 101 sessions (the page gets 100) and one live tab.
"$PY" - "$T/fake/mode.json" <<'PY'
import json, sys
rows = [{"id": "s-%d" % i, "provider": "claude", "title": "Session %d" % i, "tab": i % 3, "pinned": i == 1,
         "extra": "not passed on"} for i in range(101)]
json.dump({"sessions": rows, "tabs": [{"tab": 4, "kind": "agent", "provider": "claude", "title": "Claude Code",
                                      "live": True, "strip": True}]}, open(sys.argv[1], "w"))
PY
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"

host_lines() { "$PY" -c "import json,sys; [print(json.loads(l)['line']) for l in open(sys.argv[1]) if 'line' in json.loads(l)]" "$T/fake/log.jsonl"; }
to_app() { printf '%s\n' "$@" >"$T/fake/send.new" && mv "$T/fake/send.new" "$T/fake/send"; }

# An empty tab list brings nothing back: no helper at start.
[ ! -e "$T/fake/log.jsonl" ] || fail "a helper started for '[]': $(cat "$T/fake/log.jsonl")"

# The sidebar's first list starts it: the account, then the hello; its argv ends desk-host.
queue '{"to":"page","do":"post","msg":{"t":"others.list"}}'
wait_for 30 "the helper's hello" fake_has "x.get('line')=='{\"t\":\"h.hello\"}'"
host_lines >"$T/lines.txt"
head -1 "$T/lines.txt" | grep -q '^{"t":"h.account","account":' || fail "first line: $(head -1 "$T/lines.txt")"
[ "$(sed -n 2p "$T/lines.txt")" = '{"t":"h.hello"}' ] || fail "second line: $(sed -n 2p "$T/lines.txt")"
fake_has "x.get('argv') and x['argv'][-1]=='desk-host'" || fail "argv: $(head -1 "$T/fake/log.jsonl")"
pass "'[]' starts no helper; the first others.list starts it with its account and hello"

# The sessions reach the page: 100 rows, the 22 members in order, nothing else.
wait_for 30 "the sidebar's sessions" log_has "isinstance(x.get('host'),dict) and x['host'].get('t')=='others' and 'order' in x"
curl -sf "$URL/_dev/test/log" | "$PY" -c '
import sys, json
e = [x for x in json.load(sys.stdin)["entries"] if isinstance(x.get("host"), dict) and x["host"].get("t") == "others"]
# Each sessions row list is logged with its key order; the page may hear the list twice.
e = [x for x in e if "order" in x] or e
s, order = e[-1]["host"]["sessions"], e[-1].get("order")
assert len(s) == 100, len(s)
keys = ["id","provider","title","was","state","parent","activity","mode","need","project","gist","dir","series",
        "last","tab","kids","pinned","archived","collapsed","closable","blank","bg"]
assert order == keys and all(sorted(r.keys()) == sorted(keys) for r in s), order
assert s[1]["id"] == "s-1" and s[1]["pinned"] is True and s[2]["tab"] == 2 and s[0]["pinned"] is False, s[1]
' || fail "the sessions the page got"
pass "h.sessions reaches the page as others: 100 of 101 rows, 22 members in order"

queue '{"to":"page","do":"post","msg":{"t":"others.pin","provider":"claude","sid":"s-1","on":true}}'
queue '{"to":"page","do":"post","msg":{"t":"others.pin","provider":"claude","sid":"s 1; rm","on":true}}'
queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"claude","sid":"s-2"}}'
want_pin='{"t":"h.sess.pin","provider":"claude","sid":"s-1","on":true,"name":"","title":"","where":""}'
wait_for 30 "the pin" fake_has "x.get('line')=='$want_pin'"
wait_for 30 "the resume" fake_has "x.get('line')=='{\"t\":\"h.tab.resume\",\"provider\":\"claude\",\"sid\":\"s-2\"}'"
host_lines >"$T/lines.txt"
! grep -q 'rm"' "$T/lines.txt" || fail "a session id with other characters reached the helper"
pass "others.pin and others.open reach the helper exactly; a bad id does not"

# The helper's questions: a confirm with both labels, Escape; a choice of three, Return.
to_app '{"t":"native.confirm","rid":7,"title":"Remove the worktree?","text":"It goes for good.","yes":"Remove","no":"Keep"}'
wait_for 30 "the confirm dialog" xdotool search --onlyvisible --name '^Remove the worktree\?$'
settled
shot agents-confirm
import -window root "$T/confirm.png"
press_in "^Remove the worktree\?$" Escape
wait_for 30 "the confirm's answer" fake_has "x.get('line')=='{\"t\":\"native.confirmed\",\"rid\":7,\"ok\":false}'"
to_app '{"t":"native.choose","rid":8,"title":"Which one?","text":"Pick","buttons":["One","Two","Three",4]}'
wait_for 30 "the choice dialog" xdotool search --onlyvisible --name '^Which one\?$'
settled
import -window root "$T/choose.png"
shot agents-choose
press_in "^Which one\?$" Return
wait_for 30 "the choice's answer" fake_has "x.get('line')=='{\"t\":\"native.chosen\",\"rid\":8,\"i\":0}'"
pass "native.confirm is a dialog titled by its title (Escape: ok false); native.choose with Return answers 0"

# Links: an https one with a place reaches the browser hook, one holding a quote does not.
to_app '{"t":"h.open","url":"https://example.org/it\"s","where":"side"}' \
  '{"t":"h.open","url":"https://example.org/docs?a=1","where":"side"}'
wait_for 30 "the link in the browser hook" grep -q 'example.org/docs' "$T/browser.txt"
! grep -q "it\"s\|it's" "$T/browser.txt" || fail "a link with a quote opened: $(cat "$T/browser.txt")"
pass "h.open: https with a place opens in the recording browser; one with a quote is dropped"

# A chat's commands: hx.call reaches the helper renamed, its other members as they were.
queue '{"to":"page","do":"post","msg":{"t":"hx.call","id":"c-1","tool":"run","args":{"cmd":"ls","n":[1,2]}}}'
# (The test service hands the page its steps with their keys sorted: that is the page's order.)
wait_for 30 "the call" fake_has "x.get('line')=='{\"t\":\"h.hx.call\",\"args\":{\"cmd\":\"ls\",\"n\":[1,2]},\"id\":\"c-1\",\"tool\":\"run\"}'"
queue '{"to":"page","do":"post","msg":{"t":"hx.bring","id":"b-1","project":"me/app"}}'
queue '{"to":"page","do":"post","msg":{"t":"hx.bring","id":"b-2","project":"noslash"}}'
wait_for 30 "the bring" fake_has "x.get('line')=='{\"t\":\"h.hx.bring\",\"id\":\"b-1\",\"project\":\"me/app\",\"dir\":\"$T/code\"}'"
! fake_has "'b-2' in x.get('line','')" || fail "a project without / was brought"
# A hello the helper never answers is answered for it with the helper's 409.
queue '{"to":"page","do":"post","msg":{"t":"xd.call","id":"x-1","op":"hello"}}'
wait_for 30 "the hello relayed" fake_has "x.get('line','').startswith('{\"t\":\"h.xd.call\",\"id\":\"x-1\"')"
start=$SECONDS
wait_for 30 "the helper reply" log_has "isinstance(x.get('host'),dict) and x['host'].get('id')=='x-1' and x['host'].get('status')==409 and x['host'].get('code')=='helper'"
[ $((SECONDS - start)) -le 3 ] || fail "the helper reply took $((SECONDS - start)) s"
pass "hx.call and hx.bring reach the helper; an unanswered xd.call hello gets the 409 helper reply"

# Bad lines from the helper: each dropped, and the app keeps serving.
"$PY" - "$T/fake/send.new" <<'PY'
import sys
out = open(sys.argv[1], "wb")
out.write(b"not json\n{}\n{\"t\":\n")
out.write(b"{\"t\":\"h.tab\",\"tab\":{\"tab\":-1,\"live\":true}}\n")
out.write(b"{\"t\":\"h.tab\",\"tab\":{\"tab\":9007199254740992,\"live\":true,\"title\":\"" + b"x" * 100000 + b"\"}}\n")
out.write(b"{\"t\":\"h.hx.out\",\"s\":\"\\ud800\"}\n")
out.write(b"[" * 10000 + b"\n")
out.write(b"{\"t\":\"native.choose\",\"rid\":9,\"buttons\":[" + b",".join([b"\"b\""] * 100) + b"]\n")
out.write(b"{\"t\":\"h.xd.reply\",\"x\":\"" + b"y" * (4 << 20) + b"\"}\n")
PY
mv "$T/fake/send.new" "$T/fake/send"
wait_for 30 "the bad lines sent" fake_has "x.get('sent',0)>4000000"
# The cut-off choose line is no JSON object and asks nothing; a later one still does.
to_app '{"t":"native.choose","rid":10,"title":"Still here?","buttons":["Yes"]}'
wait_for 30 "a dialog after the bad lines" xdotool search --onlyvisible --name '^Still here\?$'
press_in "^Still here\?$" Return
wait_for 30 "its answer" fake_has "x.get('line')=='{\"t\":\"native.chosen\",\"rid\":10,\"i\":0}'"
kill -0 "$APP" || fail "the app ended"
pass "bad helper lines are dropped and the app keeps serving"

# `vxm desk helper`: the status names the app; a restart over a current keeper keeps the tab.
# The chat's command ends first (a running one would hold the restart): its done line reaches the page.
to_app '{"t":"h.hx.done","id":"c-1","ok":true}'
wait_for 30 "the done line on the page" log_has "isinstance(x.get('host'),dict) and x['host'].get('t')=='h.hx.done'"
export VEXMOOR_DESK_DIR="$T/desk"
"$BIN/vxm" desk helper status --json >"$T/status.json" || fail "status: $(cat "$T/status.json")"
"$PY" -c "import json,sys; j=json.load(open(sys.argv[1])); assert j['app']['pid']==$APP, j" "$T/status.json" ||
  fail "status: $(cat "$T/status.json")"
old=$("$PY" -c "import json; print([json.loads(l)['pid'] for l in open('$T/fake/log.jsonl') if 'argv' in json.loads(l)][0])")
code=0
"$BIN/vxm" desk helper restart >"$T/restart.out" 2>&1 || code=$?
[ "$code" = 0 ] || fail "restart exit $code: $(cat "$T/restart.out")"
new=$("$PY" -c "import json; print([json.loads(l)['pid'] for l in open('$T/fake/log.jsonl') if 'argv' in json.loads(l)][-1])")
[ "$new" != "$old" ] || fail "no new helper"
grep -qF "Restarted Vexmoor's helper (its link pid $old); the session keeper kept all 1 live tab running; new link pid $new" \
  "$T/restart.out" || fail "restart said: $(cat "$T/restart.out")"
wait_for 30 "the old helper's end of input" fake_has "x.get('eof') and x['pid']==$old"
pass "vxm desk helper status names the app; restart over a current keeper keeps the live tab"

# Requests that are none: garbage, a megabyte, an unknown verb; each deleted, none answered.
for req in 'garbage' "$(head -c 1000000 /dev/zero | tr '\0' x)" 'explode r-1'; do
  printf '%s\n' "$req" >"$T/desk/helper.req"
  wait_for 30 "the request taken" bash -c "! test -e '$T/desk/helper.req'"
done
"$BIN/vxm" desk helper status --json >"$T/status2.json" || fail "status after bad requests"
[ "$(stat -c %a "$T/desk/helper.json")" = 600 ] || fail "helper.json is not 0600"
[ "$(stat -c %a "$T/desk/helper-restart.json")" = 600 ] || fail "helper-restart.json is not 0600"
pass "bad helper.req files are deleted and ignored; the state files are the owner's only"

no_toolkit_warnings || fail "toolkit warnings"
