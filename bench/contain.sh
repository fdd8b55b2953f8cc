#!/usr/bin/env bash
# Start-up of a contained command against bubblewrap's plainest sandbox, with an empty home and
# with a lived-in one (150 entries at the top, 80 in ~/.config, 40 in ~/.local/share, and the
# tool places a developer has, git's and ssh's settings with their includes among them), as root
# and as a normal account. Reports only; never fails.
#
#   bench/contain.sh [BIN_DIR]      (default build/bin; BENCH_USER names the normal account)
#
# `vxm __contain -- /bin/true`, `bwrap --ro-bind / / /bin/true` (the goal's peer) and bubblewrap
# set up for the same job as far as it can be (its namespaces, /dev, /proc and covers; see
# `alike` below) run in turns, one of each per round (RUNS rounds, default 200, after 10 warm-up
# rounds), on one processor when taskset is there (BENCH_CPU, default 0), so all meet the same
# load; medians of wall time. The goal is at most 1.5x the plain bubblewrap in all four cases,
# and the lived-in home no slower than the empty one.
# Run as root it measures root and the normal account (BENCH_USER, else the first account of
# the password database from uid 1000 on); run as a normal account, that account alone.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${1:-$here/../build/bin}" 2>/dev/null && pwd) || { echo "contain: no ${1:-build/bin}" >&2; exit 0; }
vxm="$bin/vxm"
[ -x "$vxm" ] || { echo "contain: no vxm at $vxm (build first)" >&2; exit 0; }
command -v bwrap >/dev/null || { echo "contain: no bwrap (scripts/install-deps.sh --bench)" >&2; exit 0; }
echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"

# A scratch folder with the two homes and a project folder beside them (one that held a home
# would show that home whole), owned by the account that measures in it. The homes lie
# in the build folder: in /tmp, which a contained command gets a fresh one of, there would be
# nothing of them to lay out.
layout() {
  local scratch=$1
  local empty="$scratch/empty" lived="$scratch/lived"
  mkdir -p "$empty" "$lived/.config" "$lived/.local/share"
  for i in $(seq 1 150); do
    if [ $((i % 3)) = 0 ]; then mkdir -p "$lived/dir$i"; echo x >"$lived/dir$i/f"; else echo x >"$lived/file$i"; fi
  done
  for i in $(seq 1 80); do mkdir -p "$lived/.config/app$i"; echo x >"$lived/.config/app$i/settings"; done
  for i in $(seq 1 40); do mkdir -p "$lived/.local/share/app$i"; done
  mkdir -p "$lived/.cargo/bin" "$lived/.cargo/registry" "$lived/.rustup" "$lived/.npm" "$lived/.cache/pip" \
    "$lived/.local/bin" "$lived/.ssh/config.d" "$lived/.config/git" "$lived/go/pkg/mod" "$lived/.m2/repository" \
    "$lived/.nvm/versions/node/v20.11.0/etc" "$lived/.nvm/versions/node/v20.11.0/bin" "$lived/dotfiles/git"
  printf '[user]\n\tname = Bench\n\temail = bench@example.com\n[include]\n\tpath = .gitconfig-local\n' \
    >"$lived/dotfiles/git/.gitconfig"
  ln -s dotfiles/git/.gitconfig "$lived/.gitconfig"
  printf '[alias]\n\tst = status\n[credential]\n\thelper = store\n' >"$lived/.gitconfig-local"
  printf 'Host x\n  HostName x.example\n  User bench\nInclude config.d/*\n' >"$lived/.ssh/config"
  printf 'Host y\n  ProxyJump x\n' >"$lived/.ssh/config.d/y"
  echo "example.com ssh-ed25519 AAAA" >"$lived/.ssh/known_hosts"
  echo "ssh-ed25519 AAAA bench" >"$lived/.ssh/id_ed25519.pub"
  echo "*.o" >"$lived/.config/git/ignore"
  echo "prefix=/nowhere" >"$lived/.nvm/versions/node/v20.11.0/etc/npmrc"
  mkdir -p "$scratch/config" "$scratch/run" "$scratch/proj"
  chmod 700 "$scratch/run"
}

