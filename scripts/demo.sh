#!/usr/bin/env bash
# Installs what is missing, builds, starts the local service, signs in and chats with its box
# (the chat is interactive: Ctrl+D or /exit leaves it). It builds into build/, as the test command does.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
bin="${BUILD_DIR:-build}/bin"

state=$(mktemp -d)
trap 'kill "$svc" 2>/dev/null || true; rm -rf "$state"' EXIT
# The log exists before the service starts writing it: the wait below may read it first.
: > "$state/service.out"
"$bin/vxm-devservice" --listen 127.0.0.1:0 --state "$state/service" --auto-approve > "$state/service.out" &
svc=$!
# Up to 30 s: a loaded machine can take a while to start it.
for _ in $(seq 300); do
  url=$(sed -n 's/^listening //p' "$state/service.out" | head -n1)
  [ -n "$url" ] && break
  sleep 0.1
done
[ -n "${url:-}" ] || { echo "the local service did not start" >&2; exit 1; }
echo "local service at $url (config folder $state/config)"

export VEXMOOR_URL="$url" VEXMOOR_CONFIG_DIR="$state/config"
if ! "$bin/vxm" login --device; then
  echo "demo: the sign-in at $url failed; the local service's last lines:" >&2
  tail -n 20 "$state/service.out" >&2
  exit 1
fi
"$bin/vxm" chat "$@"
