#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillomere.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
# Until the application itself exists, run the signaling relay that local
# runs use, on the loopback address only.
port=${QUILLOMERE_RELAY_PORT:-8700}
echo "Quillomere: the application does not exist yet; starting the signaling relay on 127.0.0.1:$port instead." >&2
echo "Quillomere: clients reach it with QUILLOMERE_SIGNALING_URL=ws://127.0.0.1:$port/v1/ws; Ctrl-C stops it." >&2
exec "$build/tools/signal-relay/quillomere-signal" --listen "127.0.0.1:$port"
