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

# A fresh desktop often runs its unattended upgrades right after the first boot: while another
# package manager holds apt's or dpkg's lock, wait for it (a few minutes at most) instead of
# failing.
lock_wait=${MURVALE_APT_LOCK_WAIT:-300}
lock_poll=${MURVALE_APT_LOCK_POLL:-3}
apt_get() {
  local deadline=$((SECONDS + lock_wait)) said="" errors status
  errors=$(mktemp)
  while :; do
    status=0
    $sudo apt-get "$@" 2>"$errors" || status=$?
    if [ "$status" -eq 0 ]; then
      rm -f "$errors"
      return 0
    fi
    if ! grep -qiE 'could not get lock|unable to acquire the dpkg frontend lock|unable to lock' \
        "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ -z "$said" ]; then
      echo "bootstrap: another package manager holds the lock; waiting for it (at most ${lock_wait} s)"
      said=yes
    fi
    sleep "$lock_poll"
  done
}

echo "bootstrap: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_get update -qq
apt_get install -y -qq --no-install-recommends "${missing[@]}"
