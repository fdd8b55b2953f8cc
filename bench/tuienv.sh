# Sourced by the full-screen client's benchmarks after `set -uo pipefail`: checks the programs
# in $bin, makes a home of its own in $work (removed at the end), starts the devservice ($url)
# and sets BENCH_DIR for the Python helpers in tuipty.py. Exits 0 when a program is missing.
for p in vxm vxm-devservice tui_floor; do [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 0; }; done
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_TOKEN=bench TMPDIR="$work" COLORTERM=truecolor
export XDG_CONFIG_HOME="$work/xdg"
BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export BENCH_DIR
. "$BENCH_DIR/devservice.sh"
start_devservice
