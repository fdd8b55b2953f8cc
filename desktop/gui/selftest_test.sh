#!/usr/bin/env bash
# "--selftest" as a reviewer runs it, without a display: every check passes.
set -euo pipefail
BIN=${1:?usage: selftest_test.sh BUILD_BIN_DIR}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
code=0
env -u DISPLAY "$BIN/vexmoor-app" --selftest >"$out" || code=$?
fails=$(grep -c '^FAIL ' "$out" || true)
grep '^FAIL ' "$out" || true
[ "$code" = 0 ] || { echo "FAIL: exit code $code"; exit 1; }
[ "$fails" = 0 ] || { echo "FAIL: $fails failed checks"; exit 1; }
[ "$(tail -1 "$out")" = "0 failed" ] || { echo "FAIL: total $(tail -1 "$out")"; exit 1; }
for name in 'rec: the page script defines both names' 'report bug: tray / Dock menu' \
  'report bug: Agents session menu has it, and the host takes agents.bug' \
  'paste: an agent terminal hands a picture or files to the app (agents.paste) and types what comes back' \
  'FR-12 Windows: NotifyIconSettings paths: exact (any case, either slash), known-folder prefix by its tail, never a near miss'; do
  grep -qxF "ok   $name" "$out" || { echo "FAIL: no ok line for: $name"; exit 1; }
done
[ "$(grep -c '^ok   FR-11: ' "$out")" = 6 ] || { echo "FAIL: six FR-11 checks"; exit 1; }
# The Agents pane's seventeen checks, in order, all passing.
[ "$(grep -c '^ok   agents: ' "$out")" = 17 ] || { echo "FAIL: seventeen agents checks"; exit 1; }
grep -n '^ok   agents: ' "$out" | head -1 | grep -q 'only the compiled page' || { echo "FAIL: agents order"; exit 1; }
grep '^ok   agents: ' "$out" | tail -1 | grep -q 'over an old keeper an agent' || { echo "FAIL: agents order"; exit 1; }
# The remote-control pane's fifty-one checks, in order, all passing.
[ "$(grep -c '^ok   remote: ' "$out")" = 51 ] || { echo "FAIL: fifty-one remote checks"; exit 1; }
grep '^ok   remote: ' "$out" | head -1 | grep -qF "P5: VEXMOOR_VXM naming another app bundle's vxm is ignored" ||
  { echo "FAIL: remote order"; exit 1; }
grep '^ok   remote: ' "$out" | tail -1 | grep -qF 'the page loads nothing from anywhere' || { echo "FAIL: remote order"; exit 1; }
# The RED UVE pane's fifty-three, in order, all passing.
[ "$(grep -c '^ok   edu: ' "$out")" = 53 ] || { echo "FAIL: fifty-three edu checks"; exit 1; }
grep '^ok   edu: ' "$out" | head -1 | grep -q 'table: ids are unique' || { echo "FAIL: edu order"; exit 1; }
grep '^ok   edu: ' "$out" | tail -1 | grep -q 'post: JSON text as a JS string' || { echo "FAIL: edu order"; exit 1; }
# The swap decision's eleven cases, in order, all passing.
[ "$(grep -c '^PASS autoswap: ' "$out")" = 11 ] || { echo "FAIL: eleven autoswap checks"; exit 1; }
grep '^PASS autoswap: ' "$out" | head -1 | grep -qxF 'PASS autoswap: nothing installed: no swap' || { echo "FAIL: autoswap order"; exit 1; }
grep '^PASS autoswap: ' "$out" | tail -1 | grep -qF 'a refused state format is not' || { echo "FAIL: autoswap order"; exit 1; }
echo "ok: --selftest"