# One account's rounds; its rows on standard output.
measure() {
  local scratch=$1 who=$2
  shift 2
  local pin=()
  command -v taskset >/dev/null && pin=(taskset -c "${BENCH_CPU:-0}")
  (cd "$scratch/proj" && "$@" env VEXMOOR_CONFIG_DIR="$scratch/config" XDG_RUNTIME_DIR="$scratch/run" \
    "${pin[@]}" python3 - "$vxm" "${RUNS:-200}" "$who" "$scratch/empty" "$scratch/lived" <<'EOF') || echo "contain: timing failed as $who" >&2
import os, pwd, statistics, sys, time
vxm, rounds, who, homes = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
null = os.open(os.devnull, os.O_RDWR)
io = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1), (os.POSIX_SPAWN_DUP2, null, 2)]
TOOLS = [".rustup", ".cargo/bin", ".cargo/registry", ".nvm", ".pyenv", ".local/bin", "go/pkg/mod", ".npm", ".cache/pip",
         ".m2/repository", ".config/git/ignore"]


def alike(home):
    """bubblewrap set up for the same job, as far as it can be: user, PID and IPC namespaces, a
    /dev and /proc of its own, fresh shared temporary folders, the homes covered and their tool
    folders bound back read-only (no settings copies, write rules, system-call filter or
    connect check: bubblewrap has none of them)."""
    argv = ["/usr/bin/bwrap", "--unshare-user", "--unshare-pid", "--unshare-ipc", "--ro-bind", "/", "/", "--dev", "/dev",
            "--proc", "/proc"]
    for d in ("/tmp", "/var/tmp", "/dev/shm", "/home"):
        argv += ["--tmpfs", d]
    covered = {"/home"}
    for h in (home, pwd.getpwuid(os.getuid()).pw_dir):
        if not any(h == c or h.startswith(c + "/") for c in covered) and os.path.isdir(h):
            argv += ["--tmpfs", h]
            covered.add(h)
        for t in TOOLS:
            if os.path.exists(os.path.join(h, t)):
                argv += ["--ro-bind", os.path.join(h, t), os.path.join(h, t)]
    for var in ("VEXMOOR_CONFIG_DIR", "XDG_RUNTIME_DIR"):
        argv += ["--tmpfs", os.environ[var]]
    return argv + ["/bin/true"]


med = {}
for home in homes:
    env = dict(os.environ, HOME=home)
    sides = [("vxm", [vxm, "__contain", "--", "/bin/true"]), ("bwrap", ["/usr/bin/bwrap", "--ro-bind", "/", "/", "/bin/true"]),
             ("alike", alike(home))]
    for argv in (s[1] for s in sides):
        pid = os.posix_spawn(argv[0], argv, env, file_actions=io)
        if os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != 0:
            print(f"contain: {argv[0]} failed here as {who}; nothing measured")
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
for home in homes:
    ours, peer, like = med[home]["vxm"], med[home]["bwrap"], med[home]["alike"]
    case = f"{who}, {names[home]}"
    print(f"{case:34} {ours * 1e3:7.2f}ms {peer * 1e3:7.2f}ms {ours / peer:6.2f}x {like * 1e3:8.2f}ms {ours / like:6.2f}x")
    print(f"bench-row: vxm __contain -- /bin/true, {case} (goal 1.5x or less) | {ours * 1e3:.2f} ms | "
          f"{peer * 1e3:.2f} ms | {ours / peer:.2f}x")
    print(f"bench-row: vxm __contain -- /bin/true, {case}, against bubblewrap set up alike | {ours * 1e3:.2f} ms | "
          f"{like * 1e3:.2f} ms | {ours / like:.2f}x")
print(f"{who}: lived-in home against the empty one: {med[homes[1]]['vxm'] / med[homes[0]]['vxm']:.2f}x")
EOF
}

printf '%-34s %9s %9s %7s %10s %7s\n' "contained /bin/true (median)" vxm bwrap ratio "bwrap alike" ratio
scratches=()
trap 'rm -rf "${scratches[@]}"' EXIT
new_scratch() {
  local s
  s=$(mktemp -d "$bin/../contain-bench-XXXXXX") || return 1
  chmod 755 "$s"
  echo "$s"
}
if [ "$(id -u)" = 0 ]; then
  s=$(new_scratch) && scratches+=("$s") && layout "$s" && measure "$s" root
  user=${BENCH_USER:-$(getent passwd | awk -F: '$3 >= 1000 && $3 < 60000 {print $1; exit}')}
  if [ -n "$user" ] && command -v runuser >/dev/null; then
    # The account reaches the program through the build folder's path; its homes are its own.
    s=$(new_scratch) && scratches+=("$s") && layout "$s" && chown -R "$user:" "$s" &&
      measure "$s" "$user" runuser -u "$user" --
  else
    echo "contain: no normal account to measure as (BENCH_USER)"
  fi
else
  s=$(new_scratch) && scratches+=("$s") && layout "$s" && measure "$s" "$(id -un)"
  echo "contain: root's cases need the bench run as root"
fi
exit 0
