#!/usr/bin/env bash
# Frames of the terminal renderer under Xvfb with Mesa llvmpipe (report only).
set -uo pipefail
bin=${1:-build/bin}
xvfb-run -a -s '-screen 0 1600x1000x24 -dpi 96' "$bin/bench_render"
