#!/usr/bin/env bash
# The connector's terminals, jobs and channel through the devservice's relay, each against its
# floor in the same run (bench/connector.py). Reports only.
# Usage: connector.sh [BIN_DIR]
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
exec python3 "$(dirname "$0")/connector.py" "$bin"
