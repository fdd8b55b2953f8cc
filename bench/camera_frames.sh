#!/usr/bin/env bash
# The camera pane's frames drawn a second with the test picture as its camera, against a bare
# videotestsrc ! appsink of the same format (goal: at least 0.8x).
set -uo pipefail
here=$(dirname "$0")
bin=${1:-build/bin}
"$here/../terminal/render/with_xvfb.sh" python3 "$here/camera_frames.py" "$bin/vexmoor" "$bin/camera_floor"
