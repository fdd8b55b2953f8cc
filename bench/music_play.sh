#!/usr/bin/env bash
# What playing a mix costs the terminal window: its processor time while the music pane plays
# less its time while paused (both repainting four times a second), against gst-launch-1.0's
# playbin playing the same file into the same null sink (report only).
set -uo pipefail
here=$(dirname "$0")
bin=${1:-build/bin}
"$here/../terminal/render/with_xvfb.sh" python3 "$here/music_play.py" "$bin/vexmoor"
