#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format makes of it (.clang-format).
# Fix with: git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
# A tree checked out by another user (a shared build) is still ours to list.
git -c safe.directory="$(pwd -P)" ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror
