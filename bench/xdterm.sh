#!/usr/bin/env bash
# The Agents page's terminal view of a session on another device against `vxm remote attach`
# of the same session, through the devservice's relay (bench/xdterm.py). Reports only.
# Usage: xdterm.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
exec python3 "$(dirname "$0")/xdterm.py" "$bin"
