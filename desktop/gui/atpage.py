#!/usr/bin/env python3
# Reads and presses a page of the app over AT-SPI, as a screen reader does.
#   atpage.py TITLE text           every name and text of the page titled TITLE, one a line
#   atpage.py TITLE press NAME     does the first action of the control named NAME
#   atpage.py TITLE focus NAME     gives the control named NAME the focus
# Exits 1 when the page or the control is not there.
import sys

from a11y import Atspi, kids, text_of, walk

DOC = {Atspi.Role.DOCUMENT_WEB, Atspi.Role.DOCUMENT_FRAME}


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
