#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the browser: runs the app in a D-Bus session of its own
# (so parallel tests never meet each other's single instance) and records that session's address,
# so a test can launch the app a second time into it.
set -euo pipefail
: "${CAV_E2E_DIR:?}"
exec dbus-run-session -- bash -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$CAV_E2E_DIR/bus"; echo $$ >"$CAV_E2E_DIR/pid"; exec "$CAV_BINARY" "$@"' app "$@"
