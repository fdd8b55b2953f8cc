#!/usr/bin/env bash
# The Agents page under the real app, one run: 20 MB of agent output in Chinese, Japanese and
# emoji to one shown terminal against 20 MB of ASCII of the same shape, each timed until the
# page has taken it all (the h.sessions the page sends for a tab that arrives after it). Every
# wide character is counted from the engine's tables and drawn across two cells.
# usage: agents_wide.sh BUILD_BIN_DIR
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
# stream.py TEXT TAB OUT: 20 MB of coloured lines of TEXT as h.tab.out lines of 48 KiB, then an
# h.tab of a new tab TAB.
cat >"$T/stream.py" <<'PY'
import base64, json, sys
text, tab, out = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "w")
size, n, buf = 0, 0, b""
while size < 20_000_000:
    b = (f"\x1b[38;5;{n % 256}m" + text + f"\x1b[0m {n}\r\n").encode()
    buf += b; size += len(b); n += 1
    if len(buf) >= 49152:
        out.write(json.dumps({"t": "h.tab.out", "tab": 4, "b64": base64.b64encode(buf).decode()}) + "\n"); buf = b""
if buf:
    out.write(json.dumps({"t": "h.tab.out", "tab": 4, "b64": base64.b64encode(buf).decode()}) + "\n")
out.write(json.dumps({"t": "h.tab", "tab": {"tab": tab, "kind": "agent", "provider": "codex", "title": "After"}}) + "\n")
PY
"$PY" "$T/stream.py" "$(printf 'agent output, plain text of one column a character; %.0s' 1 2)" 9 "$T/ascii.txt"
"$PY" "$T/stream.py" "$(printf '代理の出力です、漢字とかな 😀🚀👍 %.0s' 1 2 3)" 10 "$T/wide.txt"
cat >"$T/after.py" <<'PY'
import json, sys
for l in open(sys.argv[1]).readlines()[int(sys.argv[2]):]:
    if json.loads(l).get("line") == '{"t":"h.sessions"}':
        sys.exit(0)
sys.exit(1)
PY
# take FILE: the seconds from handing FILE to the host to the page's h.sessions after it.
take() {
  local mark t0
  mark=$(wc -l <"$T/fake/log.jsonl")
  t0=$("$PY" -c 'import time; print(time.time())')
  mv "$1" "$T/fake/send"
  wait_for 280 "the tab after the stream" "$PY" "$T/after.py" "$T/fake/log.jsonl" "$mark"
  "$PY" - "$T/fake/log.jsonl" "$mark" "$t0" <<'PY'
import json, sys
e = [json.loads(l) for l in open(sys.argv[1]).readlines()[int(sys.argv[2]):]]
print("%.3f" % (next(x["at"] for x in e if x.get("line") == '{"t":"h.sessions"}') - float(sys.argv[3])))
PY
}
ascii_s=$(take "$T/ascii.txt")
wide_s=$(take "$T/wide.txt")
shot wide-stream
"$PY" - "$ascii_s" "$wide_s" <<'PY'
import sys
a, w = float(sys.argv[1]), float(sys.argv[2])
print(f"20 MB of ASCII taken in {a:.2f} s ({20 / a:.1f} MB/s), 20 MB of CJK and emoji in {w:.2f} s ({20 / w:.1f} MB/s)")
print(f"bench-row: Agents page, 20 MB of CJK and emoji output to a shown terminal against 20 MB of ASCII, same run (goal at least 0.9x) | {20 / w:.1f} MB/s | ASCII {20 / a:.1f} MB/s | {a / w:.2f}x")
PY
