#!/usr/bin/env python3
"""Browser tabs in a real vexmoor window on the X server of this run (see with_xvfb.sh), with
Debian's chromium behind the browser host and the test's own loopback HTTP server for pages.
The window is driven with xdotool; its state comes from the "browserstate" test command and
frames captured through the command pipe.

usage: browser_tabs_test.py VEXMOOR CASE
"""
import base64
import glob
import hashlib
import http.server
import json
import os
import shutil
import signal
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from browser_host_test import chromium_mains, tcp_listeners_of  # noqa: E402
from instances_test import raw_send, socket_of  # noqa: E402
from panel_test import read_bmp  # noqa: E402
from window_test import Terminal, wait_for, xdo  # noqa: E402

SNAP = 0x54510003
COMMAND = 0x54510002
STILL_PANEL = {"VEXMOOR_TERM_CTL": "1", "VEXMOOR_TERM_TEST_CHROME_MOTION": "0"}


def png(w, h, rgb):
    """A plain w x h PNG of one colour."""
    raw = b"".join(b"\0" + bytes(rgb) * w for _ in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


WORDS = " ".join("word%d" % i for i in range(120))
PAGES = {
    "/doc": ("text/html",
             "<title>Doc</title><h1>Big Heading</h1><p>" + WORDS + "</p>"
             "<table><tr><th>Name</th><th>Size</th></tr><tr><td>alpha</td><td>12</td></tr></table>"
             "<p><img alt='dot' src='/dot.png'> <img alt='wide' src='/wide.png'></p>"
             "<p><a href='/red'>the red page</a></p>"),
    "/red": ("text/html", "<title>Red</title><body style='margin:0;background:#ff0000'></body>"),
    # A page that is one long link, so that any cell of its text follows it.
    "/links": ("text/html", "<title>Links</title><p><a href='/red'>" + " ".join(["follow"] * 400) + "</a></p>"),
    "/dot.png": ("image/png", png(2, 2, (255, 0, 0))),
    "/wide.png": ("image/png", png(1600, 400, (255, 220, 0))),
}


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        kind, body = PAGES.get(self.path, ("text/html", "<title>Missing</title>"))
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(200 if self.path in PAGES else 404)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def hosts_of(cfg):
    """Pids of `vexmoor --browser-host` processes serving the config folder `cfg`."""
    found = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/cmdline", "rb") as f:
                args = [a for a in f.read().split(b"\0") if a]
            if b"--browser-host" not in args:
                continue
            with open(d + "/environ", "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("VEXMOOR_TERM_TEST_CONFIG=" + cfg).encode() in env:
            found.append(int(d[6:]))
    return found


def end_browser(cfg):
    """Ends what a run left of the browser on the config folder `cfg`: its hosts (with their
    process groups) and chromium."""
    for pid in hosts_of(cfg):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    for pid, _ in chromium_mains(os.path.join(cfg, "Chrome")):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class BrowserTabsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-web-")
        self.cfg = os.path.join(self.root, "cfg")
        self.terms = []
        for d in ("cfg", "work"):
            os.makedirs(os.path.join(self.root, d))
        with open(os.path.join(self.cfg, "config.ini"), "w") as f:
            f.write("width=900\nheight=600\nfont=t\nfont_auto=0\n")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def tearDown(self):
        for t in self.terms:
            t.close()
        self.server.shutdown()
        self.server.server_close()
        end_browser(self.cfg)
        window_test.remove_root(self.root)

    def open(self, args=(), env=None):
        e = dict(STILL_PANEL)
        e.update(env or {})
        t = Terminal(self.root, ("--cd", os.path.join(self.root, "work")) + tuple(args), env=e)
        self.terms.append(t)
        t.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        return t

    def state(self, t):
        path = os.path.join(self.root, "state.json")
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(raw_send(t.sock, COMMAND, b"browserstate " + path.encode()), 1)
        with open(path) as f:
            return json.load(f)

    def wait_state(self, t, what, pred, timeout=90):
        seen = {}

        def ok():
            seen["s"] = self.state(t)
            return pred(seen["s"])

        try:
            wait_for(what, ok, timeout, 0.2)
        except AssertionError:
            raise AssertionError("%s; last state: %s" % (what, json.dumps(seen.get("s"))[:4000]))
        return seen["s"]

    def snap(self, t, name="snap.bmp"):
        path = os.path.join(self.root, name)
        if os.path.exists(path):
            os.remove(path)
        self.assertEqual(raw_send(t.sock, SNAP, path.encode() + b"\0"), 1)
        wait_for("the captured frame", lambda: os.path.exists(path) and os.path.getsize(path) > 54)
        if os.environ.get("VEXMOOR_TEST_SHOTS"):
            shutil.copy(path, os.path.join(os.environ["VEXMOOR_TEST_SHOTS"], name))
        return read_bmp(path)

    def panel_left(self, w, px):
        """The panel's left edge on the captured frame: its side line, on a pixel row between its
        header's texts and below the shell's first line."""
        row = px[75]
        bg = row[2]
        for x in range(w // 3, w):
            if row[x] != bg:
                return x
        raise AssertionError("no panel on the frame")

    def test_ctrl_shift_b_opens_the_welcome_page(self):
        t = self.open()
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+b")
        t.wait_name("Browser — vexmoor")
        s = self.wait_state(t, "the welcome page's rows",
                            lambda s: any("Vexmoor Browser" in r for r in s["rows"]))
        self.assertEqual([x["kind"] for x in s["tabs"]], [0, 3])
        self.assertEqual(s["active"], 1)
        self.assertEqual(s["tabs"][1]["url"], "vexmoor:welcome")
        self.assertEqual(s["tabs"][1]["label"], "Browser")
        self.assertFalse(s["tabs"][1]["native"])
        self.assertEqual(s["page"]["title"], "Browser")
        self.assertGreater(s["page"]["blocks"], 3)
        self.snap(t, "welcome.bmp")
        # Back on the shell tab, the window takes its name again; the browser tab keeps its page.
        t.key("ctrl+shift+Tab")
        t.wait_name("work:<new> — vexmoor")
        # The panel's "+www" (its header's second row, from its ninth column) opens another,
        # after the shell tab's run of browser tabs.
        w, h, px = self.snap(t, "before-www.bmp")
        panel = self.panel_left(w, px)
        xdo("mousemove", "--window", t.wid, str(panel + 8 * 12 + 24), str(2 * 24 + 12))
        xdo("click", "1")
        t.wait_name("Browser — vexmoor")
        s = self.wait_state(t, "the second welcome page", lambda s: len(s["tabs"]) == 3 and s["active"] == 2)
        self.assertEqual([x["url"] for x in s["tabs"]], ["", "vexmoor:welcome", "vexmoor:welcome"])

    def saved_window(self, lines, env=None):
        """A window restoring a saved session of the given tab records."""
        sess = os.path.join(self.cfg, "session")
        os.makedirs(sess, exist_ok=True)
        with open(os.path.join(sess, "w1.txt"), "w") as f:
            f.write("# vexmoor\nactive=0\n" + "".join("\n[tab]\n" + r for r in lines))
        e = dict(STILL_PANEL)
        e.update(env or {})
        t = Terminal(self.root, (), env=e)
        self.terms.append(t)
        t.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        return t

    def test_a_saved_page_comes_back_laid_out_beside_the_panel(self):
        base = "http://127.0.0.1:%d" % self.port
        t = self.saved_window(["kind=www\ndir=%s/doc\nnative=0\n" % base])
        t.wait_name("127.0.0.1:%d — vexmoor" % self.port)

        def loaded(s):
            imgs = sorted((i["pixel_width"], i["pixel_height"]) for i in s["page"].get("images", []))
            return s["page"].get("title") == "Doc" and imgs == [(2, 2), (512, 128)]

        s = self.wait_state(t, "the page and both pictures", loaded)
        rows = s["rows"]
        self.assertEqual(s["tabs"][0]["url"], base + "/doc")
        self.assertTrue(any(r.startswith("Big Heading") for r in rows), rows)
        self.assertTrue(any(r.endswith(" | ") or " | " in r or "\u2502" in r for r in rows), rows)
        self.assertTrue(any("\u25a7" in r for r in rows), rows)
        # The paragraph's lines beside the panel are shorter than those below it.
        words = [(i, len(r)) for i, r in enumerate(rows) if "word" in r]
        self.assertGreater(len(words), 2, rows)
        first = words[0][1]
        self.assertLess(first, max(n for _, n in words[1:]), rows)
        self.snap(t, "doc.bmp")
        # Saved again as it came.
        main = os.path.join(self.cfg, "session", "w1.txt")
        self.assertEqual(raw_send(t.sock, COMMAND, b"close"), 1)
        self.assertEqual(t.proc.wait(30), 0)
        with open(main) as f:
            self.assertIn("\n[tab]\nkind=www\ndir=%s/doc\nnative=0\n" % base, f.read())

    def test_a_page_saved_in_native_view_shows_its_own_picture(self):
        t = self.saved_window(["kind=www\ndir=http://127.0.0.1:%d/red\nnative=1\n" % self.port])
        s = self.wait_state(t, "the page's frames", lambda s: s["page"].get("frame_serial", 0) > 0)
        self.assertTrue(s["tabs"][0]["native"])
        # Frames keep coming while the page shows; one of them has the page drawn.
        def red():
            w, h, px = self.snap(t, "native.bmp")
            box = [px[y][x] for y in range(h // 4, h * 3 // 4, 8) for x in range(w // 8, w // 2, 8)]
            return sum(1 for r, g, b in box if r > 200 and g < 60 and b < 60) > len(box) * 0.9
        wait_for("a red frame", red, 90, 0.3)

    def test_an_encyclopedia_article_shows_its_infobox_and_tables_in_columns(self):
        # The article is served on loopback under the encyclopedia's own name, which chromium's
        # host rules map here, with a certificate of the test's own that chromium is told to trust.
        host = "en.wikipedia.org"
        certs = os.path.join(self.root, "certs")
        os.makedirs(certs)
        cert, key = certs + "/cert.pem", certs + "/key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + host,
                        "-addext", "subjectAltName=DNS:" + host], check=True, capture_output=True)
        pub = subprocess.run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"], check=True,
                             capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=pub, check=True,
                             capture_output=True).stdout
        spki = base64.b64encode(hashlib.sha256(der).digest()).decode()
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "encyclopedia.html"), "rb") as f:
            PAGES["/wiki/Tarn_Valley"] = ("text/html; charset=utf-8", f.read())
        tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        threading.Thread(target=tls.serve_forever, daemon=True).start()
        self.addCleanup(tls.server_close)
        self.addCleanup(tls.shutdown)
        flags = "--host-resolver-rules=MAP %s 127.0.0.1:%d\n--ignore-certificate-errors-spki-list=%s" % (
            host, tls.server_address[1], spki)
        t = self.saved_window(["kind=www\ndir=https://%s/wiki/Tarn_Valley\nnative=0\n" % host],
                              env={"VEXMOOR_TERM_TEST_CHROME_FLAGS": flags})

        def rows_with(*texts):
            return lambda s: all(any(r.startswith(x) for r in s["rows"]) for x in texts)

        # The infobox closes the lead: its title as its caption, a label and a value a row, the
        # label column as wide as its longest label, a rule under its section's header row.
        s = self.wait_state(t, "the article's infobox", rows_with(
            "WIKIPEDIA \u00b7 en", "Tarn Valley", "Country       \u2502 Nowhere",
            "Highest point \u2502 Mount Keld", "Population    \u2502",
            "\u2500" * 14 + "\u253c" + "\u2500" * 11, "Total         \u2502 56,789"))
        self.assertTrue(any(r.startswith("Contents  History  \u00b7  Population  \u00b7  References") for r in s["rows"]),
                        s["rows"])
        self.assertEqual(s["tabs"][0]["label"], "en.wikipedia.org")
        self.snap(t, "encyclopedia.bmp")
        # The census further down: its numbers right-aligned in their columns, its notes not.
        t.key("End")
        s = self.wait_state(t, "the census table", rows_with(
            "Year \u2502 People \u2502 Change \u2502 Notes",
            "\u2500" * 5 + "\u253c" + "\u2500" * 8 + "\u253c" + "\u2500" * 8 + "\u253c" + "\u2500" * 6,
            "1990 \u2502 12,000 \u2502  +1.5% \u2502 mill", "2000 \u2502 13,250 \u2502  \u22120.4% \u2502 road",
            "2010 \u2502  9,800 \u2502   +12% \u2502 flood"))
        self.snap(t, "encyclopedia-census.bmp")

    def test_without_chromium_the_tab_says_how_to_install_it(self):
        t = self.open(env={"VEXMOOR_TERM_CHROME_EXECUTABLE": "/nonexistent"})
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+b")
        s = self.wait_state(t, "the install lines",
                            lambda s: any("Chrome browsing unavailable" in r for r in s["rows"]))
        text = " ".join(" ".join(s["rows"]).split())
        self.assertIn("Install Chromium (sudo apt-get install chromium) to browse inside vexmoor.", text)
        self.assertIn("Install Chromium (sudo apt-get install chromium), then press F5 to retry.", text)
        self.snap(t, "unavailable.bmp")

    def mini_view_of(self, path, title):
        """A window with a shell tab shown and a mini view of a browser tab on `path` opened from
        the panel: the window, its frame's size, the frame before the view and the panel's left."""
        base = "http://127.0.0.1:%d" % self.port
        t = self.saved_window(["kind=wsl\ndir=%s\nclaude=\nclaude_args=\nclaude_trust=0\ncmd=\ntext=\n"
                               % os.path.join(self.root, "work"),
                               "kind=www\ndir=%s%s\nnative=0\n" % (base, path)])
        # The page is made when its tab is first shown; then the shell tab is shown again.
        self.assertEqual(raw_send(t.sock, COMMAND, b"tab 1"), 1)
        self.wait_state(t, "the page", lambda s: s["page"].get("title") == title)
        self.assertEqual(raw_send(t.sock, COMMAND, b"tab 0"), 1)
        t.wait_name("work:<new> — vexmoor")
        w, h, before = self.snap(t, "before-view.bmp")
        x0 = 5 + ((w - 5) // 12 - 28) * 12
        # The browser tab's row is the panel's fifth; its mini-view mark is in column 24. The
        # pointer then leaves the panel, whose hover would show that tab in the window.
        xdo("mousemove", "--window", t.wid, str(x0 + 24 * 12 + 6), str(5 * 24 + 12))
        xdo("click", "1")
        xdo("mousemove", "--window", t.wid, "3", str(h - 3))
        return t, w, h, before, x0

    def test_a_mini_view_shows_the_page_laid_out_at_its_size(self):
        t, w, h, before, _ = self.mini_view_of("/doc", "Doc")

        def text_in_view():
            _, _, px = self.snap(t, "view.bmp")
            # The tab's preview, shown while the pointer was over its row in the panel, fills the
            # window down to its bottom left, where no view goes: it must be gone first.
            if any(px[y][x] != before[y][x] for y in range(h - 120, h - 24, 2) for x in range(0, 300, 2)):
                return False
            # Bright pixels the shell tab did not have: the view's text.
            return sum(1 for y in range(24, h - 24, 2) for x in range(0, w, 2)
                       if px[y][x] != before[y][x] and sum(px[y][x]) > 3 * 150) > 300

        wait_for("the page's text in the mini view", text_in_view, 60, 0.3)
        self.assertEqual(t.name(), "work:<new> — vexmoor")

    def grid_window(self, active, path):
        """A window restoring the pane grid of a shell tab and a browser tab on `path`."""
        base = "http://127.0.0.1:%d" % self.port
        sess = os.path.join(self.cfg, "session")
        os.makedirs(sess)
        with open(os.path.join(sess, "w1.txt"), "w") as f:
            f.write("# vexmoor\nactive=%d\nui=grid=1 caf=0 music=0 visible=0 playing=0 position=0 audio=\n"
                    "\n[tab]\nview=0\nkind=wsl\ndir=%s\nclaude=\nclaude_args=\nclaude_trust=0\ncmd=\ntext=\n"
                    "\n[tab]\nkind=www\ndir=%s%s\nnative=0\n" % (active, self.root, base, path))
        t = Terminal(self.root, (), env=dict(STILL_PANEL))
        self.terms.append(t)
        t.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        return t

    def test_a_pane_of_the_grid_shows_the_page_at_its_size(self):
        t = self.grid_window(1, "/doc")
        s = self.wait_state(t, "the page in its pane", lambda s: any(r.startswith("Big Heading") for r in s["rows"]))
        # Two panes side by side: the page's lines are laid out at its pane's width.
        words = [r for r in s["rows"] if "word" in r]
        self.assertTrue(words, s["rows"])
        self.assertLess(max(len(r) for r in words), 40, s["rows"])
        self.snap(t, "grid.bmp")

    def changed_near_middle(self, before, after):
        """The link-coloured pixel that differs between two frames nearest to the middle of all
        that differ: a glyph's pixel in the middle of a view's link text."""
        changed = [(x, y) for y in range(0, len(after), 2) for x in range(0, len(after[0]), 2)
                   if after[y][x] != before[y][x]]
        if len(changed) < 300:
            return None
        mx = (min(x for x, _ in changed) + max(x for x, _ in changed)) // 2
        my = (min(y for _, y in changed) + max(y for _, y in changed)) // 2
        # The link's text is the only blue: none yet while the view shows only its frame.
        blue = [(x, y) for x, y in changed if after[y][x][2] > after[y][x][0] + 40]
        if len(blue) < 100:
            return None
        return min(blue, key=lambda p: (p[0] - mx) ** 2 + (p[1] - my) ** 2)

    def test_a_link_clicked_in_a_mini_view_loads_in_its_tab(self):
        base = "http://127.0.0.1:%d" % self.port
        t, w, h, before, _ = self.mini_view_of("/links", "Links")
        seen = {}

        def text_in_view():
            _, _, px = self.snap(t, "link-view.bmp")
            # The tab's preview, shown while the pointer was over its row in the panel, fills the
            # window down to its bottom left, where no view goes: it must be gone first.
            if any(px[y][x] != before[y][x] for y in range(h - 120, h - 24, 2) for x in range(0, 300, 2)):
                return False
            seen["at"] = self.changed_near_middle(before, px)
            return seen["at"] is not None

        wait_for("the page's text in the mini view", text_in_view, 60, 0.3)
        # Every cell of the page's text is the link's.
        xdo("mousemove", "--window", t.wid, str(seen["at"][0]), str(seen["at"][1]))
        xdo("click", "1")
        s = self.wait_state(t, "the linked page in the view's tab",
                            lambda s: s["tabs"][1]["url"] == base + "/red")
        # The view's page followed the link; the window still shows the shell tab.
        self.assertEqual(s["active"], 0)
        self.assertEqual(t.name(), "work:<new> — vexmoor")
        self.snap(t, "link-followed-view.bmp")

    def test_a_link_clicked_in_a_pane_of_the_grid_makes_its_tab_active(self):
        base = "http://127.0.0.1:%d" % self.port
        t = self.grid_window(0, "/links")
        # The page is made while its pane shows; it loads while its tab is active for a moment.
        self.assertEqual(raw_send(t.sock, COMMAND, b"tab 1"), 1)
        self.wait_state(t, "the page", lambda s: s["page"].get("title") == "Links")
        self.assertEqual(raw_send(t.sock, COMMAND, b"tab 0"), 1)
        self.wait_state(t, "the shell tab active", lambda s: s["active"] == 0)
        # The page's text fills its pane's body in the link colour, the only blue on the frame;
        # the pane may draw it a frame or more after the switch back.
        seen = {}

        def blue_in_pane():
            w, h, px = self.snap(t, "grid-links.bmp")
            seen["blue"] = [(x, y) for y in range(h // 3, 2 * h // 3, 2) for x in range(0, w, 2)
                            if px[y][x][2] > px[y][x][0] + 40]
            return len(seen["blue"]) > 100

        wait_for("the page's links in its pane", blue_in_pane, 60, 0.3)
        blue = seen["blue"]
        x, y = blue[len(blue) // 2]
        xdo("mousemove", "--window", t.wid, str(x), str(y))
        xdo("click", "1")
        s = self.wait_state(t, "the linked page in the active tab",
                            lambda s: s["active"] == 1 and s["tabs"][1]["url"] == base + "/red"
                            and s["page"].get("title") == "Red")
        self.snap(t, "grid-followed.bmp")

    def test_two_windows_share_one_browser_on_its_pipe(self):
        base = "http://127.0.0.1:%d" % self.port
        sess = os.path.join(self.cfg, "session")
        os.makedirs(sess)
        windows = []
        for name in ("w1", "w2"):
            with open(os.path.join(sess, name + ".txt"), "w") as f:
                f.write("# vexmoor\nactive=0\n\n[tab]\nkind=www\ndir=%s/doc\nnative=0\n" % base)
            t = Terminal(self.root, ("--session", name), env=dict(STILL_PANEL))
            self.terms.append(t)
            t.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
            self.wait_state(t, "the page in " + name, lambda s: s["page"].get("title") == "Doc")
            windows.append(t)
        profile = os.path.join(self.cfg, "Chrome")
        mains = chromium_mains(profile)
        self.assertEqual(len(mains), 1, mains)
        pid, args = mains[0]
        self.assertIn("--remote-debugging-pipe", args)
        self.assertFalse([a for a in args if a.startswith("--remote-debugging-port")], args)
        self.assertEqual(tcp_listeners_of(pid), [])
        socks = glob.glob(os.path.join(self.cfg, "vexmoor-term-*", "chrome.sock"))
        self.assertEqual(len(socks), 1)
        self.assertEqual(os.stat(socks[0]).st_mode & 0o777, 0o600)
        # One window closes: the other keeps the browser, and its page goes on answering.
        self.assertEqual(raw_send(windows[0].sock, COMMAND, b"close"), 1)
        self.assertEqual(windows[0].proc.wait(30), 0)
        self.assertEqual([p for p, _ in chromium_mains(profile)], [pid])
        self.wait_state(windows[1], "the page still there", lambda s: s["page"].get("title") == "Doc")
        self.assertEqual([p for p, _ in chromium_mains(profile)], [pid])
        # The last one closes: the browser and its host end.
        self.assertEqual(raw_send(windows[1].sock, COMMAND, b"close"), 1)
        self.assertEqual(windows[1].proc.wait(30), 0)
        wait_for("the browser's end", lambda: not chromium_mains(profile) and not hosts_of(self.cfg), 90)

    def test_a_reload_hands_the_page_on_to_the_new_window(self):
        t = self.open()
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+b")
        before = self.wait_state(t, "the welcome page", lambda s: s["page"].get("title") == "Browser")
        profile = os.path.join(self.cfg, "Chrome")
        mains = [p for p, _ in chromium_mains(profile)]
        self.assertEqual(raw_send(t.sock, COMMAND, b"reload"), 1)
        self.assertEqual(t.proc.wait(30), 0)
        folder = os.path.dirname(t.sock)
        new = wait_for("the new window's pipe",
                       lambda: [p for p in glob.glob(folder + "/*.sock") if p != t.sock and "chrome" not in p])
        t.sock = new[0]
        # The same tabs in their order, the browser tab still active, on the same browser.
        # The new window has the page's title from the one before it at once; its rows come once
        # the browser has laid the page out for it.
        after = self.wait_state(t, "the page in the new window", lambda s: s["page"].get("title") == "Browser" and
                                any("Vexmoor Browser" in r for r in s["rows"]))
        self.assertEqual([(x["kind"], x["url"]) for x in after["tabs"]],
                         [(x["kind"], x["url"]) for x in before["tabs"]])
        self.assertEqual(after["active"], 1)
        self.assertEqual([p for p, _ in chromium_mains(profile)], mains)
        self.assertTrue(any("Vexmoor Browser" in r for r in after["rows"]))
        self.assertEqual(raw_send(t.sock, COMMAND, b"close"), 1)


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]] if len(sys.argv) > 2 else [sys.argv[0]], verbosity=2)
