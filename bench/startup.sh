#!/usr/bin/env bash
# Start-up time of whole vxm processes that make no network call, against /bin/true (the
# floor: one exec of a program that does nothing). Reports only; never fails.
#
#   bench/startup.sh [BIN_DIR]      (default build/bin; a Release build is the fair one)
#
# The commands run in turns, one of each per round (RUNS rounds, default 300, after 20 warm-up
# rounds), on one processor when taskset is there (BENCH_CPU, default 0): on a shared machine
# whose load changes during the run every command meets the same load, which runs of one
# command after another (hyperfine's way) do not give. Each row: the command, its median, the
# floor's median and the ratio; the goal for these commands is 2x the floor or less.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="${1:-$here/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "startup: no vxm at $vxm (build first)" >&2; exit 0; }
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
"${pin[@]}" python3 - "$vxm" "${RUNS:-300}" "${commands[@]}" <<'EOF' || echo "startup: timing failed" >&2
import os, shlex, statistics, sys, time
vxm, rounds, cmds = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
argvs = [shlex.split(c) for c in cmds]
null = os.open(os.devnull, os.O_RDWR)
io = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
times = [[] for _ in cmds]
for r in range(rounds + 20):
    for i, a in enumerate(argvs):
        t = time.perf_counter()
        os.waitpid(os.posix_spawn(a[0], a, os.environ, file_actions=io), 0)
        if r >= 20: times[i].append(time.perf_counter() - t)
med = [statistics.median(t) for t in times]
floor = med[0]
print(f"{'start-up (median)':34} {'vxm':>9} {'/bin/true':>10} {'ratio':>7}")
for c, m in zip(cmds[1:], med[1:]):
    name = c.replace(vxm, "vxm")
    print(f"{name:34} {m * 1e3:7.2f}ms {floor * 1e3:8.2f}ms {m / floor:6.2f}x")
    print(f"bench-row: {name} start-up (goal 0.50x or more) | {m * 1e3:.2f} ms | {floor * 1e3:.2f} ms | {floor / m:.2f}x")
EOF
# Libraries opened while the program runs (after the loader's start), for the plainest command.
later=$(LD_DEBUG=files "$vxm" version 2>&1 >/dev/null |
  sed -n 's/.*file=\([^ ]*\) .*dynamically loaded by.*/\1/p' | sort -u | tr '\n' ' ')
echo "shared libraries opened later by vxm version: ${later:-none}"
ldd "$vxm" | awk '{print $1}' | grep -v -e '^linux-vdso' -e '^/' | tr '\n' ' ' | sed 's/^/shared libraries loaded at start: /; s/ $/\n/'
exit 0
