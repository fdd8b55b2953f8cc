#!/usr/bin/env bash
# The app's own caption under a window manager: the middle third of its caption buttons
# maximises and restores the window; with VEXMOOR_DESK_CLASSIC_FRAME the manager draws the
# frame instead.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/desk"
start_wm
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
[ -n "$win" ] || fail "no window"
width() { xdotool getwindowgeometry "$win" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p'; }
maxed() { xprop -id "$win" _NET_WM_STATE | grep -q _NET_WM_STATE_MAXIMIZED_VERT; }
top_frame() { xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.*= *[0-9]*, *[0-9]*, *\([0-9]*\),.*/\1/p'; }
wait_for 20 "the frame extents" bash -c "xprop -id $win _NET_FRAME_EXTENTS | grep -q '='"
[ "$(top_frame "$win")" = 0 ] || fail "the manager draws a frame: $(xprop -id "$win" _NET_FRAME_EXTENTS)"
settled
shot caption
maxed && fail "maximised at start"
w=$(width)
xdotool mousemove --window "$win" $((w - 69)) 16 click 1
wait_for 20 "maximised" maxed
# The state comes before the new size: the button moves only once the window is wider, and
# back only once it is narrower again; a click before then lands elsewhere.
wider() { [ "$(width)" -gt "$w" ]; }
narrower() { [ "$(width)" -lt "$w" ]; }
restored() {
  wait_for 20 "restored" bash -c "! xprop -id $win _NET_WM_STATE | grep -q MAXIMIZED_VERT"
  wait_for 20 "the restored width" narrower
}
wait_for 20 "the maximised width" wider
w=$(width)
xdotool mousemove --window "$win" $((w - 69)) 16 click 1
restored
pass "the middle caption button maximises and restores"

# Under a manager that draws no menu of its own for the app, a right click on the caption's
# free part still opens the window menu, and its Maximise entry maximises.
w=$(width)
xdotool mousemove --window "$win" $((w - 300)) 16 click 3
wait_for 20 "the window menu" menu_open
shot window-menu
xdotool key x
wait_for 20 "maximised from the window menu" maxed
wait_for 20 "the window menu to close" menu_closed
wait_for 20 "the maximised width" wider
w=$(width)
xdotool mousemove --window "$win" $((w - 69)) 16 click 1
restored
pass "a right click on the caption opens the window menu"

# Below the buttons, down to the caption band's bottom, the band is still theirs: a click
# there on the middle third maximises and restores.
w=$(width)
xdotool mousemove --window "$win" $((w - 69)) 33 click 1
wait_for 20 "maximised from below the buttons" maxed
wait_for 20 "the maximised width" wider
w=$(width)
xdotool mousemove --window "$win" $((w - 69)) 16 click 1
restored
pass "the caption band below the buttons is theirs"

# The top resize edge over the caption buttons is theirs: 1 px below the top, × closes.
w=$(width)
xdotool mousemove --window "$win" $((w - 3)) 1 click 1
wait_for 20 "the app to end from ×" bash -c "! kill -0 $APP 2>/dev/null"
pass "a click at the top edge over × closes the window"
no_toolkit_warnings || fail "the toolkit warned"

signed_in_start
VEXMOOR_DESK_CLASSIC_FRAME=1 start_app "$T/metrics2.txt"
wait_for 60 "the second window" has "$T/metrics2.txt" nav-done
wait_for 30 "the window" bash -c "xdotool search --onlyvisible --name Vexmoor >/dev/null"
win=$(xdotool search --onlyvisible --name 'Vexmoor' | head -1)
wait_for 20 "the manager's frame" bash -c "[ \"\$(xprop -id $win _NET_FRAME_EXTENTS | sed -n 's/.*= *[0-9]*, *[0-9]*, *\([0-9]*\),.*/\1/p')\" -gt 0 ]"
shot classic
pass "VEXMOOR_DESK_CLASSIC_FRAME keeps the manager's frame"
