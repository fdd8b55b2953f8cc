#!/usr/bin/env bash
# Body of bench/desktop.sh, inside its own D-Bus session.
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/desk_x.sh" deskbench

# Resident kilobytes of a process and everything below it.
tree_rss() {
  local total=0 p
  for p in $1 $(pgrep -d ' ' -P "$1"); do
    [ "$p" = "$1" ] || { total=$((total + $(tree_rss "$p"))); continue; }
    total=$((total + $(awk '/^VmRSS/{print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

# Milliseconds from the start to the first "nav-done" line in the file, seen from outside
# (both programs are timed the same way).
wait_ms() {
  local f=$1 t0=$2
  for _ in $(seq 1 1000); do grep -q nav-done "$f" 2>/dev/null && break; sleep 0.02; done
  echo $(( ($(date +%s%N) - t0) / 1000000 ))
}
run_app() {
  local d="$T/app$1" t0
  t0=$(date +%s%N)
  VEXMOOR_DESK_DIR="$d" VEXMOOR_DESK_URL=http://127.0.0.1:9 VEXMOOR_DESK_METRICS="$d.m" VEXMOOR_DESK_FRAME=1200x800 \
    "$bin/vexmoor-app" >/dev/null 2>&1 &
  local pid=$! ms
  ms=$(wait_ms "$d.m" "$t0")
  sleep 1
  echo "$ms $(tree_rss $pid)"
  kill $pid; wait $pid 2>/dev/null
}
run_floor() {
  local t0
  t0=$(date +%s%N)
  "$bin/webkit_floor" "$here/../desktop/shell/pages/welcome.html" >"$T/floor$1" 2>/dev/null &
  local pid=$! ms
  ms=$(wait_ms "$T/floor$1" "$t0")
  sleep 1
  echo "$ms $(tree_rss $pid)"
  kill $pid; wait $pid 2>/dev/null
}
for i in 1 2 3 4 5; do run_app $i >>"$T/app.txt"; run_floor $i >>"$T/floor.txt"; done
app_ms=$(cut -d' ' -f1 "$T/app.txt" | median); app_kb=$(cut -d' ' -f2 "$T/app.txt" | median)
floor_ms=$(cut -d' ' -f1 "$T/floor.txt" | median); floor_kb=$(cut -d' ' -f2 "$T/floor.txt" | median)
echo "desktop start to nav-done: vexmoor-app ${app_ms} ms, webkit floor ${floor_ms} ms (median of 5)"
echo "desktop resident memory with WebKit's processes: vexmoor-app $((app_kb / 1024)) MiB, webkit floor $((floor_kb / 1024)) MiB"
