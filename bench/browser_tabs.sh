#!/usr/bin/env bash
# Browser tabs in a real window under Xvfb against a bare client of chromium on its own pipe:
# an animated page's frames, and a 2000-block page from its load event to its rows.
set -uo pipefail
here=$(dirname "$0")
bin=${1:-build/bin}
exec "$here/../terminal/render/with_xvfb.sh" python3 "$here/browser_tabs.py" "$bin"
