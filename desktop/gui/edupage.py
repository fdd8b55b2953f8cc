#!/usr/bin/python3
# Reads and presses the RED UVE page as assistive technology does, over AT-SPI:
#   edupage.py text            every name and text of the app's accessible tree, one a line
#   edupage.py press LABEL     does the default action of the first push button named LABEL
#   edupage.py active          exits 0 while the app's window holds the focus, as the app sees it
import sys

from a11y import Atspi, kids, text_of, walk


def app():
    desk = Atspi.get_desktop(0)
    for i in range(desk.get_child_count()):
        a = desk.get_child_at_index(i)
        if a is not None and "vexmoor" in (a.get_name() or "").lower():
            return a
    # WebKit's web process may register as its own application.
    return desk


def nodes():
    """The app's own windows, walked: a question's window that closed may still be listed, and
    the toolkit complains of every look inside it."""
    a = app()
    if "vexmoor" not in (a.get_name() or "").lower():
        yield from walk(a)
        return
    for w in kids(a):
        try:
            if w.get_role() != Atspi.Role.FRAME:
                continue
        except Exception:
            continue
        yield from walk(w)


def lines_of(node):
    out = []
    name = node.get_name() or ""
    if name:
        out.append(name)
    s = text_of(node).replace("\ufffc", " ").strip()
    if s and s != name:
        out.append(s)
    return out


def main():
    if sys.argv[1] == "text":
        for n in nodes():
            for line in lines_of(n):
                print(line.replace("\n", " "))
        return 0
    if sys.argv[1] == "press":
        label = sys.argv[2]
        for n in nodes():
            try:
                if n.get_role() == Atspi.Role.PUSH_BUTTON and (n.get_name() or "").strip() == label:
                    Atspi.Action.do_action(n, 0)
                    return 0
            except Exception:
                pass
        return 1
    if sys.argv[1] == "active":
        # Asked of the app itself, so a yes or no is the focus change it has taken in.
        desk = Atspi.get_desktop(0)
        seen = False
        for i in range(desk.get_child_count()):
            a = desk.get_child_at_index(i)
            if a is None or "vexmoor" not in (a.get_name() or "").lower():
                continue
            seen = True
            for w in kids(a):
                try:
                    # Only the app's own window: a question's window that closed may still be
                    # listed, and the toolkit complains of every look at its states.
                    if w.get_role() != Atspi.Role.FRAME:
                        continue
                    if w.get_state_set().contains(Atspi.StateType.ACTIVE):
                        return 0
                except Exception:
                    pass
        return 1 if seen else 2
    return 2


sys.exit(main())
