#!/usr/bin/env bash
# The window's placement across starts under a window manager: a window closed maximised
# comes back maximised, and un-maximising it gives back its own normal size.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
unset VEXMOOR_DESK_FRAME
start_wm
mkdir -p "$T/desk"
printf '100 80 900 600 0' >"$T/desk/window.txt"

size_of() { xdotool getwindowgeometry "$1" | sed -n 's/.*Geometry: //p'; }
window() { xdotool search --onlyvisible --name 'Vexmoor' | head -1; }
is_size() { [ "$(size_of "$1")" = "$2" ]; }
not_size() { [ -n "$(size_of "$1")" ] && [ "$(size_of "$1")" != "$2" ]; }
# Closes the window as its close button does and waits for the app to end.
close_app() {
  xdotool windowactivate --sync "$1" 2>/dev/null || true
  xdotool key super+q
  wait_for 30 "the app to end" bash -c "! kill -0 $APP 2>/dev/null"
}

# On a loaded machine a press can reach the window manager before the window is its active
# one and is lost: it is pressed again, after longer and longer waits, while the size stays.
maximise() {
  local i end
  for i in 5 10 15 30; do
    xdotool windowactivate --sync "$1" 2>/dev/null || true
    xdotool key super+m
    end=$((SECONDS + i))
    while [ "$SECONDS" -lt "$end" ]; do
      not_size "$1" "$2" && return 0
      sleep 0.1
    done
  done
  fail "timed out waiting for the window maximised"
}

start_app "$T/m1.txt"
wait_for 60 "the first page" has "$T/m1.txt" nav-done
wait_for 30 "the window" window
win=$(window)
wait_for 30 "the saved size" is_size "$win" 900x600
maximise "$win" 900x600
big=$(size_of "$win")
close_app "$win"
read -r l t w h max <"$T/desk/window.txt" || true  # one line, no line end
[ "$w $h $max" = "900 600 1" ] || fail "window.txt after a maximised close: $(cat "$T/desk/window.txt") (maximised $big)"
pass "a maximised close keeps the normal size beside the flag"

start_app "$T/m2.txt"
wait_for 60 "the second start's page" has "$T/m2.txt" nav-done
wait_for 30 "the window" window
win=$(window)
wait_for 30 "the window maximised again" is_size "$win" "$big"
shot maximised
xdotool windowactivate --sync "$win" 2>/dev/null || true
xdotool key super+n
wait_for 30 "the normal size back" is_size "$win" 900x600
shot normal
close_app "$win"
read -r l t w h max <"$T/desk/window.txt" || true  # one line, no line end
[ "$w $h $max" = "900 600 0" ] || fail "window.txt after a normal close: $(cat "$T/desk/window.txt")"
pass "un-maximised after a restart, the window has its normal size"

# A resize just before maximising is the normal size that window.txt keeps.
start_app "$T/m3.txt"
wait_for 60 "the third start's page" has "$T/m3.txt" nav-done
wait_for 30 "the window" window
win=$(window)
wait_for 30 "the normal size" is_size "$win" 900x600
xdotool windowsize "$win" 1000 700
wait_for 30 "the resize" is_size "$win" 1000x700
maximise "$win" 1000x700
close_app "$win"
read -r l t w h max <"$T/desk/window.txt" || true  # one line, no line end
[ "$w $h $max" = "1000 700 1" ] || fail "window.txt after a resize and a maximise: $(cat "$T/desk/window.txt")"
pass "a resize just before maximising is kept"
echo "0 failed"
