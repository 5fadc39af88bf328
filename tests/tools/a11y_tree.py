#!/usr/bin/python3
"""a11y_tree.py BUS_ADDRESS: prints as JSON what a screen reader reads of the applications of the
D-Bus session at BUS_ADDRESS: every application's accessible objects over AT-SPI, each as
{"role", "name", "states", "text" (when it holds any), "children"} (the web content is a subtree of its window). Exits 2 when
the session has no accessibility bus, 3 when no application is on it."""
import json
import os
import sys

import gi
from gi.repository import Gio, GLib

bus_address = sys.argv[1]
session = Gio.DBusConnection.new_for_address_sync(
    bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None
)
try:
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None, GLib.VariantType("(s)"),
                              Gio.DBusCallFlags.NONE, 10000, None)
except GLib.Error as error:
    print(f"a11y_tree: no accessibility bus in the session: {error.message}", file=sys.stderr)
    sys.exit(2)
# Atspi finds its bus here before anywhere else (the display's root window is shared by sessions).
os.environ["AT_SPI_BUS_ADDRESS"] = reply.unpack()[0]
os.environ["DBUS_SESSION_BUS_ADDRESS"] = bus_address

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

Atspi.init()
Atspi.set_timeout(5000, 20000)

STATES = {
    Atspi.StateType.FOCUSABLE: "focusable",
    Atspi.StateType.SELECTED: "selected",
    Atspi.StateType.CHECKED: "checked",
    Atspi.StateType.PRESSED: "pressed",
    Atspi.StateType.SHOWING: "showing",
    Atspi.StateType.SENSITIVE: "sensitive",
}


def node(accessible, depth):
    try:
        role = accessible.get_role_name()
        name = accessible.get_name() or ""
        states = accessible.get_state_set()
        count = accessible.get_child_count()
    except GLib.Error:
        return None
    out = {"role": role, "name": name, "states": [label for state, label in STATES.items() if states.contains(state)]}
    # The text an object holds itself; its children's objects stand in it as U+FFFC.
    try:
        text_iface = accessible.get_text_iface()
        if text_iface is not None:
            text = text_iface.get_text(0, -1).replace("\ufffc", " ").strip()
            if text:
                out["text"] = text
    except GLib.Error:
        pass
    children = []
    if depth < 80:
        for i in range(count):
            try:
                child = accessible.get_child_at_index(i)
            except GLib.Error:
                continue
            if child is not None:
                read = node(child, depth + 1)
                if read is not None:
                    children.append(read)
    out["children"] = children
    return out


desktop = Atspi.get_desktop(0)
apps = [node(desktop.get_child_at_index(i), 0) for i in range(desktop.get_child_count())]
apps = [a for a in apps if a is not None]
if not apps:
    print("a11y_tree: no application on the accessibility bus", file=sys.stderr)
    sys.exit(3)
json.dump(apps, sys.stdout, ensure_ascii=False)
