#!/usr/bin/env bash
# Body of bench/desk_update.sh, inside its own D-Bus session.
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/desk_x.sh" deskupdate
work="$T"
. "$here/devservice.sh"
start_devservice
key=$(curl -s "$VEXMOOR_URL/_dev/update/key" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pub"])')
stamp() { python3 "$here/../scripts/stamp-update.py" "$bin/vexmoor-app" --version "$1" --key "$key" --out "$2" >/dev/null; }
stamp 9.9.9 "$T/new-9.9.9"
stamp 1.0.0 "$T/old-1.0.0"
curl -s -X POST "$VEXMOOR_URL/_dev/update/publish" \
  -d "{\"product\":\"desk\",\"version\":\"9.9.9\",\"files\":[{\"name\":\"@self\",\"path\":\"$T/new-9.9.9\"}]}" >/dev/null
export VEXMOOR_UPDATE_FEED="$VEXMOOR_URL/dl/update-desk.txt" VEXMOOR_UPDATE_CHECK_S=100000 VEXMOOR_DESK_URL=http://127.0.0.1:9
export VEXMOOR_DESK_FRAME=1200x800 VEXMOOR_VXM="$bin/vxm"
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }
# Milliseconds from $2 (date +%s%N) until the state in folder $1 says fresh_ok $3.
until_fresh() {
  for _ in $(seq 1 3000); do
    grep -qx "fresh_ok $3" "$1/update-desk/state" 2>/dev/null && break
    sleep 0.01
  done
  echo $(( ($(date +%s%N) - $2) / 1000000 ))
}
# Ends the process $1 and waits for it (it is this script's child or the new build it became).
end_app() {
  kill "$1" 2>/dev/null
  for _ in $(seq 1 200); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  wait "$1" 2>/dev/null
}
pid_of_json() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$1" 2>/dev/null; }
cold() {
  local f="$T/cold$1" t0
  mkdir -p "$f"
  cp "$T/new-9.9.9" "$f/vexmoor-app"
  t0=$(date +%s%N)
  VEXMOOR_DESK_DIR="$T/cold-data" "$f/vexmoor-app" >/dev/null 2>&1 &
  local pid=$!
  until_fresh "$f" "$t0" 9.9.9
  end_app "$pid"
}
update_now() {
  local f="$T/upd$1" d="$T/upd-data$1" t0
  mkdir -p "$f/update-desk"
  cp "$T/old-1.0.0" "$f/vexmoor-app"
  printf 'mode ask\n' >"$f/update-desk/state"
  VEXMOOR_DESK_DIR="$d" "$f/vexmoor-app" >/dev/null 2>&1 &
  local old=$! win
  until_fresh "$f" "$(date +%s%N)" 1.0.0 >/dev/null
  VEXMOOR_DESK_DIR="$d" "$bin/vxm" desk update check >/dev/null 2>&1
  # Help, Update now, as a person asks for it: the main menu by its keys, the clock started at
  # the last one.
  win=$(xdotool search --onlyvisible --name Vexmoor | head -1)
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + 600)) $((Y + 400))
  xdotool windowfocus --sync "$win" 2>/dev/null
  xdotool key F10
  sleep 0.5
  xdotool key h
  sleep 0.3
  t0=$(date +%s%N)
  xdotool key n
  until_fresh "$f" "$t0" 9.9.9
  wait "$old" 2>/dev/null
  end_app "$(pid_of_json "$d/update-now.json")"
}
cold 0 >/dev/null  # warms the caches and the data folder every cold start then reuses
for r in 1 2 3; do
  echo "cold $(cold "$r")" >>"$T/times"
  echo "now $(update_now "$r")" >>"$T/times"
done
c=$(awk '$1=="cold"{print $2}' "$T/times" | median)
u=$(awk '$1=="now"{print $2}' "$T/times" | median)
printf 'update now to the ready report: %d ms; cold start of 9.9.9 to its ready report: %d ms; ratio %.2f (goal 1.5)\n' \
  "$u" "$c" "$(echo "$u / $c" | bc -l)"
