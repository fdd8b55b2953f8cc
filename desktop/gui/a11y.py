"""What the GUI tests' AT-SPI readers share: walking an accessible tree that may change or
vanish under the walk (a dead object throws; it is skipped, never fatal) and reading an
object's text."""
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402,F401  (re-exported to the readers)

warnings.simplefilter("ignore", DeprecationWarning)

# A page's tree is deep but bounded; the limits keep a broken tree from walking forever.
MAX_DEPTH = 60
MAX_CHILDREN = 5000


def kids(node):
    try:
        n = node.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(min(n, MAX_CHILDREN)):
        try:
            c = node.get_child_at_index(i)
        except Exception:
            c = None
        if c is not None:
            out.append(c)
    return out


def walk(node, depth=0):
    if node is None:
        return
    yield node
    if depth < MAX_DEPTH:
        for c in kids(node):
            yield from walk(c, depth + 1)


def text_of(node):
    try:
        t = node.get_text_iface()
        if t is not None:
            return t.get_text(0, t.get_character_count())
    except Exception:
        pass
    return ""
