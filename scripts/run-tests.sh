#!/usr/bin/env bash
# Runs every test executable under ctest, headless, each inside a private D-Bus session bus
# so no test sees the user's players or desktop.
set -euo pipefail
build=${1:-build}
export QT_QPA_PLATFORM=offscreen
cd "$build"
exec dbus-run-session -- ctest --output-on-failure -j "$(nproc)"
