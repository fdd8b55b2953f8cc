#!/usr/bin/python3
"""Reads and presses the app's pages as assistive technology does, over AT-SPI.

atspi.py dump                 every named object of the app: role, name, one a line
atspi.py has TEXT             exit 0 when an object's name or text holds TEXT
atspi.py press NAME [NTH]     does the default action of the NTH (from 0) button named NAME
"""
import sys

from a11y import Atspi, text_of, walk


def app():
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        if a is not None and (a.get_name() or "").startswith("vexmoor-app"):
            yield a


def objects():
    for a in app():
        for node in walk(a):
            try:
                yield node, node.get_role_name(), node.get_name() or "", text_of(node)
            except Exception:
                continue


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        for _, role, name, text in objects():
            if name or text:
                print(f"{role}\t{name}\t{text[:200]}")
        return 0
    if cmd == "has":
        want = sys.argv[2]
        return 0 if any(want in name or want in text for _, _, name, text in objects()) else 1
    if cmd == "press":
        want, nth = sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 0
        found = [n for n, role, name, _ in objects() if role in ("push button", "button", "toggle button",
                                                                  "check box", "switch") and name == want]
        if len(found) <= nth:
            return 1
        act = found[nth].get_action_iface()
        return 0 if act is not None and act.do_action(0) else 1
    return 2


sys.exit(main())
