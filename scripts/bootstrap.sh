#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Murvale needs.
# Quick when everything is present: apt is only consulted for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  libicu-dev libssl-dev
  dbus dbus-daemon
  perl bsdextrautils
  tzdata
  qt6-wayland
  libx11-dev xvfb xdotool trayer x11-utils xdg-utils
  fonts-wqy-microhei
  libpipewire-0.3-dev pipewire pipewire-bin wireplumber pulseaudio-utils
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libfftw3-dev ffmpeg
  libavahi-client-dev avahi-daemon iproute2
  libsecret-1-dev gnome-keyring
  libarchive-dev
  chromium qt6-websockets-dev rclone
  libxcb1-dev x11-utils x11-apps
  qt6-translations-l10n
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
