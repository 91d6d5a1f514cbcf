#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillomere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
echo "Quillomere: nothing to run yet; the build is in $build." >&2
