#!/usr/bin/env bash
# Runs inside dbus-run-session + xvfb-run: starts an unlocked keyring for libsecret as a child of
# this script, runs ctest, then ends that keyring by its pid (never anything it did not start).
set -euo pipefail
build=$1
shift
export GSETTINGS_BACKEND=memory
keyring_home=$(mktemp -d)
export XDG_DATA_HOME=$keyring_home/data XDG_CONFIG_HOME=$keyring_home/config XDG_CACHE_HOME=$keyring_home/cache
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
# In the foreground the daemon stays our child; it reads the unlock password from its input.
gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf ci) >"$keyring_home/keyring.log" 2>&1 &
keyring_pid=$!
cleanup() {
  kill "$keyring_pid" 2>/dev/null || true
  wait "$keyring_pid" 2>/dev/null || true
  rm -rf "$keyring_home"
}
trap cleanup EXIT
if ! timeout 20 gdbus wait --session org.freedesktop.secrets; then
  echo "session: the secret service did not start:" >&2
  cat "$keyring_home/keyring.log" >&2
  exit 1
fi
status=0
ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$(nproc)" "$@" || status=$?
exit $status
