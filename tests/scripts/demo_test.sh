#!/usr/bin/env bash
# scripts/demo.sh in a copy of the tree whose build steps and programs are stand-ins: when the
# sign-in fails the demo says so and ends with an error, and the chat never starts.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/build/bin"
cp "$src/scripts/demo.sh" "$tree/scripts/"
for s in install-deps.sh build.sh; do printf '#!/bin/sh\nexit 0\n' > "$tree/scripts/$s"; done
cat > "$tree/build/bin/vxm-devservice" <<'SERVICE'
#!/bin/sh
echo "listening http://127.0.0.1:9"
echo "POST /api/cli/device/start 503"
exec sleep 30
SERVICE
cat > "$tree/build/bin/vxm" <<VXM
#!/bin/sh
echo "\$1" >> "$tree/vxm-calls"
[ "\$1" = login ] && { echo "vxm: the service is not answering" >&2; exit 5; }
exit 0
VXM
chmod +x "$tree"/scripts/*.sh "$tree"/build/bin/*

fail() {
  echo "demo_test: $*" >&2
  echo "--- the demo printed:" >&2
  printf '%s\n' "$out" >&2
  exit 1
}
set +e
out=$(env -u BUILD_DIR -u VEXMOOR_URL "$tree/scripts/demo.sh" 2>&1 < /dev/null)
code=$?
set -e
[ "$code" -ne 0 ] || fail "a failed sign-in ended the demo with 0"
grep -qx chat "$tree/vxm-calls" && fail "the chat started after a failed sign-in"
grep -q "the sign-in at http://127.0.0.1:9 failed" <<< "$out" || fail "no line about the failed sign-in"
grep -q "POST /api/cli/device/start 503" <<< "$out" || fail "the service's log was not shown"
echo "demo_test: a failed sign-in stops the demo"
