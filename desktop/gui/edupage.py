#!/usr/bin/python3
# Reads and presses the RED UVE page as assistive technology does, over AT-SPI:
#   edupage.py text            every name and text of the app's accessible tree, one a line
#   edupage.py press LABEL     does the default action of the first push button named LABEL
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        n = node.get_child_count()
    except Exception:
        return
    for i in range(n):
        try:
            yield from walk(node.get_child_at_index(i), depth + 1)
        except Exception:
            pass


def app():
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        if a is not None and "vexmoor" in (a.get_name() or "").lower():
            return a
    # WebKit's web process may register as its own application.
    return desk


def text_of(node):
    out = []
    name = node.get_name() or ""
    if name:
        out.append(name)
    try:
        if "Text" in node.get_interfaces():
            s = Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
            s = s.replace("\ufffc", " ").strip()
            if s and s != name:
                out.append(s)
    except Exception:
        pass
    return out


def main():
    if sys.argv[1] == "text":
        for n in walk(app()):
            for line in text_of(n):
                print(line.replace("\n", " "))
        return 0
    if sys.argv[1] == "press":
        label = sys.argv[2]
        for n in walk(app()):
            try:
                if n.get_role() == Atspi.Role.PUSH_BUTTON and (n.get_name() or "").strip() == label:
                    Atspi.Action.do_action(n, 0)
                    return 0
            except Exception:
                pass
        return 1
    return 2


sys.exit(main())
