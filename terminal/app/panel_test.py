#!/usr/bin/env python3
"""The side panel in a real vexmoor window on the X server of this run (see with_xvfb.sh): a
frame captured through the command pipe shows the panel's colour over the right 28 cells of
the header rows, and a click on a tab row shows that tab.

usage: panel_test.py VEXMOOR CASE
"""
import os
import struct
import subprocess
import sys
import tempfile
import json
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from instances_test import raw_send, socket_of  # noqa: E402
from window_test import Terminal, wait_for, xdo  # noqa: E402

SNAP = 0x54510003
COMMAND = 0x54510002
CELL_W, CELL_H, MARGIN = 12, 24, 5
# The panel stays on the rows the tests click: its automatic placement would move it off the
# newest tab's prompt, which runs under it, at a moment that depends on the machine's load.
STILL_PANEL = {"VEXMOOR_TERM_CTL": "1", "VEXMOOR_TERM_TEST_CHROME_MOTION": "0"}


def read_bmp(path):
    """(width, height, rows of (r, g, b)) of a 32-bit top-down BMP."""
    with open(path, "rb") as f:
        data = f.read()
    w, h = struct.unpack_from("<ii", data, 18)
    h = -h
    px = data[54:]
    rows = []
    for y in range(h):
        row = px[y * w * 4:(y + 1) * w * 4]
        rows.append([(row[x * 4 + 2], row[x * 4 + 1], row[x * 4]) for x in range(w)])
    return w, h, rows


class PanelTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-panel-")
        self.term = None
        os.makedirs(os.path.join(self.root, "cfg"))
        os.makedirs(os.path.join(self.root, "work"))
        self.config("width=720\nheight=400\nfont=t\nfont_auto=0\n")

    def config(self, text):
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write(text)

    def tearDown(self):
        if self.term:
            self.term.close()
        window_test.remove_root(self.root)

    def snap(self, sock):
        path = os.path.join(self.root, "snap.bmp")
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(raw_send(sock, SNAP, path.encode() + b"\0"), 1)
        wait_for("the captured frame", lambda: os.path.exists(path) and os.path.getsize(path) > 54)
        return read_bmp(path)

    def test_three_tabs_show_in_the_panel_and_a_click_names_one(self):
        t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")), env=STILL_PANEL)
        sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        t.wait_name("work:<new> — vexmoor")
        t.run("sleep 60")
        t.wait_name("work:sleep — vexmoor")
        t.key("ctrl+shift+t")
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+t")
        t.wait_name("work:<new> — vexmoor")
        want = (0x34, 0x33, 0x30)

        def panel_shown():
            w, h, rows = self.snap(sock)
            x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
            total = hits = 0
            for y in range(CELL_H, 4 * CELL_H):
                for x in range(x0, min(x0 + 28 * CELL_W, w)):
                    total += 1
                    hits += rows[y][x] == want
            return (w, rows, x0) if hits > total * 6 // 10 else None

        w, rows, x0 = wait_for("the panel colour over the header rows", panel_shown)
        out = os.environ.get("VEXMOOR_PANEL_SHOT")
        if out:
            subprocess.run(["import", "-window", t.wid, out], check=True, timeout=20)
        # Left of the panel the rows show the terminal's background, not the panel's.
        self.assertNotEqual(rows[2 * CELL_H][x0 - 3 * CELL_W], want)
        # The first tab's row is row 4: a click there shows that tab.
        xdo("mousemove", "--window", t.wid, str(x0 + 10 * CELL_W + 6), str(4 * CELL_H + CELL_H // 2))
        xdo("click", "1")
        t.wait_name("work:sleep — vexmoor")

    def three_tabs(self):
        t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")), env=STILL_PANEL)
        sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        t.wait_name("work:<new> — vexmoor")
        t.run("seq 1 40")
        t.run("sleep 60")
        t.wait_name("work:sleep — vexmoor")
        t.key("ctrl+shift+t")
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+t")
        t.wait_name("work:<new> — vexmoor")
        # The panel drawn over the header rows.
        w, _, _ = self.snap(sock)
        x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
        wait_for("the panel", lambda: self.panel_share(sock, x0, x0 + 28 * CELL_W, CELL_H, 4 * CELL_H) > 0.6)
        return t, sock

    def panel_share(self, sock, x0, x1, y0, y1):
        """The share of the pixels in [x0, x1) x [y0, y1) that show the panel's colour."""
        w, h, rows = self.snap(sock)
        want = (0x34, 0x33, 0x30)
        hits = sum(rows[y][x] == want for y in range(y0, y1) for x in range(x0, min(x1, w)))
        return hits / max(1, (y1 - y0) * (min(x1, w) - x0))

    def test_a_mini_view_opens_from_a_tab_row_expands_and_closes(self):
        self.config("width=720\nheight=600\nfont=t\nfont_auto=0\n")
        t, sock = self.three_tabs()
        w, _, _ = self.snap(sock)
        x0 = MARGIN + ((w - MARGIN) // CELL_W - 28) * CELL_W
        # Header rows 1-3, tab rows 4-6: the view opens two rows below, its title on row 9.
        title = (9 * CELL_H, 10 * CELL_H)
        self.assertLess(self.panel_share(sock, x0, x0 + 28 * CELL_W, *title), 0.3)
        # The mini-view mark of the first tab's row (panel column 24) opens a view of it.
        xdo("mousemove", "--window", t.wid, str(x0 + 24 * CELL_W + 6), str(4 * CELL_H + CELL_H // 2))
        xdo("click", "1")
        wait_for("the mini view", lambda: self.panel_share(sock, x0, x0 + 28 * CELL_W, *title) > 0.6)
        # Its body shows the tab's text on the terminal's background, not the panel's.
        self.assertLess(self.panel_share(sock, x0 + CELL_W, x0 + 27 * CELL_W, 10 * CELL_H, 16 * CELL_H), 0.3)
        out = os.environ.get("VEXMOOR_PANEL_SHOT")
        if out:
            subprocess.run(["import", "-window", t.wid, out], check=True, timeout=20)
        # The wheel over it scrolls it, not the window's tab; then its expand mark (column
        # w - 4 of the title row) shows its tab.
        xdo("mousemove", "--window", t.wid, str(x0 + 10 * CELL_W), str(12 * CELL_H))
        xdo("click", "4")
        xdo("mousemove", "--window", t.wid, str(x0 + 24 * CELL_W + 6), str(9 * CELL_H + CELL_H // 2))
        xdo("click", "1")
        t.wait_name("work:sleep — vexmoor")
        # Its close mark (column w - 2) closes it.
        xdo("mousemove", "--window", t.wid, str(x0 + 26 * CELL_W + 6), str(9 * CELL_H + CELL_H // 2))
        xdo("click", "1")
        wait_for("the view to close", lambda: self.panel_share(sock, x0, x0 + 28 * CELL_W, *title) < 0.3)

    def press(self, sock, x, y):
        """A press as a person makes it: the pointer comes to rest on the spot, the window draws
        the panel raised under it (where output runs under a panel row, the row's controls stand
        aside until the pointer comes), and then the button goes down and up."""
        self.assertEqual(raw_send(sock, COMMAND, b"hover %d,%d" % (x, y)), 1)
        self.snap(sock)
        self.assertEqual(raw_send(sock, COMMAND, b"press %d,%d" % (x, y)), 1)

    def state(self, sock):
        path = os.path.join(self.root, "state.json")
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(raw_send(sock, COMMAND, b"fontmenu " + path.encode()), 1)
        with open(path) as f:
            return json.load(f)

    def test_settings_card_picks_a_font(self):
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=1000\nheight=760\n")
        t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")))
        sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        t.wait_name("work:<new> — vexmoor")
        st = self.state(sock)
        self.assertFalse(st["settings_open"])
        self.assertNotEqual(st["fontkey"], "t")
        cw, ch, dock = st["cell"]["width"], st["cell"]["height"], st["dock"]["x"]
        # The settings control: window row 1, panel columns 9 to 16.
        self.press(sock, MARGIN + (dock + 12) * cw + cw // 2, ch + ch // 2)
        st = wait_for("the font buttons", lambda: (lambda s: s if s["font_buttons"] else None)(self.state(sock)))
        self.assertTrue(st["settings_open"])
        button = [b for b in st["font_buttons"] if b["fontkey"] == "t"]
        self.assertEqual(len(button), 1, st["font_buttons"])
        b = button[0]
        self.assertEqual((b["name"], b["width"], b["height"]), ("Terminus", 12, 24))
        out = os.environ.get("VEXMOOR_PANEL_SHOT")
        if out:
            subprocess.run(["import", "-window", t.wid, out + ".settings.png"], check=True, timeout=20)
        # The card lies in the panel's columns: a real click on the button picks the face.
        xdo("mousemove", "--window", t.wid, str(MARGIN + (dock + b["left"]) * cw + cw // 2), str(b["row"] * ch + ch // 2))
        xdo("click", "1")
        ini = os.path.join(self.root, "cfg", "config.ini")

        def saved():
            with open(ini) as f:
                lines = f.read().split("\n")
            return "font=t" in lines and "font_auto=0" in lines

        wait_for("font=t in config.ini", saved)
        self.assertEqual(self.state(sock)["fontkey"], "t")

    def test_kitty_picture_shows_in_a_capture(self):
        t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")))
        sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        t.wait_name("work:<new> — vexmoor")
        # A 2 x 2 red picture (f=32) at cell (0, 2); the sleep keeps the prompt away.
        line = r"clear; printf '\033[3;1H\033_Ga=T,f=32,s=2,v=2;/wAA//8AAP//AAD//wAA/w==\033\\'; sleep 60"
        self.assertEqual(raw_send(sock, COMMAND, b"runhere " + line.encode()), 1)
        x, y = MARGIN + CELL_W // 2, CELL_H + 2 * CELL_H + CELL_H // 2

        def red():
            rows = self.snap(sock)[2]
            return rows[y][x] == (255, 0, 0) and rows[y - CELL_H][x] != (255, 0, 0)

        wait_for("the red picture at cell (0, 2)", red, timeout=10, step=0.3)

    def test_keep_awake_holds_the_system_only_when_granted(self):
        fakes = os.path.join(self.root, "fakes")
        os.makedirs(fakes)
        args = os.path.join(self.root, "inhibit-args")
        for kind, body in (("stays", "trap '' TERM\ncat >/dev/null\necho end >> %s" % args), ("fails", "exit 1")):
            with open(os.path.join(fakes, "systemd-inhibit"), "w") as f:
                f.write("#!/bin/sh\necho \"$@\" >> %s\n%s\n" % (args, body))
            os.chmod(os.path.join(fakes, "systemd-inhibit"), 0o755)
            if os.path.exists(args):
                os.remove(args)
            env = {"PATH": fakes + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
            t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")), env=env)
            sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
            t.wait_name("work:<new> — vexmoor")
            # "caf": window row 1, panel columns 24 to 26 (the panel's first column is x0).
            cols = (720 - 2 * MARGIN) // CELL_W
            at = (MARGIN + (cols - 28 + 25) * CELL_W + 6, CELL_H + CELL_H // 2)

            def lines():
                if not os.path.exists(args):
                    return []
                with open(args) as f:
                    return f.read().split("\n")[:-1]

            self.press(sock, *at)
            wait_for("the inhibitor's start", lambda: len(lines()) == 1)
            self.assertIn("--what=idle:sleep", lines()[0])
            self.press(sock, *at)
            if kind == "stays":
                # Granted, so the second press lets the hold go.
                wait_for("the hold's end", lambda: lines()[1:] == ["end"])
            else:
                # Refused, so the second press asks again.
                wait_for("a second request", lambda: len(lines()) == 2)
            t.close()
            self.term = None

    def test_the_panel_moves_off_output_it_would_hide(self):
        # Command lines from column 60 on every row: under the right-hand panel, the left half empty.
        line = r"clear; for i in $(seq 1 22); do printf '\033[%d;61H$ ls -la /var/%d' $i $i; done; sleep 60"
        moved_after = None
        for hook in ("1", "0"):
            # Each window starts with the panel on the right (the first one saves its move).
            with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
                f.write("width=1000\nheight=600\nfont=t\nfont_auto=0\n")
            env = {"VEXMOOR_TERM_CTL": "1", "VEXMOOR_TERM_TEST_CHROME_MOTION": hook}
            t = self.term = Terminal(self.root, ("--cd", os.path.join(self.root, "work")), env=env)
            sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
            t.wait_name("work:<new> — vexmoor")
            self.assertGreater(self.state(sock)["dock"]["x"], 0)
            # The pointer rests on the empty left half.
            xdo("mousemove", "--window", t.wid, "40", "300")
            since = time.monotonic()
            self.assertEqual(raw_send(sock, COMMAND, b"runhere " + line.encode()), 1)
            if hook == "1":
                wait_for("the panel on the left", lambda: self.state(sock)["dock"]["x"] == 0, step=0.2)
                moved_after = time.monotonic() - since
                out = os.environ.get("VEXMOOR_PANEL_SHOT")
                if out:
                    subprocess.run(["import", "-window", t.wid, out + ".motion.png"], check=True, timeout=20)
            else:
                # A pause, not a wait: with motion off nothing happens that could be waited for.
                # It is twice what the window with motion on took from the same line to move
                # its panel (on this machine, just now), and no less than 4 s.
                time.sleep(max(4.0, 2 * moved_after))
                self.assertGreater(self.state(sock)["dock"]["x"], 0)
            t.close()
            self.term = None


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
