#!/usr/bin/env bash
# Start-up of a contained command against bubblewrap's plainest sandbox, with an empty home and
# with a lived-in one (150 entries at the top, 80 in ~/.config, 40 in ~/.local/share, and the
# tool places a developer has). Reports only; never fails.
#
#   bench/contain.sh [BIN_DIR]      (default build/bin)
#
# `vxm __contain -- /bin/true` and `bwrap --ro-bind / / /bin/true` run in turns, one of each per
# round (RUNS rounds, default 200, after 10 warm-up rounds), on one processor when taskset is
# there (BENCH_CPU, default 0), so both meet the same load; medians of wall time. The goal is at
# most 1.5x bubblewrap in both homes, and the lived-in home no slower than the empty one.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin="${1:-$here/../build/bin}"
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "contain: no vxm at $vxm (build first)" >&2; exit 0; }
command -v bwrap >/dev/null || { echo "contain: no bwrap (scripts/install-deps.sh --bench)" >&2; exit 0; }
# The homes lie in the build folder: in /tmp, which a contained command gets a fresh one of,
# there would be nothing of them to lay out.
scratch=$(mktemp -d "$bin/../contain-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
empty="$scratch/empty" lived="$scratch/lived"
mkdir -p "$empty" "$lived/.config" "$lived/.local/share"
for i in $(seq 1 150); do
  if [ $((i % 3)) = 0 ]; then mkdir -p "$lived/dir$i"; echo x >"$lived/dir$i/f"; else echo x >"$lived/file$i"; fi
done
for i in $(seq 1 80); do mkdir -p "$lived/.config/app$i"; echo x >"$lived/.config/app$i/settings"; done
for i in $(seq 1 40); do mkdir -p "$lived/.local/share/app$i"; done
mkdir -p "$lived/.cargo/bin" "$lived/.cargo/registry" "$lived/.rustup" "$lived/.npm" "$lived/.cache/pip" \
  "$lived/.local/bin" "$lived/.ssh" "$lived/.config/git" "$lived/go/pkg/mod" "$lived/.m2/repository"
printf '[user]\n\tname = Bench\n' >"$lived/.gitconfig"
printf 'Host x\n' >"$lived/.ssh/config"
echo "example.com ssh-ed25519 AAAA" >"$lived/.ssh/known_hosts"
echo "ssh-ed25519 AAAA bench" >"$lived/.ssh/id_ed25519.pub"
echo "*.o" >"$lived/.config/git/ignore"
mkdir -p "$scratch/config" "$scratch/run"
chmod 700 "$scratch/run"
export VEXMOOR_CONFIG_DIR="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
pin=()
command -v taskset >/dev/null && pin=(taskset -c "${BENCH_CPU:-0}")
cd "$scratch" || exit 0
"${pin[@]}" python3 - "$vxm" "${RUNS:-200}" "$empty" "$lived" <<'EOF' || echo "contain: timing failed" >&2
import os, statistics, sys, time
vxm, rounds, homes = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
null = os.open(os.devnull, os.O_RDWR)
io = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
sides = [("vxm", [vxm, "__contain", "--", "/bin/true"]), ("bwrap", ["/usr/bin/bwrap", "--ro-bind", "/", "/", "/bin/true"])]
med = {}
for home in homes:
    env = dict(os.environ, HOME=home)
    for argv in (s[1] for s in sides):
        pid = os.posix_spawn(argv[0], argv, env, file_actions=io)
        if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
            print(f"contain: {argv[0]} failed here; nothing measured")
            sys.exit(0)
    times = {n: [] for n, _ in sides}
    for r in range(rounds + 10):
        order = sides if r % 2 == 0 else sides[::-1]
        for n, argv in order:
            t = time.perf_counter()
            os.waitpid(os.posix_spawn(argv[0], argv, env, file_actions=io), 0)
            if r >= 10: times[n].append(time.perf_counter() - t)
    med[home] = {n: statistics.median(t) for n, t in times.items()}
names = {homes[0]: "empty home", homes[1]: "lived-in home"}
print(f"{'contained /bin/true (median)':34} {'vxm':>9} {'bwrap':>9} {'ratio':>7}")
for home in homes:
    ours, peer = med[home]["vxm"], med[home]["bwrap"]
    print(f"{names[home]:34} {ours * 1e3:7.2f}ms {peer * 1e3:7.2f}ms {ours / peer:6.2f}x")
    print(f"bench-row: vxm __contain -- /bin/true, {names[home]} (goal 0.67x or more) | {ours * 1e3:.2f} ms | "
          f"{peer * 1e3:.2f} ms | {peer / ours:.2f}x")
print(f"lived-in home against the empty one: {med[homes[1]]['vxm'] / med[homes[0]]['vxm']:.2f}x")
EOF
exit 0
