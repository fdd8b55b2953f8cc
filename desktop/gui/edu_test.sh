#!/usr/bin/env bash
# The RED UVE page as a person uses it: "edu.show" from the chat page opens the "Learn AI" tab,
# the checklists check fake tools (one hangs), an install and the GitHub sign-in run in a
# stand-in terminal that records its arguments and runs the script, and the shelf lists the
# fake gh's repositories beside a real git project under Desktop/projects. The page is read
# and pressed over AT-SPI; the video host is never loaded.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
export VEXMOOR_DESK_STRIP_LOG="$T/strip.log"
signed_in_start

# Fake tools: each logs its argv and environment; gh answers from files.
tools="$T/tools"
mkdir -p "$tools" "$T/term"
logged() { printf '#!/bin/sh\necho "$0 $*" >>%s/argv.log\n/usr/bin/env >%s/env-%s\n%s\n' "$T" "$T" "$1" "$2" >"$tools/$1"; chmod +x "$tools/$1"; }
logged git '[ "$1" = --version ] && { echo "git version 2.39.5"; exit 0; }
exec /usr/bin/git "$@"'
logged gh 'case "$1 $2" in
--version*) echo "gh version 2.40.0" ;;
"api user") echo octo ;;
"repo list") /bin/cat '"$T"'/repos.json ;;
"auth login") echo "no browser here"; exit 3 ;;
*) exit 1 ;;
esac'
logged rg 'echo $$ >'"$T"'/rg.pid; exec /bin/sleep 300'
for t in node npm python3 claude codex; do logged "$t" 'echo 1.0; /bin/sleep 1'; done
cat >"$T/repos.json" <<'JSON'
[{"name":"alpha","owner":{"login":"octo"},"isPrivate":true,"isFork":false,"isArchived":false,"description":"The <b>first</b> \"one\"","primaryLanguage":{"name":"Go"},"pushedAt":"2026-12-01T00:00:00Z","url":"https://github.com/octo/alpha","diskUsage":12},
 {"name":"beta","owner":{"login":"octo"},"isPrivate":false,"isFork":false,"isArchived":false,"description":"","primaryLanguage":null,"pushedAt":"2020-01-01T00:00:00Z","url":"https://github.com/octo/beta","diskUsage":3}]
JSON
mkdir -p "$HOME/Desktop/projects"
git init -q "$HOME/Desktop/projects/alpha"
git -C "$HOME/Desktop/projects/alpha" remote add origin "https://octo:ghp_remote_secret@github.com/octo/alpha.git"
# The terminal stand-in records its arguments and runs what it was given, without a person.
cat >"$T/term/x-terminal-emulator" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$T/term-args.\$\$"
shift
"\$@" </dev/null >"$T/term-out.\$\$" 2>&1
SH
chmod +x "$T/term/x-terminal-emulator"
export PATH="$T/term:$PATH" VEXMOOR_DESK_EDU_TEST_PATH="$tools" GH_TOKEN=ghp_app_token SSH_AUTH_SOCK=/tmp/none.sock
export VEXMOOR_DESK_EDU_REVEAL_FILE="$T/revealed.txt" VEXMOOR_EDU_OTHER=app-only
printf 'yes\nyes\n' >"$T/dialogs.txt"
# Assistive technology: the accessibility bus of this session.
unset NO_AT_BRIDGE
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
PIDS+=($!)
export GTK_A11Y=atspi
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='load' and x.get('page')=='/app/'"
queue '{"to":"page","do":"post","msg":{"t":"edu.show"}}'
wait_for 30 "the Learn AI tab" strip_has "[t for t in s['tabs'] if t['id']==s['active'] and t['kind']=='edu']"
page() { "$PY" "$HERE/edupage.py" text >"$T/page.txt" 2>/dev/null; grep -qF -- "$1" "$T/page.txt"; }
press() { "$PY" "$HERE/edupage.py" press "$1"; }
wait_for 60 "the page's head" page "From your first project to working with coding agents every day."
for w in "RED UVE" "GitHub" "Your repos" "Checklists"; do grep -qxF "$w" "$T/page.txt" || fail "no \"$w\" on the page"; done
! grep -qxF "Mac and iPhone" "$T/page.txt" || fail "the Mac section shows on Linux"
shot edu-start
pass "edu.show opens the RED UVE page"

