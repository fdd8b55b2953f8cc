#!/usr/bin/env bash
# Body of bench/panes.sh, inside its own D-Bus session.
set -uo pipefail
bin=$1
here=$(cd "$(dirname "$0")" && pwd)
. "$here/desk_x.sh" panebench
export FAKE_PANE_LOG=/dev/null
mkdir -p "$T/app"
median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

"$bin/vxm-devservice" --listen 127.0.0.1:0 >"$T/svc.out" 2>/dev/null &
for _ in $(seq 1 100); do grep -q '^listening' "$T/svc.out" 2>/dev/null && break; sleep 0.05; done
URL=$(head -1 "$T/svc.out" | awk '{print $2}')
[ -n "$URL" ] || { echo "panes: no devservice"; exit 0; }
cp "$bin/vexmoor-app" "$T/app/vexmoor-app"
cp "$bin/fake_pane" "$T/app/vexmoor"
sed "s#@SERVICE@#$URL#" "$(dirname "$0")/../desktop/gui/drive.js" >"$T/drive.js"
curl -sf -X POST "$URL/_dev/web/ticket" -d '{}' | sed -n 's/.*"web_ticket":"\([^"]*\)".*/\1/p' >"$T/ticket"
queue() { curl -sf -X POST "$URL/_dev/test/queue" -d "$1" >/dev/null; }
VEXMOOR_DESK_DIR="$T/desk" VEXMOOR_DESK_URL="$URL" VEXMOOR_DESK_METRICS="$T/m" VEXMOOR_DESK_FRAME=1200x800 \
  VEXMOOR_DESK_TEST_HOOKS=1 VEXMOOR_DESK_TEST_SCRIPT="$T/drive.js" VEXMOOR_DESK_TICKET_FILE="$T/ticket" \
  VEXMOOR_VXM="$bin/vxm" "$T/app/vexmoor-app" >/dev/null 2>&1 &
for _ in $(seq 1 600); do grep -q ui-ready "$T/m" 2>/dev/null && break; sleep 0.05; done
grep -q ui-ready "$T/m" 2>/dev/null || { echo "panes: the app did not sign in"; exit 0; }
for i in $(seq 1 50); do
  queue "{\"to\":\"page\",\"do\":\"post\",\"msg\":{\"t\":\"term.place\",\"tid\":$i,\"x\":10,\"y\":10,\"w\":400,\"h\":300}}"
  queue "{\"to\":\"page\",\"do\":\"post\",\"msg\":{\"t\":\"term.open\",\"kind\":\"vxm\",\"tid\":$i}}"
  for _ in $(seq 1 400); do [ "$(grep -c pane-shown "$T/m")" -ge "$i" ] && break; sleep 0.02; done
  queue "{\"to\":\"page\",\"do\":\"post\",\"msg\":{\"t\":\"term.close\",\"tid\":$i}}"
done
paste <(grep '^term-open' "$T/m" | awk '{print $2}') <(grep '^pane-shown' "$T/m" | awk '{print $2}') |
  awk 'NF==2{print $2-$1}' >"$T/app.txt"
"$bin/socket_floor" "$bin/fake_pane" >"$T/floor.txt" 2>/dev/null
app=$(median <"$T/app.txt")
floor=$(median <"$T/floor.txt")
n=$(wc -l <"$T/app.txt")
echo "pane term.open to shown at its place: vexmoor-app ${app} ms (median of $n), bare GtkSocket ${floor} ms (median of $(wc -l <"$T/floor.txt"))"
ratio=$(awk -v a="$app" -v f="$floor" 'BEGIN{if(a>0)printf "%.2fx", f/a; else print "-"}')
echo "bench-row: pane open to shown (ms) | $app | $floor | $ratio"
