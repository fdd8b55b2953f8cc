#!/usr/bin/env bash
# Start-up time of whole vxm processes that make no network call, against /bin/true (the
# floor: one exec of a program that does nothing). Reports only; never fails.
#
#   bench/startup.sh [BIN_DIR]      (default build/bin; a Release build is the fair one)
#
# hyperfine runs the commands in turns (-N: no shell in between), on one processor when
# taskset is there (BENCH_CPU, default 0). Each row: the command, its median, the floor's
# median and the ratio; the goal for these commands is 2x the floor or less.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="${1:-$here/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "startup: no vxm at $vxm (build first)" >&2; exit 0; }
if ! command -v hyperfine >/dev/null; then
  "$here/../scripts/install-deps.sh" || true
fi
command -v hyperfine >/dev/null || { echo "startup: hyperfine is not installed" >&2; exit 0; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A private home and config folder, with a stored login whose access token is good for a
# year, so `vxm token` answers from the store without asking the service.
server="http://127.0.0.1:9"
mkdir -m 700 -p "$home/config"
printf '{"%s": {"server": "%s", "refresh_token": "bench-refresh", "access_token": "bench-access", "access_expires": %d}}\n' \
  "$server" "$server" $(($(date +%s) + 365 * 86400)) >"$home/config/credentials.json"
chmod 600 "$home/config/credentials.json"
export HOME="$home" VEXMOOR_CONFIG_DIR="$home/config" VEXMOOR_CREDENTIALS=file VEXMOOR_URL="$server" \
  XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data"

pin=()
command -v taskset >/dev/null && pin=(taskset -c "${BENCH_CPU:-0}")
json="$home/startup.json"
commands=(
  "/bin/true"
  "$vxm version"
  "$vxm help"
  "$vxm __contain"
  "$vxm token"
  "$vxm __git-cred-relay"
)
"${pin[@]}" hyperfine -N --warmup 20 --runs "${RUNS:-300}" --ignore-failure --style none \
  --export-json "$json" "${commands[@]}" >/dev/null 2>&1 || { echo "startup: hyperfine failed" >&2; exit 0; }

python3 - "$json" "$vxm" <<'EOF'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
vxm = sys.argv[2]
floor = results[0]["median"]
print(f"{'start-up (median)':34} {'vxm':>9} {'/bin/true':>10} {'ratio':>7}")
for r in results[1:]:
    name = r["command"].replace(vxm, "vxm")
    print(f"{name:34} {r['median'] * 1e3:7.2f}ms {floor * 1e3:8.2f}ms {r['median'] / floor:6.2f}x")
EOF
ldd "$vxm" | awk '{print $1}' | grep -v -e '^linux-vdso' -e '^/' | tr '\n' ' ' | sed 's/^/shared libraries loaded at start: /; s/ $/\n/'
exit 0
