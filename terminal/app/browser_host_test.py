#!/usr/bin/env python3
"""The browser host: a real `vexmoor --browser-host` with its own config folder, Debian's
chromium behind it on a pipe, and python3 as the windows' raw socket client.

usage: browser_host_test.py VEXMOOR CASE
"""
import glob
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from window_test import remove_root  # noqa: E402

VEXMOOR = None


def wait_for(cond, timeout=60, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Client:
    """One window's link: NUL-ended JSON texts both ways."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(60)
        self.s.connect(path)
        self.buf = b""

    def send(self, text):
        self.s.sendall(text.encode() + b"\0")

    def read(self):
        """The next message, or None when the host closed the socket."""
        while b"\0" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                return None
            self.buf += chunk
        m, self.buf = self.buf.split(b"\0", 1)
        return json.loads(m)

    def call(self, id_, method, params=None):
        self.send(json.dumps({"id": id_, "method": method, "params": params or {}}))
        while True:
            m = self.read()
            if m is None:
                raise AssertionError("the host closed the link")
            if m.get("id") == id_:
                return m

    def close(self):
        self.s.close()


def chromium_mains(profile):
    """The pids of chromium's main processes on `profile` (its helpers carry --type=)."""
    found = []
    for d in glob.glob("/proc/[0-9]*"):
        try:
            with open(d + "/cmdline", "rb") as f:
                raw = f.read()
        except OSError:
            continue
        words = [a.decode(errors="replace") for a in raw.split(b"\0") if a]
        # Chromium may set its process title: then its arguments are one text, joined by spaces,
        # and a profile's path with a space in it can only be found in that text.
        line = " %s " % " ".join(words)
        if " --user-data-dir=%s " % profile in line and " --type=" not in line:
            found.append((int(d[6:]), words if len(words) > 1 else words[0].split(" ")))
    return found


def tcp_listeners_of(pid):
    """TCP sockets in the listening state held by a process."""
    inodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            t = os.readlink(fd)
        except OSError:
            continue
        if t.startswith("socket:["):
            inodes.add(t[8:-1])
    held = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:
                held.append(f[1])
    return held


class BrowserHostTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-bhost-")
        for d in ("home", "tmp", "cfg"):
            os.makedirs(os.path.join(self.root, d))
        self.cfg = os.path.join(self.root, "cfg")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.root, "home"),
            "TMPDIR": os.path.join(self.root, "tmp"),
            "VEXMOOR_TERM_TEST_CONFIG": self.cfg,
            "LANG": "C",
        }
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.hosts = []

    def tearDown(self):
        for h in self.hosts:
            if h.poll() is None:
                h.kill()
                h.wait()
        # Chromium's helpers (its zygote, renderers, crash handler) end after its main process:
        # the folder goes once none of them runs, else they write parts of the profile again.
        remove_root(self.root)

    def start_host(self, extra=None):
        env = dict(self.env)
        env.update(extra or {})
        h = subprocess.Popen([VEXMOOR, "--browser-host"], env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.hosts.append(h)
        return h

    def socket_path(self):
        found = glob.glob(os.path.join(self.cfg, "vexmoor-term-*", "chrome.sock"))
        return found[0] if found else None

    def connect(self):
        path = wait_for(self.socket_path, what="chrome.sock")
        return Client(path)

    def need_chromium(self):
        if not any(shutil.which(n) for n in ("chromium", "chromium-browser", "google-chrome-stable", "google-chrome")):
            self.skipTest("chromium is not installed (apt-get install chromium)")

    def test_windows_share_one_chromium_on_a_private_pipe(self):
        self.need_chromium()
        host = self.start_host()
        a = self.connect()
        self.assertEqual(stat.S_IMODE(os.lstat(self.socket_path()).st_mode), 0o600)
        self.assertEqual(a.read(), {"vexmoor": "ready"})
        created = a.call(1, "Target.createTarget", {"url": "about:blank"})
        target = created["result"]["targetId"]
        b = self.connect()
        self.assertEqual(b.read(), {"vexmoor": "ready"})
        infos = b.call(1, "Target.getTargets")["result"]["targetInfos"]
        self.assertIn(target, [t["targetId"] for t in infos])
        # Session events go to the window that attached; the other sees none of them.
        sess = a.call(2, "Target.attachToTarget", {"targetId": target, "flatten": True})["result"]["sessionId"]
        a.send(json.dumps({"id": 3, "method": "Runtime.evaluate", "params": {"expression": "6*7"}, "sessionId": sess}))
        while True:
            m = a.read()
            if m.get("id") == 3:
                self.assertEqual(m["result"]["result"]["value"], 42)
                break
        mains = chromium_mains(os.path.join(self.cfg, "Chrome"))
        self.assertEqual(len(mains), 1, mains)
        pid, words = mains[0]
        self.assertIn("--remote-debugging-pipe", words)
        self.assertFalse([w for w in words if w.startswith("--remote-debugging-port")], words)
        self.assertEqual("--no-sandbox" in words, os.geteuid() == 0, words)
        self.assertEqual(tcp_listeners_of(pid), [])
        # One window asking to close the browser does not take it from the other.
        self.assertEqual(b.call(2, "Browser.close"), {"id": 2, "result": {}})
        a.close()
        self.assertIn("targetInfos", b.call(3, "Target.getTargets")["result"])
        self.assertIsNone(host.poll())
        b.close()
        # The last window gone, chromium ends after its grace time and the host with it.
        host.wait(timeout=60)
        wait_for(lambda: not chromium_mains(os.path.join(self.cfg, "Chrome")), what="chromium's end")
        self.assertIsNone(self.socket_path())

    def test_a_window_coming_while_the_browser_closes_is_hung_up_on_without_a_word(self):
        self.need_chromium()
        host = self.start_host()
        a = self.connect()
        self.assertEqual(a.read(), {"vexmoor": "ready"})
        path = self.socket_path()
        # The only window closes the browser; one that comes now must not hear "ready" from a
        # host whose chromium is ending (it would lose its link at once).
        a.send(json.dumps({"id": 1, "method": "Browser.close", "params": {}}))
        # Its answer (or the end of the link) comes once the host passed the close on.
        while True:
            m = a.read()
            if m is None or m.get("id") == 1:
                break
        try:
            late = Client(path)
        except OSError:
            late = None  # the host was already gone: nothing to hear
        if late:
            self.assertIsNone(late.read())
            late.close()
        # The socket goes only after chromium did, so a new host never starts one on its profile.
        wait_for(lambda: self.socket_path() is None, what="the socket's end")
        self.assertEqual(chromium_mains(os.path.join(self.cfg, "Chrome")), [])
        host.wait(timeout=60)
        a.close()

    def test_a_client_breaking_the_rules_is_closed_and_the_others_go_on(self):
        self.need_chromium()
        self.start_host()
        a, b = self.connect(), self.connect()
        self.assertEqual(a.read(), {"vexmoor": "ready"})
        self.assertEqual(b.read(), {"vexmoor": "ready"})
        a.send("[1]")
        self.assertIsNone(a.read())
        c = self.connect()
        self.assertEqual(c.read(), {"vexmoor": "ready"})
        c.send('{"method":"Target.getTargets"}')
        self.assertIsNone(c.read())
        self.assertIn("result", b.call(7, "Target.getTargets"))

    def test_a_missing_program_is_told_to_every_window(self):
        host = self.start_host({"VEXMOOR_TERM_CHROME_EXECUTABLE": "/nonexistent"})
        a = self.connect()
        self.assertEqual(a.read(), {"vexmoor": "failed",
                                    "message": "Install Chromium (sudo apt-get install chromium) to browse inside vexmoor."})
        self.assertIsNone(a.read())
        host.wait(timeout=60)


if __name__ == "__main__":
    VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]], verbosity=2)
