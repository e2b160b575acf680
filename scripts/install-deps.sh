#!/usr/bin/env bash
# Installs every Debian package needed to build, run and test the installer.
# Safe to run again: it does nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbus-1-dev
  libcurl4-openssl-dev libssl-dev libboost-json1.81-dev libbrotli-dev
  # tests
  libgtest-dev libgmock-dev libcpp-httplib-dev
  clang-16 libclang-rt-16-dev
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi gir1.2-atspi-2.0
  xdotool x11-utils imagemagick fonts-noto-cjk fonts-noto-color-emoji
  chromium nodejs
  dpkg-dev util-linux psmisc procps gtk-update-icon-cache openssl curl
  policykit-1 libglib2.0-bin
  iproute2 mount
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run this script as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
