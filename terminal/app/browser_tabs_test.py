#!/usr/bin/env python3
"""Browser tabs in a real vexmoor window on the X server of this run (see with_xvfb.sh), with
Debian's chromium behind the browser host and the test's own loopback HTTP server for pages.
The window is driven with xdotool; its state comes from the "browserstate" test command and
frames captured through the command pipe.

usage: browser_tabs_test.py VEXMOOR CASE
"""
import glob
import http.server
import json
import os
import shutil
import signal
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
             "<title>Doc</title><h1>Big Heading</h1>"
             "<table><tr><th>Name</th><th>Size</th></tr><tr><td>alpha</td><td>12</td></tr></table>"
             "<p><img alt='dot' src='/dot.png'> <img alt='wide' src='/wide.png'></p>"
             "<p>" + WORDS + "</p><p><a href='/red'>the red page</a></p>"),
    "/red": ("text/html", "<title>Red</title><body style='margin:0;background:#ff0000'></body>"),
    "/dot.png": ("image/png", png(2, 2, (255, 0, 0))),
    "/wide.png": ("image/png", png(1600, 400, (0, 0, 255))),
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
        for pid in hosts_of(self.cfg):
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
        for pid, _ in chromium_mains(os.path.join(self.cfg, "Chrome")):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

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


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]] if len(sys.argv) > 2 else [sys.argv[0]])
