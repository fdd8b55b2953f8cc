#!/usr/bin/env bash
# The side panel's per-frame cost: CPU with the quad recorder, then the frame under Xvfb with
# Mesa llvmpipe (report only).
set -uo pipefail
bin=${1:-build/bin}
"$bin/bench_panel"
xvfb-run -a -s '-screen 0 1600x1000x24 -dpi 96' "$bin/bench_panel" --gl
