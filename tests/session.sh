#!/usr/bin/env bash
# Runs inside dbus-run-session + xvfb-run: unlocks a keyring for libsecret, then runs ctest.
set -euo pipefail
build=$1
shift
export GSETTINGS_BACKEND=memory
keyring_home=$(mktemp -d)
export XDG_DATA_HOME=$keyring_home/data XDG_CONFIG_HOME=$keyring_home/config XDG_CACHE_HOME=$keyring_home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
eval "$(echo -n ci | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
timeout 20 gdbus wait --session org.freedesktop.secrets || echo "session: no secret service" >&2
status=0
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)" "$@" || status=$?
pkill -f "gnome-keyring-daemon" 2>/dev/null || true
rm -rf "$keyring_home"
exit $status
