#!/usr/bin/env bash
# One app per data folder: a second start on the same folder tells the first to come forward
# and exits 0 at once; a start on another folder runs beside it.
source "$(dirname "$0")/common.sh"
start_x
start_service
app_env "$T/one"
start_app "$T/m1.txt"
first=$APP
wait_for 60 "the first app's page" has "$T/m1.txt" nav-done
[ "$(stat -c %a "$T/one/app.sock")" = 600 ] || fail "app.sock mode $(stat -c %a "$T/one/app.sock")"
t0=$(date +%s%N)
VEXMOOR_DESK_METRICS="$T/m2.txt" timeout 60 "$BIN/vexmoor-app" >>"$T/app.out" 2>&1 || fail "the second start exited $?"
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
# Loading GTK and WebKit alone takes about 0.6 s on a quiet machine (the second start is
# under 1 s there); a machine loaded with other builds gets room, a hang does not.
[ "$ms" -lt 20000 ] || fail "the second start took $ms ms"
[ ! -e "$T/m2.txt" ] || fail "the second start opened a window"
kill -0 "$first" || fail "the first app ended"
pass "a second start on the same folder exits 0 in $ms ms"
export VEXMOOR_DESK_DIR="$T/two"
start_app "$T/m3.txt"
wait_for 60 "the other folder's app" has "$T/m3.txt" nav-done
kill -0 "$first" || fail "the first app ended"
pass "another folder runs beside it"
echo "0 failed"
