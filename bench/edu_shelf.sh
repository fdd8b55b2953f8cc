#!/usr/bin/env bash
# The RED UVE page's repository shelf, 1000 repositories against 10, in a WebKit view under an
# X server of its own (bench_edu_shelf). Reports only.
set -uo pipefail
bin=${1:-build/bin}
here=$(cd "$(dirname "$0")" && pwd)
[ -x "$bin/bench_edu_shelf" ] || { echo "edu shelf: not built"; exit 0; }
command -v Xvfb >/dev/null && command -v dbus-run-session >/dev/null || { echo "edu shelf: no Xvfb"; exit 0; }
dbus-run-session -- bash -c '. "$1/desk_x.sh" edushelf; "$2/bench_edu_shelf" "${3:-15}"' _ "$here" "$bin" "${2:-}" 2>/dev/null
exit 0
