#!/usr/bin/env bash
# Whole-process time and bytes per second of `vxm -p` streaming a 10 MB reply made of many small
# text events from the devservice's box, against `cat` of the same bytes from a local socket as
# the floor. Reports only.
set -euo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
for p in vxm vxm-devservice; do [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 1; }; done
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_TOKEN=bench

. "$(dirname "$0")/devservice.sh"
start_devservice

events=10240 size=1024
python3 - "$url" "$events" "$size" "$work/reply" <<'PY'
import json, sys, urllib.request
url, n, size, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
piece = ("x" * (size - 1)) + "\n"
steps = [{"kind": "text", "payload": piece} for _ in range(n)]
steps.append({"kind": "turn-end", "keys": {"status": "ok"}})
body = json.dumps({"steps": steps}).encode()
urllib.request.urlopen(urllib.request.Request(url + "/_dev/box/turns", body, method="POST")).read()
open(out, "w").write(piece * n)
PY
bytes=$(stat -c %s "$work/reply")

start=$(date +%s%N)
"$bin/vxm" -p go > "$work/got" 2>/dev/null
end=$(date +%s%N)
cmp -s "$work/got" "$work/reply" || echo "warning: the reply on stdout differs from what the box sent" >&2
vxm_ns=$((end - start))

python3 - "$work/reply" "$work/sock" <<'PY' &
import socket, sys, os
data = open(sys.argv[1], "rb").read()
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[2]); s.listen(1)
c, _ = s.accept(); c.sendall(data); c.close()
PY
floor_pid=$!
for _ in $(seq 50); do [ -S "$work/sock" ] && break; sleep 0.05; done
start=$(date +%s%N)
python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); f=open('/dev/null','wb')
while True:
    b=s.recv(65536)
    if not b: break
    f.write(b)" "$work/sock"
end=$(date +%s%N)
wait "$floor_pid" || true
floor_ns=$((end - start))

rate() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.1f MB/s", b / (ns / 1e9) / 1e6 }'; }
echo "vxm -p, $events text events, $bytes bytes: $((vxm_ns / 1000000)) ms, $(rate "$bytes" "$vxm_ns")"
echo "floor (local socket read of the same bytes): $((floor_ns / 1000000)) ms, $(rate "$bytes" "$floor_ns")"
