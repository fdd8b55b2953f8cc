#!/bin/sh
# An agent move's snapshot and bundle of a repository against git's own `add -A`, `write-tree`
# and `bundle create` on a copy of it, in one run, with the peak resident size of each.
# Usage: xd_snapshot.sh BIN_DIR   (XD_FILES, XD_MB: the repository's scale; 100000 and 1000 for
# the 1 GB run). Reports only.
set -eu
BIN=${1:-$(dirname "$0")/../build/bin}
FILES=${XD_FILES:-20000}
MB=${XD_MB:-200}
root=$(mktemp -d "${TMPDIR:-/tmp}/xd-snap-bench-XXXXXX")
trap 'rm -rf "$root"' EXIT
repo=$root/repo
python3 - "$repo" "$FILES" "$MB" <<'PY'
import os, subprocess, sys
top, files, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = mb * 1000000 // files
os.makedirs(top)
subprocess.run(["git", "init", "-q", "-b", "main", top], check=True)
# No background gc: one still packing while the copy is made would leave the two repositories
# in different states (a mapped pack counts in the peak resident size, loose objects do not).
subprocess.run(["git", "-C", top, "config", "gc.auto", "0"], check=True)
for i in range(files):
    d = os.path.join(top, f"d{i // 1000:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:06d}.txt"), "wb") as f:
        f.write(os.urandom(size // 2) + b"x" * (size - size // 2))
env = dict(os.environ, GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@x.invalid", GIT_COMMITTER_NAME="b",
           GIT_COMMITTER_EMAIL="b@x.invalid")
half = [os.path.join(f"d{i:03d}") for i in range(0, (files + 999) // 1000, 2)]
subprocess.run(["git", "-C", top, "add", "--"] + half, check=True)
subprocess.run(["git", "-C", top, "commit", "-q", "-m", "half"], check=True, env=env)
# The rest stays untracked, and a tenth of the committed files change.
for i in range(0, files, 20):
    p = os.path.join(top, f"d{i // 1000:03d}", f"f{i:06d}.txt")
    if (i // 1000) % 2 == 0:
        with open(p, "ab") as f:
            f.write(b"changed\n")
PY
cp -a "$repo" "$root/copy"
mkdir -p "$root/out"
peak() { /usr/bin/time -f "%e %M" "$@" 2>&1 >/dev/null | tail -1; }
ours=$(peak "$BIN/bench_xd_snapshot" "$repo" "$root/out")
floor=$(peak sh -c 'cd "$1" && git add -A && t=$(git write-tree) && c=$(echo x | GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@x.invalid GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@x.invalid git commit-tree "$t" -p HEAD) && git update-ref refs/bench "$c" && git bundle create -q ../floor.bundle refs/bench' _ "$root/copy")
set -- $ours
os=$1 om=$2
set -- $floor
fs=$1 fm=$2
echo "bench-row: snapshot and bundle, $FILES files, $MB MB | $os s, $om KB peak | $fs s, $fm KB peak | $(echo "$os $fs" | awk '{printf "%.2fx", $1 / $2}')"
