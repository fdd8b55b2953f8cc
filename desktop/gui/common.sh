# Shared by the desktop app's GUI tests: a scratch folder, an X server of the test's own, the
# devservice, the app's environment, and small waits and checks. Sourced by each test, which
# runs on a session bus of its own (tests/scripts/own_bus.sh).
set -euo pipefail

BIN=${1:?usage: TEST.sh BUILD_BIN_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
T=$(mktemp -d "${TMPDIR:-/tmp}/deskgui.XXXXXX")
# What the test starts before the app (the window manager, GL's shader cache, services the bus
# starts) keeps its files in the scratch folder too, never in the person's own home.
mkdir -p "$T/home"
export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_CONFIG_HOME="$T/home/.config"
export XDG_CACHE_HOME="$T/home/.cache"
dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME 2>/dev/null || true
PIDS=()
FAILED=0
SHOTS=${VEXMOOR_DESK_SHOTS:-}
# The system Python: a version manager's shim costs seconds per start.
PY=python3
[ -x /usr/bin/python3 ] && PY=/usr/bin/python3

# ours PID [RECORD]: whether the process PID is still this test's. A process that ended (and
# that bash reaped) leaves its number free, and the system gives it to later processes, another
# test's among them: only our own child, or a process whose environment names the scratch
# folder, is ours; one whose environment cannot be read (it made itself non-dumpable) is ours
# when it started no later than RECORD, the file its number was read from, was written.
ours() {
  local p=$1 record=${2:-} stat rest ppid ticks btime hz
  local -a fields
  [[ $p =~ ^[0-9]+$ ]] && [ "$p" != $$ ] || return 1
  stat=$(cat "/proc/$p/stat" 2>/dev/null) || return 1
  rest=${stat##*) }
  read -r _ ppid _ <<<"$rest"
  [ "$ppid" = $$ ] && return 0
  if (tr '\0' '\n' <"/proc/$p/environ") >/dev/null 2>&1; then
    (tr '\0' '\n' <"/proc/$p/environ") 2>/dev/null | grep -qF "=$T/"
    return
  fi
  [ -n "$record" ] && [ -e "$record" ] || return 1
  read -r -a fields <<<"$rest"
  ticks=${fields[19]}
  btime=$(awk '$1 == "btime" {print $2}' /proc/stat)
  hz=$(getconf CLK_TCK)
  [ $((btime + ticks / hz)) -le $(($(stat -c %Y "$record") + 2)) ]
}

# Ends every process whose environment names the scratch folder: what the app or a connector
# left running on its own (a remote terminal's program, a detached helper) ends with the test,
# and is gone before the folder goes (a web process still ending would write into it again).
# Read with bash alone, so no process of the sweep itself carries the folder in its environment.
end_strays() {
  local e p v found round
  local -a vars
  for ((round = 0; round < 600; round++)); do
    found=0
    for e in /proc/[0-9]*/environ; do
      p=${e#/proc/}
      p=${p%/environ}
      [ "$p" = $$ ] && continue
      vars=()
      { mapfile -d '' -t vars <"$e"; } 2>/dev/null || continue
      for v in "${vars[@]}"; do
        if [[ $v == *=$T/* ]]; then
          kill -KILL "$p" 2>/dev/null && found=1
          break
        fi
      done
    done
    [ "$found" = 0 ] && return 0
    sleep 0.05
  done
}

# A connector makes itself non-dumpable, which hides its environment from end_strays for every
# account but root: each one the app started is found by its pid file in the scratch folder,
# ended, and waited for.
end_connectors() {
  local f p i left
  local -a files
  mapfile -d '' -t files < <(find "$T" -path '*/remote/*' -name daemon.pid -print0 2>/dev/null)
  for f in "${files[@]}"; do
    p=$(cat "$f" 2>/dev/null) && ours "$p" "$f" && kill "$p" 2>/dev/null || true
  done
  for ((i = 0; i < 300; i++)); do
    left=0
    for f in "${files[@]}"; do
      p=$(cat "$f" 2>/dev/null) && ours "$p" "$f" && left=1
    done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
}

cleanup() {
  local p
  for p in "${PIDS[@]}"; do ours "$p" && kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  end_connectors
  end_strays
  if [ "$FAILED" = 0 ] && [ -z "${KEEP:-}" ]; then remove_scratch; else echo "kept $T"; fi
}

# The app's helpers (web processes, the session bus's services) may still be writing into the
# scratch home as they end: the removal is tried again until the folder is gone, and a
# folder that stays never turns a passed test into a failed one.
remove_scratch() {
  local i
  for ((i = 0; i < 100; i++)); do
    rm -rf "$T" 2>/dev/null || true
    [ -e "$T" ] || return 0
    sleep 0.1
  done
  echo "left $T (still in use)"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILED=1; exit 1; }
pass() { echo "ok: $* ($SECONDS s)"; }

# An X server of our own on a display no other server holds. It keeps its socket file in
# /tmp/.X11-unix: WebKit's web processes run in a network namespace of their own, where the
# server's abstract socket is out of reach. Cleanup ends it with SIGTERM and waits, and it removes
# the file and its lock itself. (-displayfd is no help here: in a test's own network namespace it
# takes display 0 whatever socket file another server has there.)
# -noreset keeps the server from starting over (and dropping new clients) whenever its last
# client leaves.
start_x() {
  local n
  for n in $(shuf -i 300-899 -n 40); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp -noreset 2>"$T/xvfb.log" &
    local pid=$!
    for _ in $(seq 1 600); do
      [ -S "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if [ -S "/tmp/.X11-unix/X$n" ] && kill -0 "$pid" 2>/dev/null; then
      PIDS+=($pid)
      export DISPLAY=":$n"
      return
    fi
    kill "$pid" 2>/dev/null || true
  done
  fail "no X server"
}

start_service() {
  "$BIN/vxm-devservice" --listen 127.0.0.1:0 >"$T/svc.out" 2>"$T/svc.err" &
  PIDS+=($!)
  for _ in $(seq 1 600); do grep -q '^listening' "$T/svc.out" 2>/dev/null && break; sleep 0.05; done
  URL=$(head -1 "$T/svc.out" | awk '{print $2}')
  [ -n "$URL" ] || fail "devservice did not start"
}

# The app's environment for one data folder ($1).
app_env() {
  local dir=$1
  mkdir -p "$T/home"
  sed "s#@SERVICE@#$URL#" "$HERE/drive.js" >"$T/drive.js"
  export HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_CONFIG_HOME="$T/home/.config"
  export VEXMOOR_DESK_DIR="$dir" VEXMOOR_DESK_URL="$URL" VEXMOOR_VXM="$BIN/vxm"
  export VEXMOOR_DESK_BROWSER_FILE="$T/browser.txt" VEXMOOR_DESK_TEST_HOOKS=1
  export VEXMOOR_DESK_TEST_SCRIPT="$T/drive.js" VEXMOOR_DESK_DIALOGS="$T/dialogs.txt"
  export VEXMOOR_DESK_TEST_DIALOGS="$T/dialogs.txt" VEXMOOR_DESK_FRAME=1200x800
  # Xvfb has no GPU: WebKit draws without its compositing mode there.
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  # WebKit's sandbox needs user namespaces, and it binds the system's sockets and caches where
  # they may be: a path that exists but that this account cannot look at (a /run only root may
  # enter) fails its start. Where the probe fails so would every web process; the tests then go
  # without the sandbox and say why (the app never turns it off itself).
  local why
  if ! why=$(sandbox_probe); then
    echo "note: WebKit's sandbox cannot start for $(id -un) here, the app runs without it: $why"
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  fi
  unset VEXMOOR_CONFIG_DIR VEXMOOR_URL VEXMOOR_DESK_ACCOUNT
}

# Whether bubblewrap can make the sandbox WebKit's web processes start in: its own namespaces
# and the optional binds of system paths it asks for. Prints bubblewrap's complaint when not.
sandbox_probe() {
  local p out
  local -a args=(--unshare-all --die-with-parent --ro-bind / /)
  for p in /run/systemd/journal/socket /run/systemd/journal/stdout /run/pulse /var/cache/fontconfig /dev/snd; do
    args+=(--ro-bind-try "$p" "$p")
  done
  out=$(bwrap "${args[@]}" true 2>&1) && return 0
  echo "${out:-bwrap failed}"
  return 1
}

# Starts the app with its metrics in $1; its pid in APP.
start_app() {
  local metrics=$1
  VEXMOOR_DESK_METRICS="$metrics" "$BIN/vexmoor-app" >>"$T/app.out" 2>>"$T/app.err" &
  APP=$!
  PIDS+=($APP)
}

# wait_for SECONDS DESCRIPTION COMMAND...: retries the command until it succeeds.
wait_for() {
  local secs=$1 what=$2
  shift 2
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || fail "timed out waiting for $what"
    sleep 0.1
  done
}

# Waits until the screen stops changing (two looks in a row agree): what a screenshot taken
# then shows is what the app finished drawing.
settled() {
  local end=$((SECONDS + 30))
  import -window root -depth 8 "rgb:$T/settle-a" 2>/dev/null || true
  while :; do
    import -window root -depth 8 "rgb:$T/settle-b" 2>/dev/null || true
    cmp -s "$T/settle-a" "$T/settle-b" && break
    mv -f "$T/settle-b" "$T/settle-a"
    [ $SECONDS -lt $end ] || fail "timed out waiting for the screen to settle"
  done
  rm -f "$T/settle-a" "$T/settle-b"
}

has() { grep -q -- "$2" "$1" 2>/dev/null; }
queue() { curl -sf -X POST "$URL/_dev/test/queue" -d "$1" >/dev/null; }
log_has() { curl -sf "$URL/_dev/test/log" | "$PY" -c "import sys,json; e=json.load(sys.stdin)['entries']; sys.exit(0 if any($1 for x in e) else 1)"; }
shot() { [ -n "$SHOTS" ] && import -window root "$SHOTS/$1.png" 2>/dev/null || true; }

# The id of the app's pop-up menu on the screen; false when there is none.
menu_id() {
  local id
  for id in $(xdotool search --onlyvisible --class . 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && echo "$id" && return 0
  done
  return 1
}
menu_open() { menu_id >/dev/null; }
# menus_open N: at least N of the app's pop-up menus show at once (a submenu is a pop-up of
# its own beside its parent's), so a key pressed now goes to the newest of them.
menus_open() {
  local id n=0
  for id in $(xdotool search --onlyvisible --class . 2>/dev/null); do
    xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q _NET_WM_WINDOW_TYPE_POPUP_MENU && n=$((n + 1))
  done
  [ "$n" -ge "$1" ]
}
menu_closed() { ! menu_open; }
# The app's standard error holds no warning of GTK, GDK or GObject; else it is printed.
no_toolkit_warnings() {
  ! grep -E '(Gdk|Gtk|GLib-GObject)-(WARNING|CRITICAL)' "$T/app.err"
}
# geom WIN Position|Geometry: "X Y" or "W H".
geom() { xdotool getwindowgeometry "$1" | sed -n "s/.*$2: \([0-9]*\)[,x]\([0-9]*\).*/\1 \2/p"; }
# strip_look WIN NAME: the strip as the screen shows it ("PLUS ACTIVE_LEFT ACTIVE_RIGHT COLOUR",
# stripshot.py); the screenshot stays as $T/NAME.png.
strip_look() {
  local x y w
  import -window root "$T/$2.png"
  [ -n "$SHOTS" ] && cp "$T/$2.png" "$SHOTS/$2.png"
  read -r x y < <(geom "$1" Position)
  read -r w _ < <(geom "$1" Geometry)
  "$PY" "$HERE/stripshot.py" "$T/$2.png" "$x" "$y" "$w"
}

# The system opener is a stand-in that records each call's arguments, one call a line, in
# $T/opened.txt (the app then really starts `xdg-open`, as it does for a person).
stand_in_opener() {
  mkdir -p "$T/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened.txt"\n' "$T" >"$T/bin/xdg-open"
  chmod 755 "$T/bin/xdg-open"
  export PATH="$T/bin:$PATH"
  unset VEXMOOR_DESK_BROWSER_FILE
}

# Another site on loopback (127.0.0.2, so another host than the service's), serving the
# files of $T/site; its address in SITE.
start_site() {
  mkdir -p "$T/site"
  "$PY" -u -m http.server 0 --bind 127.0.0.2 --directory "$T/site" >"$T/site.out" 2>"$T/site.err" &
  PIDS+=($!)
  for _ in $(seq 1 600); do grep -q 'port [0-9]' "$T/site.out" 2>/dev/null && break; sleep 0.05; done
  local port
  port=$(sed -n 's/.* port \([0-9]*\).*/\1/p' "$T/site.out" | head -1)
  [ -n "$port" ] || fail "the other site did not start"
  SITE="http://127.0.0.2:$port"
}

# A window manager (openbox) with keys of the test's own: Super+M maximises, Super+N
# un-maximises, Super+Q closes the active window as its close button does.
start_wm() {
  cat >"$T/openbox.xml" <<'XML'
<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <keyboard>
    <keybind key="W-m"><action name="Maximize"/></keybind>
    <keybind key="W-n"><action name="Unmaximize"/></keybind>
    <keybind key="W-q"><action name="Close"/></keybind>
  </keyboard>
</openbox_config>
XML
  openbox --sm-disable --config-file "$T/openbox.xml" >"$T/wm.log" 2>&1 &
  PIDS+=($!)
  wait_for 20 "the window manager" bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"
}

# A web ticket for the devservice's account, handed to the app as a person's sign-in would
# leave it: the app opens /app/ signed in without a browser.
signed_in_start() {
  local ticket
  ticket=$(curl -sf -X POST "$URL/_dev/web/ticket" -d '{}' | "$PY" -c 'import sys,json; print(json.load(sys.stdin)["web_ticket"])')
  [ -n "$ticket" ] || fail "no web ticket"
  printf '%s' "$ticket" >"$T/ticket.txt"
  export VEXMOOR_DESK_TICKET_FILE="$T/ticket.txt"
}

# The last strip state in the strip log, checked by a Python expression over `s`.
strip_has() {
  "$PY" - "$T/strip.log" "$1" <<'PY'
import sys, json
s = None
for line in open(sys.argv[1]):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("t") == "state":
        s = m
sys.exit(0 if s is not None and eval(sys.argv[2]) else 1)
PY
}

# The tests' own helper (fakehost.py, its folder $T/fake) for the app of $T/desk, with real
# dialogs; $1 is the keeper's "tabs.json", which decides whether the helper starts with the app.
fake_host_env() {
  unset VEXMOOR_DESK_DIALOGS VEXMOOR_DESK_TEST_DIALOGS
  mkdir -p "$T/desk" "$T/zz" "$T/xd" "$T/fake"
  printf '%s' "$1" >"$T/zz/tabs.json"
  export VEXMOOR_ZEZAZE_DIR="$T/zz" VEXMOOR_XD_DIR="$T/xd" FAKEHOST_DIR="$T/fake" VEXMOOR_VXM_CLI="$HERE/fakehost.py"
}
# fake_has EXPR: some logged entry `x` of the helper's log matches.
fake_has() {
  "$PY" - "$T/fake/log.jsonl" "$1" <<'PY'
import json, sys
try:
    e = [json.loads(l) for l in open(sys.argv[1])]
except OSError:
    e = []
sys.exit(0 if any(eval(sys.argv[2]) for x in e) else 1)
PY
}

# An accessibility bus of the test's own: its socket lies in the test's runtime folder, where
# no other session's bus can replace it. The pages are then read and pressed over AT-SPI, as
# assistive technology does.
# A launcher the session bus started by itself would have the bus's own home, which other runs
# share: the test's folders go to the bus first, its own launcher is waited for without asking
# for it (which would start one), and its address goes to the app and every reader at once.
own_a11y_bus() {
  unset NO_AT_BRIDGE
  mkdir -p -m 700 "$T/run"
  export XDG_RUNTIME_DIR="$T/run"
  dbus-update-activation-environment HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_RUNTIME_DIR DISPLAY
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$T/a11y-bus.log" 2>&1 &
  PIDS+=($!)
  a11y_up() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus | grep -q 'boolean true'
  }
  wait_for 30 "the accessibility bus" a11y_up
  AT_SPI_BUS_ADDRESS=$(dbus-send --session --dest=org.a11y.Bus --print-reply /org/a11y/bus org.a11y.Bus.GetAddress |
    sed -n 's/.*string "\(.*\)"/\1/p')
  [ -n "$AT_SPI_BUS_ADDRESS" ] || fail "no accessibility bus address"
  export AT_SPI_BUS_ADDRESS
}
# person_env DIR: the app's environment for data folder DIR as a person meets it: real
# dialogs, the pages read over the test's own accessibility bus, the strip's questions logged.
person_env() {
  app_env "$1"
  unset VEXMOOR_DESK_DIALOGS VEXMOOR_DESK_TEST_DIALOGS
  own_a11y_bus
  export VEXMOOR_DESK_ASK_LOG="$T/ask.log" VEXMOOR_DESK_STRIP_LOG="$T/strip.log"
}
a11y() { "$PY" -W ignore "$HERE/atspi.py" "$@"; }
# a11y_wait SECS TEXT: until some object of the app shows TEXT; what it does show is kept.
a11y_wait() {
  local end=$((SECONDS + $1))
  until a11y has "$2" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || { a11y dump >"$T/a11y-seen.txt" 2>&1 || true; fail "no \"$2\" on the pages (seen: $T/a11y-seen.txt)"; }
    sleep 0.5
  done
}
# press_in TITLE_PATTERN KEY: the key pressed in that dialog, as a person focusing it would.
press_in() {
  local id
  id=$(xdotool search --onlyvisible --name "$1" | head -1)
  xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
  xdotool key "$2"
}
dialog_up() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
