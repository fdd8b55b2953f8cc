#!/usr/bin/env bash
# The RED UVE page's runs in a terminal window as a person meets them: a window manager, the
# app's real question answered with a key, and a stand-in terminal that opens a window of its
# own (and runs nothing). While that window holds the focus the page keeps its note and asks
# nothing; coming back to the app checks the tools once and finds what the terminal
# installed. The GitHub sign-in asks again on coming back the same way. The focus moves with
# xdotool, as a person's clicks move it.
source "$(dirname "$0")/common.sh"
start_x
start_wm
start_service
person_env "$T/desk"
signed_in_start

# Fake tools. jq and gh's sign-in answer only once the terminal's run "finished" (a file the
# test writes while the terminal has the focus); every run of them is logged.
tools="$T/tools"
mkdir -p "$tools" "$T/term"
cat >"$tools/jq" <<SH
#!/bin/sh
echo "\$*" >>"$T/jq.runs"
[ -e "$T/jq.done" ] || exit 1
echo jq-1.7.1
SH
cat >"$tools/gh" <<SH
#!/bin/sh
echo "\$*" >>"$T/gh.runs"
case "\$1 \$2" in
--version*) echo "gh version 2.40.0" ;;
"api user") [ -e "$T/gh.done" ] || exit 1; echo octo ;;
*) exit 1 ;;
esac
SH
# The terminal stand-in records its arguments and shows a window of its own, as a terminal
# does; what it was given is not run.
cat >"$T/term/x-terminal-emulator" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$T/term-args.\$\$"
exec xmessage -title "Stand-in terminal \$\$" "The run shows here."
SH
chmod +x "$tools/jq" "$tools/gh" "$T/term/x-terminal-emulator"
export PATH="$T/term:$PATH" VEXMOOR_DESK_EDU_TEST_PATH="$tools"

start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='load' and x.get('page')=='/app/'"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no app window"
queue '{"to":"page","do":"post","msg":{"t":"edu.show"}}'
wait_for 30 "the Learn AI tab" strip_has "[t for t in s['tabs'] if t['id']==s['active'] and t['kind']=='edu']"
page() { "$PY" -W ignore "$HERE/edupage.py" text >"$T/page.txt" 2>/dev/null; grep -qF -- "$1" "$T/page.txt"; }
no_check_running() { "$PY" -W ignore "$HERE/edupage.py" text >"$T/page.txt" 2>/dev/null && ! grep -q ": Checking" "$T/page.txt"; }
press() { "$PY" -W ignore "$HERE/edupage.py" press "$1"; }
# The app has taken in that its window lost the focus (asked of the app, not of the X server).
app_inactive() {
  local r=0
  "$PY" -W ignore "$HERE/edupage.py" active || r=$?
  [ "$r" = 1 ]
}
app_active() { "$PY" -W ignore "$HERE/edupage.py" active; }
runs() { if [ -e "$1" ]; then wc -l <"$1"; else echo 0; fi; }
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
# terminal_up: the stand-in terminal that opened last holds the focus; its window in TERMWIN.
terminal_up() {
  local before=$1 id
  for id in $(xdotool search --onlyvisible --name '^Stand-in terminal' 2>/dev/null); do
    [[ " $before " == *" $id "* ]] && continue
    is_active "$id" && TERMWIN=$id && return 0
  done
  return 1
}
# come_back: the person clicks the app's window again.
come_back() {
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  wait_for 30 "the app's window back in focus" app_active
}

wait_for 60 "the page's head" page "From your first project to working with coding agents every day."
come_back
press "Checklists" || fail "no Checklists button"
wait_for 30 "jq missing" page "jq: Missing"
wait_for 60 "every first check answered" no_check_running
shot edufocus-start
pass "the Checklists: jq is missing"

# Run install and Yes: the terminal's window comes up and takes the focus; the page keeps its
# note and checks nothing while the person watches that window.
before=$(runs "$T/jq.runs")
press "Run install for jq" || fail "no Run install for jq"
wait_for 30 "the question" dialog_up '^Install jq\?$'
wait_for 30 "the question in focus" is_active "$(xdotool search --onlyvisible --name '^Install jq\?$' | head -1)"
press_in '^Install jq\?$' alt+y
wait_for 30 "the terminal's window in focus" terminal_up ""
first_term=$TERMWIN
wait_for 30 "the app to see its window leave the focus" app_inactive
grep -qx 'sudo apt-get install -y jq' "$T"/term-args.* || fail "the terminal's arguments: $(cat "$T"/term-args.*)"
page "Running in a terminal window. Watch it there, then press Check again." ||
  fail "the install note went while the terminal has the focus: $(grep -i jq "$T/page.txt")"
page "jq: Missing" || fail "jq while the terminal has the focus: $(grep -i jq "$T/page.txt")"
[ "$(runs "$T/jq.runs")" = "$before" ] || fail "jq was checked before the person came back: $(cat "$T/jq.runs")"
shot edufocus-terminal
pass "after Yes the terminal's window has the focus, and the note stays with nothing checked"

# The install finished in the terminal; coming back to the app checks the tools, once.
: >"$T/jq.done"
come_back
wait_for 30 "jq ready" page "jq: Ready"
wait_for 60 "the check's end" no_check_running
page "jq-1.7.1" || fail "no jq version: $(grep -i jq "$T/page.txt")"
! page "Running in a terminal window." || fail "the install note stayed after the check"
[ "$(runs "$T/jq.runs")" = $((before + 1)) ] || fail "jq checked $(($(runs "$T/jq.runs") - before)) times on coming back"
shot edufocus-back
pass "coming back from the terminal checks the tools once: jq is ready"

# The GitHub sign-in: not signed in; its terminal takes the focus with the page's note kept;
# coming back asks gh again, which is now signed in.
press "GitHub" || fail "no GitHub section"
wait_for 30 "not signed in" page "Not signed in to GitHub"
gh_before=$(grep -c '^api user' "$T/gh.runs" || true)
press "Sign in to GitHub" || fail "no Sign in to GitHub"
wait_for 30 "the sign-in question" dialog_up '^Sign in to GitHub\?$'
wait_for 30 "the sign-in question in focus" is_active "$(xdotool search --onlyvisible --name '^Sign in to GitHub\?$' | head -1)"
press_in '^Sign in to GitHub\?$' alt+y
wait_for 30 "the sign-in terminal in focus" terminal_up "$first_term"
wait_for 30 "the app to see its window leave the focus" app_inactive
page "Finish signing in in the terminal window and your browser." ||
  fail "the sign-in note went while the terminal has the focus: $(grep -i github "$T/page.txt")"
[ "$(grep -c '^api user' "$T/gh.runs" || true)" = "$gh_before" ] || fail "gh was asked before the person came back"
: >"$T/gh.done"
come_back
wait_for 30 "signed in" page "Signed in as octo"
shot edufocus-signin
pass "coming back from the sign-in terminal asks gh again: signed in as octo"
for id in $(xdotool search --onlyvisible --name '^Stand-in terminal' 2>/dev/null); do xdotool windowclose "$id" 2>/dev/null || true; done
