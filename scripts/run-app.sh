#!/usr/bin/env bash
# Installs what is needed, builds, and runs Quillomere.
#
#   ./scripts/run-app.sh [--viewer]
#
# Without QUILLOMERE_SIGNALING_URL, and without a signaling address kept in
# the settings file (signalingURL), the devices meet through the project's own
# signaling relay on this machine: one already listening on
# 127.0.0.1:$QUILLOMERE_RELAY_PORT (8700 by default) is used, else this script
# starts one there and stops it when the application ends. Nothing then
# leaves the machine but the peer connection itself.

# The signaling address that the settings file $1 keeps, as the program reads
# it: the last signalingURL of the [General] section (the lines before any
# section belong to it too), without the blanks and the one pair of quotes
# around it. Prints nothing when the file keeps none: no file, no such line,
# or an empty value ("", '' or blanks), which is no address.
kept_address() {
  [[ -f "$1" ]] || return 0
  awk -v q="'" '
    BEGIN { general = 1 }
    { sub(/\r$/, "") }
    /^[[:space:]]*\[/ { general = $0 ~ /^[[:space:]]*\[General\][[:space:]]*$/; next }
    general && /^[[:space:]]*signalingURL[[:space:]]*=/ { value = $0; sub(/^[^=]*=/, "", value) }
    END {
      gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
      first = substr(value, 1, 1)
      if (length(value) >= 2 && (first == "\"" || first == q) && substr(value, length(value)) == first)
        value = substr(value, 2, length(value) - 2)
      gsub(/^[[:space:]]+|[[:space:]]+$/, "", value)
      if (value != "") print value
    }' "$1"
}

# Sourced (by a test of the function above): nothing more. Only a sourced
# script can return.
if (return 0 2>/dev/null); then return 0; fi

set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QM_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" --target quillomere --target quillomere-signal

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
settings="${XDG_CONFIG_HOME:-$HOME/.config}/${QUILLOMERE_APP_ID:-org.quillomere.Quillomere}.conf"

if [[ -z "${QUILLOMERE_SIGNALING_URL:-}" && -n "$(kept_address "$settings")" ]]; then
  echo "Quillomere: signaling at the address kept in $settings." >&2
elif [[ -z "${QUILLOMERE_SIGNALING_URL:-}" ]]; then
  port=${QUILLOMERE_RELAY_PORT:-8700}
  if listening "$port"; then
    echo "Quillomere: using the signaling relay already listening on 127.0.0.1:$port." >&2
  else
    "$build/tools/signal-relay/quillomere-signal" --listen "127.0.0.1:$port" >/dev/null &
    relay=$!
    trap 'kill "$relay" 2>/dev/null; wait "$relay" 2>/dev/null || true' EXIT
    for _ in $(seq 1 100); do
      listening "$port" && break
      kill -0 "$relay" 2>/dev/null || { echo "Quillomere: the signaling relay did not start." >&2; exit 1; }
      sleep 0.1
    done
    listening "$port" || { echo "Quillomere: the signaling relay does not answer on port $port." >&2; exit 1; }
    echo "Quillomere: signaling relay started on 127.0.0.1:$port for this run only; it stops when the" \
      "application ends, and a start at login does not start it again." >&2
  fi
  export QUILLOMERE_SIGNALING_URL="ws://127.0.0.1:$port/v1/ws"
fi

# Not exec: the relay started above is stopped once the application has quit.
"$build/src/app/quillomere" "$@"
