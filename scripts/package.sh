#!/usr/bin/env bash
# Builds Quillomere from a clean build and packs its application folder into
# one archive that runs wherever it is unpacked:
#
#   ./scripts/package.sh [-jN]
#
#   Quillomere/
#     quillomere                          the program (debug information stripped)
#     VERSION                             its release number
#     org.quillomere.Quillomere.desktop   the menu entry (pointed at the folder when moved into place)
#     org.quillomere.Quillomere.svg       the icon
#     lib/                                libraries no Debian 12 package provides (none so far)
#
# The archive lands in build-package/ (QM_PACKAGE_DIR) as
# Quillomere-<version>-linux-<machine>.tar.gz. Then it is unpacked into a
# fresh folder whose path holds spaces and started there on a private X
# server, with signaling pointed at a loopback port; the script fails unless
# the program opens its window and ends cleanly when asked to.
# Sign the archive for the update feed with tools/update-feed
# (quillomere-update-feed sign ...).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QM_PACKAGE_DIR:-$root/build-package}
jobs=${1:--j6}

"$root/scripts/install-deps.sh"

# A clean build of the program alone.
rm -rf "$out"
mkdir -p "$out"
cmake -S "$root" -B "$out/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=OFF \
  -DQM_BUILD_BENCH=OFF >/dev/null
cmake --build "$out/build" --target quillomere "$jobs"

version=$(cat "$out/build/VERSION")
name="Quillomere-$version-linux-$(uname -m)"
folder="$out/stage/Quillomere"
mkdir -p "$folder"
objcopy --strip-debug "$out/build/src/app/quillomere" "$folder/quillomere"
chmod 0755 "$folder/quillomere"
printf '%s\n' "$version" >"$folder/VERSION"
install -m 0644 "$root/src/app/data/org.quillomere.Quillomere.desktop" "$root/src/app/data/org.quillomere.Quillomere.svg" \
  "$folder/"

# Every library the program loads must come from a Debian 12 package; one
# that does not would have to travel in lib/.
missing=() foreign=() packages=()
while read -r line; do
  if [[ "$line" == *"not found"* ]]; then
    missing+=("${line%% *}")
  elif [[ "$line" =~ =\>\ (/[^ ]+) ]]; then
    lib=${BASH_REMATCH[1]}
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null || true)
    if [[ -z "$owner" ]]; then foreign+=("$lib"); else packages+=("${owner%%:*}"); fi
  fi
done < <(ldd "$folder/quillomere")
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "package.sh: libraries not found: ${missing[*]}" >&2
  exit 1
fi
if [[ ${#foreign[@]} -gt 0 ]]; then
  echo "package.sh: libraries from no Debian package (bundle them in lib/ with a run path): ${foreign[*]}" >&2
  exit 1
fi
echo "package.sh: the program needs these Debian packages: $(printf '%s\n' "${packages[@]}" | sort -u | tr '\n' ' ')" >&2

# One archive, the same bytes for the same inputs.
mtime=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
archive="$out/$name.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$mtime" -C "$out/stage" -cf - Quillomere |
  gzip -9n >"$archive"

# Unpacked into a fresh folder, the program must start and end cleanly.
fresh=$(mktemp -d /tmp/quillomere-package.XXXXXX)
trap 'rm -rf "$fresh"' EXIT
mkdir -p "$fresh/a fresh folder"
tar -xzf "$archive" -C "$fresh/a fresh folder"
"$root/tests/support/sandbox.sh" --wm --dbus -- bash -c '
  set -u
  program=$1
  QUILLOMERE_SIGNALING_URL=ws://127.0.0.1:9/v1/ws "$program" >"$2/run.log" 2>&1 &
  pid=$!
  shown=0
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || break
    if xdotool search --onlyvisible --name "^Quillomere$" >/dev/null 2>&1; then shown=1; break; fi
    sleep 0.1
  done
  if [[ $shown != 1 ]]; then
    echo "package.sh: the unpacked program showed no window" >&2; cat "$2/run.log" >&2
    kill "$pid" 2>/dev/null; exit 1
  fi
  kill -TERM "$pid"
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    echo "package.sh: the unpacked program did not end when asked to" >&2; kill -KILL "$pid"; exit 1
  fi
  wait "$pid"; rc=$?
  [[ $rc == 0 ]] || { echo "package.sh: the unpacked program ended with $rc" >&2; cat "$2/run.log" >&2; exit 1; }
' _ "$fresh/a fresh folder/Quillomere/quillomere" "$fresh"

echo "package.sh: $archive ($(du -h "$archive" | cut -f1)); it runs after unpacking into a fresh folder."
