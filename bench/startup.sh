#!/usr/bin/env bash
# Start-up time of whole vxm processes that make no network call, against /bin/true (the
# floor: one exec of a program that does nothing). Reports only; never fails.
#
#   bench/startup.sh [BIN_DIR]      (default build/bin; a Release build is the fair one)
#
# hyperfine runs the commands (-N: no shell in between) on one processor when taskset is there
# (BENCH_CPU, default 0), in ROUNDS rounds (default 5) of every command, so a shared machine
# whose load changes during the run weighs on every command alike; the medians are over all
# rounds. Each row: the command, its median, the floor's median and the ratio; the goal for
# these commands is 2x the floor or less.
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
commands=(
  "/bin/true"
  "$vxm version"
  "$vxm help"
  "$vxm __contain"
  "$vxm token"
  "$vxm __git-cred-relay"
)
rounds=${ROUNDS:-5}
per=$(( (${RUNS:-300} + rounds - 1) / rounds ))
for r in $(seq "$rounds"); do
  "${pin[@]}" hyperfine -N --warmup 10 --runs "$per" --ignore-failure --style none \
    --export-json "$home/startup-$r.json" "${commands[@]}" >/dev/null 2>&1 || { echo "startup: hyperfine failed" >&2; exit 0; }
done

python3 - "$vxm" "$home"/startup-*.json <<'EOF'
import json, statistics, sys
vxm = sys.argv[1]
times = {}
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        times.setdefault(r["command"], []).extend(r["times"])
names = list(times)
med = {n: statistics.median(times[n]) for n in names}
floor = med[names[0]]
print(f"{'start-up (median)':34} {'vxm':>9} {'/bin/true':>10} {'ratio':>7}")
for n in names[1:]:
    name = n.replace(vxm, "vxm")
    print(f"{name:34} {med[n] * 1e3:7.2f}ms {floor * 1e3:8.2f}ms {med[n] / floor:6.2f}x")
    print(f"bench-row: {name} start-up (goal 0.50x or more) | {med[n] * 1e3:.2f} ms | {floor * 1e3:.2f} ms | {floor / med[n]:.2f}x")
EOF
# Libraries opened while the program runs (after the loader's start), for the plainest command.
later=$(LD_DEBUG=files "$vxm" version 2>&1 >/dev/null |
  sed -n 's/.*file=\([^ ]*\) .*dynamically loaded by.*/\1/p' | sort -u | tr '\n' ' ')
echo "shared libraries opened later by vxm version: ${later:-none}"
ldd "$vxm" | awk '{print $1}' | grep -v -e '^linux-vdso' -e '^/' | tr '\n' ' ' | sed 's/^/shared libraries loaded at start: /; s/ $/\n/'
exit 0
