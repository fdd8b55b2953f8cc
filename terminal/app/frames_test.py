#!/usr/bin/env python3
"""The frames a real vexmoor window shows on the X server of this run (see with_xvfb.sh) as its
screen changes a little at a time: after each change the window holds exactly the image of the
same screen drawn whole (a frame captured through the command pipe is drawn whole), though only
the part that changed was drawn and sent to the window.

usage: frames_test.py VEXMOOR CASE
"""
import ctypes
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from instances_test import TYPE, raw_send, socket_of  # noqa: E402
from panel_test import SNAP, STILL_PANEL  # noqa: E402
from window_test import Terminal, Xlib, shot_rgb, wait_for, xdo  # noqa: E402


def bmp_rgb(path):
    """(width, height, RGB bytes) of a 32-bit top-down BMP of blue, green, red, alpha."""
    with open(path, "rb") as f:
        data = f.read()
    w, h = struct.unpack_from("<ii", data, 18)
    px = data[54:]
    rgb = bytearray(len(px) // 4 * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = px[2::4], px[1::4], px[0::4]
    return w, -h, bytes(rgb)


def differing(w, a, b):
    """How many pixels of two RGB images of width w differ, and the box (x0, y0, x1, y1) around them."""
    n, xs, ys = 0, [], []
    for i in range(0, min(len(a), len(b)), 3):
        if a[i:i + 3] != b[i:i + 3]:
            n += 1
            xs.append(i // 3 % w)
            ys.append(i // 3 // w)
    return n, (min(xs), min(ys), max(xs) + 1, max(ys) + 1) if n else None


def fill_black(wid, x, y, w, h):
    """Paints a black rectangle straight onto the window from another connection (no expose)."""
    x11 = Xlib()
    lib = x11.x
    lib.XCreateGC.restype = ctypes.c_void_p
    lib.XCreateGC.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_void_p]
    lib.XSetForeground.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong]
    lib.XFillRectangle.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_uint, ctypes.c_uint]
    lib.XFreeGC.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    gc = lib.XCreateGC(x11.dpy, int(wid), 0, None)
    lib.XSetForeground(x11.dpy, gc, 0)
    lib.XFillRectangle(x11.dpy, int(wid), gc, x, y, w, h)
    lib.XFreeGC(x11.dpy, gc)
    lib.XSync(x11.dpy, 0)
    x11.close()


class FramesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-frames-")
        self.term = None
        for d in ("cfg", "work"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=720\nheight=400\nfont=t\nfont_auto=0\n")

    def tearDown(self):
        if self.term:
            self.term.close()
        window_test.remove_root(self.root)

    def settled(self):
        """The window's image once two looks a moment apart agree."""
        last = shot_rgb(self.term.wid)
        for _ in range(40):
            time.sleep(0.15)
            now = shot_rgb(self.term.wid)
            if now == last:
                return now
            last = now
        self.fail("the window kept changing")

    def whole(self):
        """The image of the screen as it is now, drawn whole (the capture draws and shows it whole)."""
        path = os.path.join(self.root, "snap.bmp")
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(raw_send(self.sock, SNAP, path.encode() + b"\0"), 1)
        wait_for("the captured frame", lambda: os.path.exists(path) and os.path.getsize(path) > 54)
        return bmp_rgb(path)

    def same_as_whole(self, step, shown=None, outside=None):
        """The window after `step` shows the whole frame's image (outside the box `outside`)."""
        w, h, rgb = shown or self.settled()
        ww, wh, want = self.whole()
        self.assertEqual((w, h), (ww, wh), step)
        if outside:
            x0, y0, x1, y1 = outside
            rgb, want = bytearray(rgb), bytearray(want)
            for y in range(y0, y1):
                rgb[(y * w + x0) * 3:(y * w + x1) * 3] = want[(y * w + x0) * 3:(y * w + x1) * 3]
        n, box = differing(w, rgb, want)
        out = os.environ.get("VEXMOOR_FRAMES_SHOT")
        if out:
            name = "%s.%s" % (out, re.sub(r"\W+", "_", step))
            for image, kind in ((rgb, "shown"), (want, "whole")):
                subprocess.run(["convert", "-size", "%dx%d" % (w, h), "-depth", "8", "rgb:-", name + "." + kind + ".png"],
                               input=bytes(image), check=True, timeout=20)
        self.assertEqual(n, 0, "%s: %d pixels differ from the whole frame, within %s" % (step, n, box))

    def open_terminal(self):
        """The window on a shell, with its command pipe."""
        t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")), env=STILL_PANEL)
        self.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        t.wait_name("work:<new> — vexmoor")
        return t

    def show(self, data):
        """The bytes as the screen's input (once the shell runs `stty raw -echo; cat`)."""
        self.assertEqual(raw_send(self.sock, TYPE, data), 1)

    def test_small_changes_show_what_a_whole_frame_shows(self):
        t = self.open_terminal()
        self.same_as_whole("the first frame")
        # Keys typed into the shell, and the cursor moved over what they wrote.
        t.type("echo hi")
        self.same_as_whole("typing")
        t.key("Left", "Left", "BackSpace")
        self.same_as_whole("cursor moves and a deleted character")
        t.key("End", "ctrl+u")
        # From here on the screen takes the bytes sent as they are.
        t.run("stty raw -echo; cat")
        t.wait_name("work:stty — vexmoor")
        show = self.show
        # A change far from the bottom right corner leaves a mark painted there from outside:
        # only the changed part was sent to the window, also when it brings a glyph the window
        # has not drawn before.
        show(b"hello")
        w, h = self.settled()[:2]
        corner = (w - 60, h - 40, w - 20, h - 20)
        fill_black(t.wid, corner[0], corner[1], corner[2] - corner[0], corner[3] - corner[1])
        show(b" there \xe2\x98\x83")
        shown = self.settled()
        x, y = (corner[0] + corner[2]) // 2, (corner[1] + corner[3]) // 2
        self.assertEqual(shown[2][(y * w + x) * 3:(y * w + x) * 3 + 3], b"\0\0\0", "the whole window was sent")
        self.same_as_whole("text after the mark", shown, outside=corner)
        self.same_as_whole("the mark drawn over by a whole frame")
        steps = [
            ("a cursor move", b"\033[5;10H"),
            ("a colour change of shown text", b"\033[1;1H\033[41;33mecho\033[0m"),
            ("bold and underlined text", b"\033[6;3H\033[1;4mbold\033[0m"),
            ("a line scrolled up", b"\033[999;1Hbottom\033D"),
            ("an erased line", b"\033[3;1H\033[2K"),
            ("inverse text at the right edge", b"\033[2;999H\033[7mZ\033[0m"),
            # A 2 x 2 red picture, then none: what a picture covered shows no quad of its own.
            ("a picture", b"\033[4;20H\033_Ga=T,f=32,s=2,v=2;/wAA//8AAP//AAD//wAA/w==\033\\"),
            ("the picture deleted", b"\033_Ga=d\033\\"),
            ("text where the picture was", b"\033[4;20Hpic"),
        ]
        for step, data in steps:
            show(data)
            self.same_as_whole(step)
        # A caption button lit under the pointer and put out again.
        xdo("mousemove", "--window", t.wid, str(w - 15), "10")
        self.same_as_whole("a lit caption button")
        xdo("mousemove", "--window", t.wid, str(w // 3), str(h // 2))
        self.same_as_whole("the button put out")
        # A smaller window, then a change in it.
        xdo("windowsize", t.wid, "600", "330")
        wait_for("the new size", lambda: shot_rgb(t.wid)[:2] == (600, 330))
        self.same_as_whole("a resize")
        show(b"\033[2;2Hafter")
        self.same_as_whole("text after the resize")

    def test_glyphs_look_the_same_after_the_atlas_grew(self):
        t = self.open_terminal()
        t.run("stty raw -echo; cat")
        t.wait_name("work:stty — vexmoor")
        show = self.show

        again = b"\033[2J\033[3;5HAbc \xe2\x94\x80\xe2\x94\x82 \033[1mBold\033[0m\033[3;1H"
        show(again)
        before = self.settled()
        # Two thousand glyphs the window has not drawn yet take more room than the atlas starts
        # with, so it grows with the first glyphs in it.
        for start in range(0x4E00, 0x4E00 + 2000, 200):
            show(b"\033[2J\033[1;1H" + "".join(chr(c) for c in range(start, start + 200)).encode())
            self.same_as_whole("glyphs from U+%04X" % start)
        show(again)
        n, box = differing(before[0], before[2], self.settled()[2])
        self.assertEqual(n, 0, "%d pixels of the glyphs drawn before the atlas grew changed, within %s" % (n, box))
        # And one of the last glyphs, alone, is drawn.
        show(b"\033[2J\033[5;1H")
        blank = self.settled()[2]
        show(b"\033[1;1H" + chr(0x4E00 + 1999).encode() + b"\033[5;1H")
        self.assertGreater(differing(before[0], blank, self.settled()[2])[0], 0, "the newest glyph shows nothing")


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
