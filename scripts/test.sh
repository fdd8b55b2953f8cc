#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test once.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh ${CI:+-DVEXMOOR_WERROR=ON}
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j "$(nproc)" --timeout 300
