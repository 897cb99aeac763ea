#!/usr/bin/env bash
# Installs every system and npm package the build and the tests need. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake pkg-config git
  libwebkit2gtk-4.1-dev libgtk-3-dev
  libbrotli-dev libssl-dev libsqlite3-dev zlib1g-dev libminizip-dev
  libboost-dev nlohmann-json3-dev libsecret-1-dev
  libgtest-dev libgmock-dev
  xvfb xauth xdotool dbus dbus-x11 gnome-keyring
  chromium espeak-ng sox
  fonts-wqy-microhei fonts-noto-color-emoji
  nodejs npm
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node 20.19+ is already on the machine; only fall back to Debian's node when none is present.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}"); missing=("${missing[@]/npm/}")
fi
pkgs=()
for p in "${missing[@]}"; do [ -n "$p" ] && pkgs+=("$p"); done
if [ ${#pkgs[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${pkgs[@]}"
fi

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
