#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole test suite.
# Extra arguments go to ctest, e.g. "-L core" or "-R Pairing".
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)" "$@"
