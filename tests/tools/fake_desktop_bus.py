#!/usr/bin/env python3
"""Stand-ins for the desktop's D-Bus services, for the desktop app's GUI tests.

  fake_desktop_bus.py notifications LOG   org.freedesktop.Notifications on the session bus:
      records each Notify as a JSON line in LOG; a line "invoke ID ACTION" or "close ID"
      written to LOG.cmd makes it send ActionInvoked or NotificationClosed.
  fake_desktop_bus.py login1 LOG          org.freedesktop.login1 on the system bus (the one
      DBUS_SYSTEM_BUS_ADDRESS names): Inhibit records its arguments in LOG and hands out the
      read end of a pipe; LOG gets "released" when the app closes it.
  fake_desktop_bus.py portal LOG SCHEME   the desktop portal's Settings on the session bus:
      org.freedesktop.appearance color-scheme is SCHEME; a line "scheme N" in LOG.cmd changes
      it and sends SettingChanged. Each Read is recorded in LOG.
  fake_desktop_bus.py watcher LOG         a StatusNotifierWatcher on the session bus with a host:
      records each registered item ({"item": PATH, "sender": NAME}) in LOG.
  fake_desktop_bus.py menu LOG            prints, as JSON, the labels of the menu of the item
      last registered in LOG (its dbusmenu layout, one level down).

Each service prints "ready" once its name is owned.
"""
import json
import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

DBusGMainLoop(set_as_default=True)
kind, log = sys.argv[1], sys.argv[2]


def record(obj):
    with open(log, "a") as f:
        f.write(json.dumps(obj) + "\n")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        nid = self.next
        self.next += 1
        record({"id": nid, "app": str(app), "summary": str(summary), "body": str(body),
                "actions": [str(a) for a in actions]})
        return nid

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, nid):
        self.NotificationClosed(nid, 3)

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body", "body-markup"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "vexmoor-tests", "1", "1.2")

    @dbus.service.signal("org.freedesktop.Notifications", signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal("org.freedesktop.Notifications", signature="uu")
    def NotificationClosed(self, nid, reason):
        pass


class Login1(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        r, w = os.pipe()
        record({"what": str(what), "who": str(who), "why": str(why), "mode": str(mode)})

        def gone(fd, cond):
            record({"released": True})
            os.close(fd)
            return False

        GLib.io_add_watch(w, GLib.IO_ERR | GLib.IO_HUP, gone)
        fd = dbus.types.UnixFd(r)
        os.close(r)
        return fd


class Portal(dbus.service.Object):
    def __init__(self, bus, scheme):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.scheme = scheme

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, ns, key):
        record({"read": [str(ns), str(key)]})
        if (ns, key) != ("org.freedesktop.appearance", "color-scheme"):
            raise dbus.exceptions.DBusException("no such setting",
                                                name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=1)

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, ns, key, value):
        pass

    def set_scheme(self, n):
        self.scheme = n
        self.SettingChanged("org.freedesktop.appearance", "color-scheme", dbus.UInt32(n, variant_level=1))


class Watcher(dbus.service.Object):
    IFACE = "org.kde.StatusNotifierWatcher"

    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, item, sender=None):
        record({"item": str(item), "sender": str(sender)})
        self.items.append(str(sender) + str(item))
        self.StatusNotifierItemRegistered(str(sender) + str(item))

    @dbus.service.method(IFACE, in_signature="s")
    def RegisterStatusNotifierHost(self, host):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {"RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def menu_labels():
    regs = [json.loads(line) for line in open(log) if line.startswith('{"item"')]
    bus = dbus.SessionBus()
    item = regs[-1]
    path = item["item"] if item["item"].startswith("/") else "/StatusNotifierItem"
    props = dbus.Interface(bus.get_object(item["sender"], path), dbus.PROPERTIES_IFACE)
    menu = props.Get("org.kde.StatusNotifierItem", "Menu")
    dm = dbus.Interface(bus.get_object(item["sender"], menu), "com.canonical.dbusmenu")
    _, layout = dm.GetLayout(0, -1, ["label", "type", "enabled"])
    rows = []
    for child in layout[2]:
        p = child[1]
        if p.get("type") == "separator":
            rows.append({"sep": True})
        else:
            rows.append({"label": str(p.get("label", "")), "enabled": bool(p.get("enabled", True))})
    print(json.dumps(rows))


def commands(obj):
    path = log + ".cmd"
    done = [0]

    def poll():
        try:
            lines = open(path).read().splitlines()
        except OSError:
            return True
        for line in lines[done[0]:]:
            parts = line.split()
            if parts[:1] == ["invoke"]:
                obj.ActionInvoked(int(parts[1]), parts[2])
            elif parts[:1] == ["close"]:
                obj.NotificationClosed(int(parts[1]), 2)
            elif parts[:1] == ["scheme"]:
                obj.set_scheme(int(parts[1]))
        done[0] = len(lines)
        return True

    GLib.timeout_add(50, poll)


if kind == "notifications":
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.Notifications", bus)
    obj = Notifications(bus)
    commands(obj)
elif kind == "menu":
    menu_labels()
    sys.exit(0)
elif kind == "watcher":
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
    obj = Watcher(bus)
elif kind == "portal":
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    obj = Portal(bus, int(sys.argv[3]))
    commands(obj)
else:
    bus = dbus.SystemBus()
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    obj = Login1(bus)
print("ready", flush=True)
GLib.MainLoop().run()
