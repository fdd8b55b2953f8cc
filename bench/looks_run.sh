#!/usr/bin/env bash
# Body of bench/looks.sh's look change, inside its own D-Bus session.
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/desk_x.sh" looksbench
"$bin/vxm-devservice" --listen 127.0.0.1:0 >"$T/svc.out" 2>/dev/null &
for _ in $(seq 1 100); do grep -q '^listening' "$T/svc.out" 2>/dev/null && break; sleep 0.05; done
URL=$(head -1 "$T/svc.out" | awk '{print $2}')
sed "s#@SERVICE@#$URL#" "$here/../desktop/gui/drive.js" >"$T/drive.js"
curl -sf -X POST "$URL/_dev/web/ticket" -d '{}' | python3 -c 'import sys,json; print(json.load(sys.stdin)["web_ticket"], end="")' >"$T/ticket"
queue() { curl -sf -X POST "$URL/_dev/test/queue" -d "$1" >/dev/null; }
VEXMOOR_DESK_DIR="$T/desk" VEXMOOR_DESK_URL="$URL" VEXMOOR_VXM="$bin/vxm" VEXMOOR_DESK_TEST_HOOKS=1 \
  VEXMOOR_DESK_TEST_SCRIPT="$T/drive.js" VEXMOOR_DESK_TICKET_FILE="$T/ticket" VEXMOOR_DESK_FRAME=1200x800 \
  VEXMOOR_DESK_METRICS="$T/metrics" "$bin/vexmoor-app" >/dev/null 2>&1 &
for _ in $(seq 1 600); do curl -sf "$URL/_dev/test/log" | grep -q '"drive":"/app/"' && break; sleep 0.1; done
win=$(xdotool search --onlyvisible --name Vexmoor | head -1)
xdotool windowfocus --sync "$win" 2>/dev/null
for _ in 1 2 3 4; do xdotool key ctrl+alt+t; sleep 1.5; done
xdotool key ctrl+t
sleep 3
looks=(frost amber lourmarin lilies riso paper graphite)
for i in $(seq 1 20); do
  scheme=$([ $((i % 2)) = 0 ] && echo dark || echo light)
  queue "{\"to\":\"page\",\"do\":\"post\",\"msg\":{\"t\":\"theme\",\"theme\":\"$scheme\",\"look\":\"${looks[$((i % 7))]}\"}}"
  sleep 0.4
done
sleep 1
awk '$1=="theme-in"{t=$2} $1=="look-out"&&t!=""{print $2-t; t=""}' "$T/metrics" | sort -n |
  awk '{a[NR]=$1} END{if(NR) printf "desktop theme message to the last surface'"'"'s look message: %d ms (median of %d; strip, new tab, 4 terminal tabs)\n", a[int((NR+1)/2)], NR; else print "looks: no theme change measured"}'
