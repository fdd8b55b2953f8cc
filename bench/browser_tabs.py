#!/usr/bin/env python3
"""Browser tabs in a real vexmoor window (on the X server with_xvfb.sh made) against
browser_floor, a bare client of chromium on its own debugging pipe, in the same run with the
same viewport (900 x 600), on pages of a loopback server of this script's own:

- an animated page in native view: the frames the window takes in 4 s (the browserstate
  command's frame_serial) against those the floor gets, acknowledges and decodes to BGRA
  (goal: at least 0.8x);
- a page of 2000 paragraphs: from its load event to its laid-out rows in the window (the
  window's trace) against the floor evaluating the same page script's project() and parsing
  the answer (goal: at most 1.3x the floor's time);
- a wheel notch on that page, from the window's wheel event to its frame (the window's trace),
  against a notch on a shell tab of the same window holding the same text (goal: at most 2x).

usage: browser_tabs.py BIN
"""
import glob
import http.server
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "terminal", "app"))
import window_test  # noqa: E402
from browser_tabs_test import end_browser, hosts_of  # noqa: E402
from instances_test import raw_send, socket_of  # noqa: E402
from window_test import Terminal, wait_for, xdo  # noqa: E402

COMMAND = 0x54510002
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
window_test.VEXMOOR = os.path.join(BIN, "vexmoor")
FLOOR = os.path.join(BIN, "browser_floor")
SECONDS = 4
ROUNDS = 5

PAGES = {
    "/anim": "<title>Anim</title><style>body{margin:0}#b{width:100vw;height:100vh;"
             "animation:c 1s infinite linear}@keyframes c{from{background:#f00}to{background:#00f}}</style>"
             "<div id=b></div>",
    "/big": "<title>Big</title>" + "".join("<p>Paragraph %d of the long page, a few words long.</p>" % i
                                           for i in range(2000)),
}


