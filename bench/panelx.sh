#!/usr/bin/env bash
# The panel's placement search, the pane grid's frame and a 1024 x 1024 kitty picture: CPU with
# the quad recorder, then the frames under Xvfb with Mesa llvmpipe (report only).
set -uo pipefail
bin=${1:-build/bin}
"$bin/bench_panelx"
xvfb-run -a -s '-screen 0 2000x1200x24 -dpi 96' "$bin/bench_panelx" --gl
