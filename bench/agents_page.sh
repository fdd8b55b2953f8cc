#!/usr/bin/env bash
# The Agents page under the real app: 20 MB of coloured agent output to one shown terminal,
# timed until the page has taken it all (the h.sessions the page sends for a tab that arrives
# after it), against the same bytes through `cat` in the vexmoor terminal (term_window.sh with
# the file), and keys typed while it streams, from the press to the h.tab.in at the host.
# usage: agents_page.sh BUILD_BIN_DIR
set -uo pipefail
source "$(dirname "$0")/../desktop/gui/common.sh"
start_x
start_wm
start_service
app_env "$T/desk"
fake_host_env '[]'
echo '{"tabs":[{"tab":4,"kind":"agent","provider":"codex","title":"Stream","live":true}]}' >"$T/fake/mode.json"
signed_in_start
start_app "$T/metrics.txt"
wait_for 60 "the chat page signed in" log_has "x.get('ev')=='driver' and x.get('drive')=='/app/'"
queue '{"to":"page","do":"post","msg":{"t":"others.open","provider":"codex","sid":"s","tab":4}}'
wait_for 60 "the terminal" fake_has "x.get('line','').startswith('{\"t\":\"h.tab.size\",\"tab\":4,')"
"$PY" - "$T/stream.txt" "$T/raw.bin" <<'PY'
import base64, json, sys
out, raw, size, n, buf = open(sys.argv[1], "w"), open(sys.argv[2], "wb"), 0, 0, b""
while size < 20_000_000:
    c = n % 256
    b = (f"\x1b[38;5;{c}m" + "agent output " * 6 + f"\x1b[38;2;{c};{255 - c};90mok\x1b[0m line {n}\r\n").encode()
    buf += b; raw.write(b); size += len(b); n += 1
    if len(buf) >= 49152:
        out.write(json.dumps({"t": "h.tab.out", "tab": 4, "b64": base64.b64encode(buf).decode()}) + "\n"); buf = b""
if buf:
    out.write(json.dumps({"t": "h.tab.out", "tab": 4, "b64": base64.b64encode(buf).decode()}) + "\n")
out.write(json.dumps({"t": "h.tab", "tab": {"tab": 9, "kind": "agent", "provider": "codex", "title": "After"}}) + "\n")
PY
xdotool windowactivate --sync "$(xdotool search --onlyvisible --pid "$APP" | tail -1)" 2>/dev/null || true
mark=$(wc -l <"$T/fake/log.jsonl")
t0=$("$PY" -c 'import time; print(time.time())')
mv "$T/stream.txt" "$T/fake/send"
: >"$T/presses.txt"
for i in $(seq 1 20); do
  "$PY" -c 'import time; print(time.time())' >>"$T/presses.txt"
  xdotool key a
  sleep 0.15
done
cat >"$T/after.py" <<'PY'
import json, sys
for l in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    if json.loads(l).get("line") == '{"t":"h.sessions"}':
        sys.exit(0)
sys.exit(1)
PY
wait_for 280 "the tab after the stream" "$PY" "$T/after.py" "$T/fake/log.jsonl" "$mark"
# The same bytes through `cat` in the vexmoor terminal, to the marker seen in its title.
cat_s=$("$(dirname "$0")/term_window.sh" "$BIN" 0 "$T/raw.bin" 2>&1 | sed -n 's/^bench-row-cat: vexmoor //p')
"$PY" - "$T/fake/log.jsonl" "$mark" "$t0" "$T/presses.txt" "${cat_s:-}" <<'PY'
import json, sys
e = [json.loads(l) for l in open(sys.argv[1]).readlines()[int(sys.argv[2]):]]
t0 = float(sys.argv[3])
took = next(x["at"] for x in e if x.get("line") == '{"t":"h.sessions"}') - t0
ins = [x["at"] for x in e if x.get("line", "").startswith('{"t":"h.tab.in","tab":4,')]
presses = [float(v) for v in open(sys.argv[4])]
lat = sorted((a - p) * 1000 for p, a in zip(presses, ins))
p95 = lat[min(len(lat) - 1, int(len(lat) * 0.95))] if lat else float("nan")
cat_txt = f"{float(sys.argv[5]):.2f} s" if sys.argv[5] else "not measured"
print(f"20 MB taken in {took:.2f} s (cat in the vexmoor terminal: {cat_txt}); {len(ins)} of {len(presses)} keys reached the host, p95 {p95:.0f} ms")
if sys.argv[5]:
    cat = float(sys.argv[5])
    print(f"bench-row: Agents page, 20 MB of coloured output to a shown terminal until the page has taken it (goal at least 0.33x) | {took:.2f} s | vexmoor cat {cat:.2f} s | {cat / took:.2f}x")
else:
    print(f"bench-row: Agents page, 20 MB of coloured output to a shown terminal until the page has taken it | {20 / took:.1f} MB/s | - | -")
print(f"bench-row: Agents page, keys typed while it streams, press to h.tab.in (goal p95 under 100 ms) | {p95:.0f} ms | 100 ms | -")
PY