class Pages(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        data = PAGES.get(self.path, "").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class Bench:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-bench-web-")
        self.cfg = os.path.join(self.root, "cfg")
        os.makedirs(os.path.join(self.cfg, "session"))
        with open(os.path.join(self.cfg, "config.ini"), "w") as f:
            f.write("width=900\nheight=600\nfont=t\nfont_auto=0\n")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def window(self, path, native, env=None, shell=False):
        with open(os.path.join(self.cfg, "session", "w1.txt"), "w") as f:
            f.write("# vexmoor\nactive=0\n")
            if shell:
                f.write("\n[tab]\nview=0\nkind=wsl\ndir=%s\nclaude=\nclaude_args=\nclaude_trust=0\ncmd=\ntext=\n"
                        % self.root)
            f.write("\n[tab]\nkind=www\ndir=%s%s\nnative=%d\n" % (self.base, path, native))
        t = Terminal(self.root, (), env=env or {})
        t.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid))
        return t

    def state(self, t):
        path = os.path.join(self.root, "state.json")
        if raw_send(t.sock, COMMAND, b"browserstate " + path.encode()) != 1:
            return {}
        with open(path) as f:
            return json.load(f)

    def close(self, t):
        raw_send(t.sock, COMMAND, b"close")
        t.proc.wait(30)
        t.close()
        # A window that held the browser's last page closes the browser as it goes: the next
        # window would meet its host on the way out and show the closed connection's page.
        end = time.time() + 30
        while hosts_of(self.cfg) and time.time() < end:
            time.sleep(0.1)

    def frames(self):
        ours, floor = [], []
        t = self.window("/anim", 1)
        serial = lambda: self.state(t).get("page", {}).get("frame_serial", 0)
        wait_for("the window's first frames", lambda: serial() > 0, 90)
        for r in range(ROUNDS):
            for side in (("ours", "floor") if r % 2 == 0 else ("floor", "ours")):
                if side == "ours":
                    a = serial()
                    time.sleep(SECONDS)  # the measured span itself
                    ours.append(serial() - a)
                else:
                    out = subprocess.run([FLOOR, "frames", self.base + "/anim", "900", "600", str(SECONDS)],
                                         capture_output=True, text=True, timeout=120).stdout
                    floor.append(int(re.search(r"frames (\d+)", out).group(1)))
        self.close(t)
        print("frames in %d s: window %s, floor %s" % (SECONDS, ours, floor))
        o, f = statistics.median(ours), statistics.median(floor)
        print("bench-row: animated page's frames in native view in %d s against a bare pipe client "
              "(goal at least 0.8x; here the ratio is ours over the floor's) | %d | %d | %.2fx"
              % (SECONDS, o, f, o / f if f else 0), flush=True)

    def layout(self):
        ours, floor = [], []
        trace = os.path.join(self.root, "tmp", "vexmoor-trace.txt")
        for r in range(ROUNDS):
            for side in (("ours", "floor") if r % 2 == 0 else ("floor", "ours")):
                if side == "ours":
                    t = self.window("/big", 0, {"VEXMOOR_TERM_TRACE": "1"})
                    got = wait_for("the page's rows", lambda: re.search(
                        r"browser layout: (\d+) blocks, ([\d.]+) ms", open(trace).read()
                        if os.path.exists(trace) else ""), 120)
                    ours.append(float(got.group(2)))
                    self.close(t)
                else:
                    out = subprocess.run([FLOOR, "project", self.base + "/big"], capture_output=True, text=True,
                                         timeout=120).stdout
                    floor.append(float(re.search(r"ms ([\d.]+)", out).group(1)))
        print("load event to rows (ms): window %s, floor %s" % (ours, floor))
        o, f = statistics.median(ours), statistics.median(floor)
        print("bench-row: 2000-block page from its load event to laid-out rows against a bare client's "
              "project() parsed (goal at least 0.77x, i.e. at most 1.3x its time) | %.1f ms | %.1f ms | %.2fx"
              % (o, f, f / o if o else 0), flush=True)

    def wheel(self):
        text = os.path.join(self.root, "big.txt")
        with open(text, "w") as f:
            f.write("".join("Paragraph %d of the long page, a few words long.\n\n" % i for i in range(2000)))
        trace = os.path.join(self.root, "tmp", "vexmoor-trace.txt")
        t = self.window("/big", 0, {"VEXMOOR_TERM_TRACE": "1"}, shell=True)
        raw_send(t.sock, 0x54510001, b"clear; cat %s\n" % text.encode())
        wait_for("the shell's text", lambda: any("Paragraph 1999" in r for r in self.state(t).get("rows", [])), 120)
        raw_send(t.sock, COMMAND, b"tab 1")
        wait_for("the page", lambda: self.state(t).get("page", {}).get("blocks") == 2000, 120)
        xdo("mousemove", "--window", t.wid, "300", "300")
        notches = lambda: re.findall(r"wheel: ([\d.]+) ms", open(trace).read())
        ours, shell = [], []
        for r in range(ROUNDS):
            for side in ((1, 0) if r % 2 == 0 else (0, 1)):
                raw_send(t.sock, COMMAND, b"tab %d" % side)
                wait_for("tab %d shown" % side, lambda: self.state(t).get("active") == side)
                for _ in range(5):
                    n = len(notches())
                    # The page scrolls down from its top; the shell back into its history.
                    xdo("click", "5" if side == 1 else "4")
                    got = wait_for("the notch's frame", lambda: notches()[n:] or None, 60)
                    (ours if side == 1 else shell).append(float(got[0]))
        raw_send(t.sock, COMMAND, b"tab 1")
        scrolled = self.state(t).get("page", {}).get("scroll_row", 0)
        self.close(t)
        print("wheel notch to frame (ms): page %s (scrolled to row %d), shell %s" % (ours, scrolled, shell))
        o, f = statistics.median(ours), statistics.median(shell)
        print("bench-row: wheel notch on a 2000-block page against a shell tab scrolling the same text "
              "(goal at least 0.5x, i.e. at most 2x its time) | %.2f ms | %.2f ms | %.2fx"
              % (o, f, f / o if o else 0), flush=True)

    def end(self):
        self.server.shutdown()
        end_browser(self.cfg)
        shutil.rmtree(self.root, ignore_errors=True)


if __name__ == "__main__":
    if not shutil.which("chromium") and not os.environ.get("VEXMOOR_TERM_CHROME_EXECUTABLE"):
        print("browser_tabs: no chromium; skipped")
        sys.exit(0)
    b = Bench()
    try:
        b.frames()
        b.layout()
        b.wheel()
    finally:
        b.end()
