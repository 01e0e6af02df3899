#!/usr/bin/python3
"""A stand-in for the system's mDNS daemon on a private D-Bus bus.

It owns "org.freedesktop.Avahi" on the bus at ADDRESS and answers the calls
that a client makes to publish a service (server state and version, entry
groups: AddService, Commit, Reset, IsEmpty, GetState, Free). It announces
nothing on any network. Every call is printed as one JSON line on standard
output, and so is a client's disconnection ("ClientGone", which withdraws its
groups); {"ready": true} comes once the name is owned.

  avahi_bus_fake.py ADDRESS [--collide-once] [--refuse]

--collide-once  the first commit is answered with a COLLISION state change
--refuse        AddService fails with the daemon's "invalid service name" error
"""

import argparse
import json
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVER_IFACE = "org.freedesktop.Avahi.Server"
GROUP_IFACE = "org.freedesktop.Avahi.EntryGroup"
API_VERSION = 0x0201
SERVER_RUNNING = 2
UNCOMMITED, REGISTERING, ESTABLISHED, COLLISION = 0, 1, 2, 3


def log(**event):
    print(json.dumps(event), flush=True)


class InvalidServiceName(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Avahi.InvalidServiceNameError"


class Group(dbus.service.Object):
    def __init__(self, bus, path, opts, owner):
        super().__init__(bus, path)
        self.bus, self.path, self.opts, self.owner = bus, path, opts, owner
        self.entries, self.state, self.commits = [], UNCOMMITED, 0

    def set_state(self, state, error=""):
        # The daemon addresses a group's state changes to the client that
        # owns the group, so the client needs no match rule for them.
        self.state = state

        def send():
            msg = dbus.lowlevel.SignalMessage(self.path, GROUP_IFACE, "StateChanged")
            msg.append(dbus.Int32(state), dbus.String(error))
            msg.set_destination(self.owner)
            self.bus.send_message(msg)
            return False

        GLib.idle_add(send)

    @dbus.service.method(GROUP_IFACE, in_signature="iiussssqaay", out_signature="")
    def AddService(self, iface, proto, flags, name, type_, domain, host, port, txt):
        entry = {"call": "AddService", "group": self.path, "iface": int(iface), "proto": int(proto),
                 "flags": int(flags), "name": str(name), "type": str(type_), "domain": str(domain),
                 "host": str(host), "port": int(port), "txt": [bytes(t).decode() for t in txt]}
        log(**entry)
        if self.opts.refuse:
            raise InvalidServiceName("Invalid service name")
        self.entries.append(entry)

    @dbus.service.method(GROUP_IFACE, in_signature="", out_signature="")
    def Commit(self):
        self.commits += 1
        log(call="Commit", group=self.path)
        if self.opts.collide_once and self.commits == 1:
            self.entries = []
            self.set_state(COLLISION, "Local name collision")
        else:
            self.set_state(ESTABLISHED)

    @dbus.service.method(GROUP_IFACE, in_signature="", out_signature="")
    def Reset(self):
        log(call="Reset", group=self.path)
        self.entries, self.state = [], UNCOMMITED

    @dbus.service.method(GROUP_IFACE, in_signature="", out_signature="b")
    def IsEmpty(self):
        return not self.entries

    @dbus.service.method(GROUP_IFACE, in_signature="", out_signature="i")
    def GetState(self):
        return self.state

    @dbus.service.method(GROUP_IFACE, in_signature="", out_signature="")
    def Free(self):
        log(call="Free", group=self.path)
        self.remove_from_connection()


class Server(dbus.service.Object):
    def __init__(self, bus, opts):
        super().__init__(bus, "/")
        self.bus, self.opts, self.groups = bus, opts, 0
        self.owned = {}  # client's unique name -> its group paths
        # A client that goes away takes its groups (and so its services) with it.
        bus.add_signal_receiver(self.name_owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", bus_name="org.freedesktop.DBus")

    def name_owner_changed(self, name, old, new):
        if name in self.owned and not new:
            log(call="ClientGone", owner=str(name), groups=self.owned.pop(name))

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="u")
    def GetAPIVersion(self):
        return dbus.UInt32(API_VERSION)

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="s")
    def GetVersionString(self):
        return "avahi 0.8"

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="i")
    def GetState(self):
        return SERVER_RUNNING

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="s")
    def GetHostName(self):
        return "fakehost"

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="s")
    def GetHostNameFqdn(self):
        return "fakehost.local"

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="s")
    def GetDomainName(self):
        return "local"

    @dbus.service.method(SERVER_IFACE, in_signature="", out_signature="o", sender_keyword="sender")
    def EntryGroupNew(self, sender=None):
        self.groups += 1
        path = f"/Client1/EntryGroup{self.groups}"
        Group(self.bus, path, self.opts, sender)
        self.owned.setdefault(sender, []).append(path)
        log(call="EntryGroupNew", group=path)
        return dbus.ObjectPath(path)

    @dbus.service.signal(SERVER_IFACE, signature="is")
    def StateChanged(self, state, error):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("address")
    ap.add_argument("--collide-once", action="store_true")
    ap.add_argument("--refuse", action="store_true")
    opts = ap.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(opts.address)
    name = dbus.service.BusName("org.freedesktop.Avahi", bus)  # noqa: F841 (kept for the name's lifetime)
    Server(bus, opts)
    log(ready=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
