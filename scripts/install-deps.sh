#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing
# Quillomere needs. Run as root (or through sudo). Does nothing when all of
# them are already present.
set -euo pipefail

packages=(
  # build, tests, benchmarks
  cmake ninja-build g++ ccache pkg-config libgtest-dev libgmock-dev
  # clang only for the optional fuzzing project (tests/core/fuzz)
  clang libclang-rt-14-dev
  # event loop, UI, WebSocket, D-Bus, settings
  qt6-base-dev qt6-websockets-dev qt6-svg-dev libgl-dev
  # WebRTC and the application's AV1 codec
  libtgowt-dev libaom-dev libdav1d-dev libnss3-dev
  # the host's H.264 encoder (loaded at run time; the headers for its ABI)
  libopenh264-7 libopenh264-dev
  # cryptography, key store
  libssl-dev libsecret-1-dev
  # screen, input, displays
  libx11-dev libx11-xcb-dev libxcb-shm0-dev libxext-dev libxdamage-dev libxfixes-dev libxrandr-dev libxtst-dev libyuv-dev
  # focused text, QR code, journal
  libatspi2.0-dev libglib2.0-dev libqrencode-dev libsystemd-dev
  # relative times in the user's language
  libicu-dev
  # unpacking signed updates
  libarchive-dev
  # test runtime
  xvfb dbus gnome-keyring libsecret-tools at-spi2-core openbox python3-dbusmock python3-dbus
  # the keyring's unlock prompt, answered on the test's display
  gcr
  # KDE's wallet daemon as the Secret Service, for the key store's tests
  # against it (its encrypted sessions need the crypto plugins)
  libkf5wallet-bin libqca-qt5-2-plugins
  x11-utils procps
  # the stacks of a case that hangs, printed before its time limit stops it
  gdb
  # window tests: a tray, real X input, reading QR codes back
  trayer xdotool zbar-tools x11-xserver-utils
  # starting an autostart entry the way a desktop session does
  libglib2.0-bin
  # the relay over TLS: a test CA and its certificates, a network of a test's own
  openssl iproute2
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y "${missing[@]}"