asked=$SECONDS
press "Checklists" || fail "no Checklists button"
wait_for 30 "git ready" page "git: Ready"
wait_for 30 "the git version" page "git version 2.39.5"
wait_for 30 "jq missing" page "jq: Missing"
wait_for 30 "rg no answer" page "ripgrep: No answer"
[ $((SECONDS - asked)) -ge 4 ] || fail "rg gave up after $((SECONDS - asked)) s, not about 5"
rgpid=$(cat "$T/rg.pid")
wait_for 10 "rg's process gone" bash -c "! kill -0 $rgpid 2>/dev/null"
grep -q "GH_TOKEN=ghp_app_token" "$T/env-gh" || fail "gh did not get GH_TOKEN"
for t in git rg node; do
  ! grep -q "GH_TOKEN\|VEXMOOR_EDU_OTHER" "$T/env-$t" || fail "$t saw a variable not meant for it"
done
grep -q "SSH_AUTH_SOCK" "$T/env-git" || fail "git should get the SSH agent"
! grep -q "SSH_AUTH_SOCK" "$T/env-node" || fail "node saw the SSH agent"
shot edu-checklists
pass "the checklists: git ready, jq missing, a hanging rg no answer and gone"

# jq's install: the question holds the table's command; yes runs it in the terminal.
press "Run install for jq" || fail "no Run install for jq"
wait_for 30 "the install note" page "Running in a terminal window. Watch it there, then press Check again."
grep -q "Install jq?" "$T/dialogs.txt.log" || fail "no question \"Install jq?\""
grep -q "sudo apt-get install -y jq" "$T/dialogs.txt.log" || fail "the question lacks the command"
wait_for 20 "the terminal's arguments" bash -c "cat $T/term-args.* 2>/dev/null | grep -qx 'sudo apt-get install -y jq'"
args=$(cat "$T"/term-args.*)
printf '%s\n' "$args" | head -5 | tr '\n' ' ' | grep -q "^-e bash --noprofile --norc -c " || fail "terminal arguments: $args"
pass "Run install asks about the table's command and runs it in a terminal"

press "GitHub" || fail "no GitHub section"
wait_for 30 "signed in" page "Signed in as octo"
press "Your repos" || fail "no Your repos section"
wait_for 30 "the shelf" page "The <b>first</b> \"one\""
page "Go · no local copy" || fail "alpha should have no local copy before the projects folder is known"
page "beta" || fail "no beta"
! grep -q "ghp_remote_secret" "$T/page.txt" || fail "a remote's token shows"
shot edu-repos
pass "the shelf lists gh's repositories"

press "Show projects folder" || press "Make my projects folder" || fail "no projects folder button"
wait_for 30 "projects folder ready" page "Projects folder ready"
[ "$(cat "$T/revealed.txt")" = "$(realpath "$HOME/Desktop/projects")" ] || fail "revealed: $(cat "$T/revealed.txt")"
wait_for 30 "alpha's local copy" page "Go · local copy"
page "1 with a local copy" || page "with a local copy" || fail "no local copy count"
! grep -q "ghp_remote_secret" "$T/page.txt" || fail "a remote's token shows"
shot edu-local
pass "the projects folder is made and shown, and the project under it is alpha's local copy"

# Sign-in: the fixed command in a terminal; the fake gh fails and the window says so.
rm -f "$T"/term-args.* "$T"/term-out.*
cat >"$tools/gh" <<SH
#!/bin/sh
case "\$1 \$2" in
--version*) echo "gh version 2.40.0" ;;
"auth login") echo "no browser here"; exit 3 ;;
*) exit 1 ;;
esac
SH
press "GitHub" || fail "no GitHub section"
press "Check again" || fail "no Check again"
wait_for 30 "not signed in" page "Not signed in to GitHub"
press "Sign in to GitHub" || fail "no Sign in to GitHub"
wait_for 20 "the sign-in terminal" bash -c "cat $T/term-args.* 2>/dev/null | grep -qx 'gh auth login --web'"
wait_for 20 "the sign-in's end" bash -c "grep -q 'It stopped with an error (exit 3).' $T/term-out.*"
! grep -q "Finished." "$T"/term-out.* || fail "a failed sign-in printed success"
shot edu-signin
pass "Sign in to GitHub runs gh auth login --web; its failure is reported"
no_toolkit_warnings
