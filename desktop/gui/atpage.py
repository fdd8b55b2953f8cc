#!/usr/bin/env python3
# Reads and presses a page of the app over AT-SPI, as a screen reader does.
#   atpage.py TITLE text           every name and text of the page titled TITLE, one a line
#   atpage.py TITLE press NAME     does the first action of the control named NAME
#   atpage.py TITLE focus NAME     gives the control named NAME the focus
# Exits 1 when the page or the control is not there.
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

warnings.simplefilter("ignore", DeprecationWarning)

DOC = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME}


def kids(node):
    try:
        n = node.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(min(n, 5000)):
        try:
            c = node.get_child_at_index(i)
        except Exception:
            c = None
        if c is not None:
            out.append(c)
    return out


def find_doc(title):
    desk = Atspi.get_desktop(0)
    todo = [a for a in kids(desk)]
    while todo:
        n = todo.pop(0)
        try:
            if n.get_role() in DOC and n.get_name() == title:
                return n
        except Exception:
            continue
        todo.extend(kids(n))
    return None


def walk(node, depth=0):
    yield node
    if depth < 60:
        for c in kids(node):
            yield from walk(c, depth + 1)


def text_of(n):
    try:
        t = n.get_text_iface()
        if t is not None:
            return t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return ""


def main():
    title, verb = sys.argv[1], sys.argv[2]
    doc = find_doc(title)
    if doc is None:
        sys.exit(1)
    if verb == "text":
        for n in walk(doc):
            name = n.get_name() or ""
            if name:
                print(name)
            t = text_of(n).replace("\ufffc", "").strip()
            if t and t != name:
                print(t)
        return
    want = sys.argv[3]
    for n in walk(doc):
        if (n.get_name() or "") != want:
            continue
        if verb == "focus":
            c = n.get_component_iface()
            if c is not None and c.grab_focus():
                return
        else:
            a = n.get_action_iface()
            if a is not None and a.get_n_actions() > 0 and a.do_action(0):
                return
    sys.exit(1)


main()
