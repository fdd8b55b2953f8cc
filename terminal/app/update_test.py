#!/usr/bin/env python3
"""The terminal's updates in real windows on the X server of this run (see with_xvfb.sh):
copies of vexmoor stamped 1.0.0 and 9.9.9 with the devservice's update key, its feed, and the
update folder beside the installed copy.

usage: update_test.py VEXMOOR CASE
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from instances_test import COMMAND, end_everything, raw_send, read, running, socket_of  # noqa: E402
from window_test import Terminal, terminal_env, wait_for  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = os.path.join(HERE, "..", "..", "scripts", "stamp-update.py")
BROKEN = os.path.join(HERE, "..", "..", "scripts", "broken-build.py")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class Devservice:
    def __init__(self, root):
        binary = os.path.join(os.path.dirname(window_test.VEXMOOR), "vxm-devservice")
        self.proc = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--state", os.path.join(root, "svc")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.url = self.proc.stdout.readline().split()[1]

    def call(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method="GET" if body is None else "POST")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class StateWatch(threading.Thread):
    """Reads an update folder's state every few milliseconds and notes when it first says that
    VERSION is installed and when it first holds VERSION back, until stopped."""

    def __init__(self, path, version):
        super().__init__(daemon=True)
        self.path, self.version = path, version
        self.installed = self.held = None
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.005):
            try:
                text = read(self.path)
            except OSError:
                continue
            fields = dict(line.partition(" ")[::2] for line in text.splitlines())
            now = time.monotonic()
            if self.installed is None and fields.get("installed") == self.version:
                self.installed = now
            if self.held is None and self.version in fields.get("bad", "").split():
                self.held = now
                if self.installed is None:
                    self.installed = now

    def stop(self):
        self.done.set()
        self.join(10)


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-upd-")
        # Also when the set-up itself fails (no tearDown then): its devservice ends with it.
        self.addCleanup(end_everything, self.root)
        self.terms = []
        self.svc = Devservice(self.root)
        self.key = self.svc.call("/_dev/update/key")["pub"]
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        self.exe = os.path.join(self.bin, "vexmoor")
        self.stamp(self.exe, "1.0.0")
        self.new = os.path.join(self.root, "vexmoor-9.9.9")
        self.stamp(self.new, "9.9.9")
        self.dir = os.path.join(self.bin, "update-term")
        self.env = {"VEXMOOR_UPDATE_FEED": self.svc.url + "/dl/update-term.txt", "VEXMOOR_UPDATE_CHECK_S": "0",
                    "VEXMOOR_UPDATE_IDLE_S": "100000"}

    def tearDown(self):
        for t in self.terms:
            t.close()
        self.svc.stop()

    def stamp(self, out, version, key=None):
        subprocess.run([sys.executable, STAMP, window_test.VEXMOOR, "--version", version, "--key", key or self.key,
                        "--out", out], check=True)

    def start(self, exe=None, env=None):
        e = dict(self.env)
        e.update(env or {})
        old = window_test.VEXMOOR
        window_test.VEXMOOR = exe or self.exe
        try:
            t = Terminal(self.root, (), e)
        finally:
            window_test.VEXMOOR = old
        self.terms.append(t)
        self.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid), timeout=60)
        return t

    def command(self, text):
        return raw_send(self.sock, COMMAND, text.encode())

    def status(self):
        path = os.path.join(self.root, "status.json")
        self.assertEqual(self.command("updatestate " + path), 1)
        with open(path) as f:
            return json.load(f)

    def state(self):
        fields = {}
        for line in read(os.path.join(self.dir, "state")).splitlines():
            key, _, value = line.partition(" ")
            fields[key] = value
        return fields

    def set_mode(self, mode):
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "state"), "w") as f:
            f.write("mode %s\n" % mode)

    def publish(self, version="9.9.9", path=None):
        return self.svc.call("/_dev/update/publish", {"product": "term", "version": version, "notes": "newer",
                                                      "files": [{"name": "@self", "path": path or self.new}]})

    def screenshot(self, t, name):
        os.environ["VEXMOOR_WINDOW_SHOT"] = os.path.join(os.environ.get("VEXMOOR_SHOT_DIR", self.root), name)
        try:
            window_test.shot_rgb(t.wid)
        finally:
            del os.environ["VEXMOOR_WINDOW_SHOT"]

    def click_mark(self, t, s, dismiss=False):
        left, _, width, band = s["slot"]
        x = left + (width * 3 // 4 if dismiss else width // 4)
        window_test.xdo("mousemove", "--window", t.wid, str(x), str(band // 2))
        window_test.xdo("click", "1")

    def test_updates_stay_off_without_a_key_or_an_allowed_feed(self):
        plain = os.path.join(self.root, "plain")
        shutil.copy(window_test.VEXMOOR, plain)
        cases = [(plain, {}), (self.exe, {"VEXMOOR_UPDATE_FEED": "http://example.com/update-term.txt"}),
                 (self.exe, {"VEXMOOR_UPDATE_FEED": "http://127.0.0.1:@example.com/update-term.txt"})]
        for exe, env in cases:
            t = self.start(exe, env)
            s = self.status()
            self.assertEqual((s["enabled"], s["mode"], s["mark"]), (0, "off", 0), (exe, env))
            self.assertEqual(self.command("close"), 1)
            self.assertEqual(t.proc.wait(20), 0)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "state")))

    def test_feed_errors_then_a_staged_build_offered_and_dismissed(self):
        self.set_mode("ask")
        t = self.start()
        wait_for("the feed's 404", lambda: self.state().get("last_error") == "feed: 404")
        self.svc.call("/_dev/update/raw", {"product": "term", "text": "sig " + "0" * 128 + "\nproduct term\n"})
        wait_for("the refused signature", lambda: self.state().get("last_error") == "bad signature")
        etag = self.publish()["etag"]
        wait_for("9.9.9 staged", lambda: self.state().get("avail") == "9.9.9")
        lines = read(os.path.join(self.dir, "state")).splitlines()
        self.assertEqual([l.split(" ")[0] for l in lines],
                         ["mode", "etag", "avail", "installed", "prev_version", "trial", "healthy", "fresh_ok",
                          "attempted", "dismissed", "min_v", "max_v", "fail_v", "bad", "last_error", "serial",
                          "last_check", "hold", "fail_n"])
        self.assertEqual(self.state()["etag"], etag)
        self.assertEqual(read(os.path.join(self.dir, "staged", "9.9.9", "vexmoor")), read(self.new))
        wait_for("the mark", lambda: self.status()["mark"] == 1)
        self.screenshot(t, "update-mark.png")
        s = self.status()
        self.assertEqual((s["enabled"], s["version"], s["mode"]), (1, "1.0.0", "ask"))
        # A click on the dismiss half, as a person gives it.
        self.click_mark(t, s, dismiss=True)
        wait_for("the mark gone", lambda: self.status()["mark"] == 0)
        self.assertEqual(self.state()["dismissed"], "9.9.9")
        # The ticks keep it off for that version.
        seen = int(self.state()["last_check"])
        wait_for("a later tick", lambda: int(self.state()["last_check"]) > seen)
        self.assertEqual(self.status()["mark"], 0)

    def test_a_click_swaps_the_shell_into_the_new_build(self):
        self.set_mode("ask")
        self.publish()
        t = self.start()
        wait_for("the mark", lambda: self.status()["mark"] == 1)
        work = os.path.join(self.root, "work")
        t.run("echo $$ > %s/shell" % work)
        shell = wait_for("the shell's pid", lambda: read(os.path.join(work, "shell")).strip())
        staged = os.stat(os.path.join(self.dir, "staged", "9.9.9", "vexmoor")).st_ino
        old_sock = self.sock
        self.click_mark(t, self.status())
        self.assertEqual(t.proc.wait(60), 0)
        folder = os.path.dirname(old_sock)
        import glob
        new = wait_for("the new window", lambda: [p for p in glob.glob(folder + "/*.sock") if p != old_sock])
        self.sock = new[0]
        s = wait_for("the new window's status", lambda: self.status())
        self.assertEqual(s["version"], "9.9.9")
        st = self.state()
        self.assertEqual((st["installed"], st["prev_version"], st["healthy"]), ("9.9.9", "1.0.0", "9.9.9"))
        self.assertEqual(os.stat(self.exe).st_ino, staged)
        self.assertIn("1.0.0", subprocess.run([os.path.join(self.dir, "previous", "vexmoor"), "version"],
                                              capture_output=True, text=True, env=terminal_env(self.root)).stdout)
        # The same shell goes on in the new window.
        self.assertEqual(raw_send(self.sock, 0x54510001, b"echo $$ > %s/again\n" % work.encode()), 1)
        self.assertEqual(wait_for("the shell again", lambda: read(os.path.join(work, "again")).strip()), shell)

    def stage_and_close(self, version="9.9.9", path=None):
        if not os.path.exists(os.path.join(self.dir, "state")):
            self.set_mode("ask")
        else:
            with open(os.path.join(self.dir, "state")) as f:
                text = f.read().replace("mode auto\n", "mode ask\n")
            with open(os.path.join(self.dir, "state"), "w") as f:
                f.write(text)
        self.publish(version, path)
        t = self.start()
        wait_for(version + " staged", lambda: self.state().get("avail") == version)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(20), 0)
        self.terms.remove(t)
        t.close()
        with open(os.path.join(self.dir, "state")) as f:
            text = f.read().replace("mode ask\n", "mode auto\n")
        with open(os.path.join(self.dir, "state"), "w") as f:
            f.write(text)

    def test_auto_installs_at_start_and_hands_over(self):
        self.stage_and_close()
        e = terminal_env(self.root, self.env)
        old = subprocess.Popen([self.exe], env=e, cwd=self.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.assertEqual(old.wait(60), 0)
        st = self.state()
        self.assertEqual((st["installed"], st["fresh_ok"], st["prev_version"]), ("9.9.9", "9.9.9", "1.0.0"))

    def test_broken_builds_are_put_back(self):
        # Each a newer version than the one before, which the roll-back holds back for good.
        bad = []
        for version, kind in (("9.9.1", "crash"), ("9.9.2", "hang"), ("9.9.3", "garbage")):
            with self.subTest(kind=kind):
                broken = os.path.join(self.root, "broken-" + kind)
                subprocess.run([sys.executable, BROKEN, kind, broken, "--version", version], check=True)
                self.stage_and_close(version, broken)
                # The start installs it, starts it, sees it fail (ended, no window in 20 s, or
                # not started at all), puts 1.0.0 back and opens its own window.
                watch = StateWatch(os.path.join(self.dir, "state"), version)
                watch.start()
                try:
                    t = self.start()
                    wait_for(version + " held back", lambda: watch.held is not None)
                finally:
                    watch.stop()
                bad.append(version)
                if kind == "crash":
                    # A build that died at once is put back at once, not at the end of the 20 s it
                    # would have had to show a window: within half of them even on a loaded machine.
                    self.assertLess(watch.held - watch.installed, 10.0)
                st = self.state()
                self.assertEqual((st["installed"], st["bad"], st["attempted"]), ("1.0.0", " ".join(bad), version))
                self.assertEqual(st["last_error"], "the new build did not report healthy in time")
                self.assertEqual(self.status()["version"], "1.0.0")
                self.assertIn("1.0.0", subprocess.run([self.exe, "version"], capture_output=True, text=True,
                                                      env=terminal_env(self.root)).stdout)
                # The broken file went aside, not back into the program folder.
                with open(broken, "rb") as f:
                    want = f.read()
                trash = os.path.join(self.dir, "trash")
                self.assertTrue(any(read_bytes(os.path.join(trash, n)) == want for n in os.listdir(trash)))
                self.assertEqual(self.command("close"), 1)
                self.assertEqual(t.proc.wait(20), 0)
                self.terms.remove(t)
                t.close()

    def test_a_start_that_finds_the_lock_held_waits_for_it_once(self):
        self.stage_and_close()
        # Another process holds the update lock for as long as this start runs: the start waits
        # for it once, opens its window, and leaves the staged build for a later start.
        import fcntl
        fd = os.open(os.path.join(self.dir, "lock"), os.O_RDWR)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX, 1, 0)
            self.start()
            self.assertEqual(self.status()["version"], "1.0.0")
            st = self.state()
            self.assertEqual((st["installed"], st["attempted"], st["avail"]), ("1.0.0", "", "9.9.9"))
        finally:
            os.close(fd)

    def test_two_dead_starts_bring_the_old_build_back(self):
        self.test_auto_installs_at_start_and_hands_over()
        import glob
        socks = wait_for("the new window", lambda: glob.glob(os.path.join(self.root, "cfg", "vexmoor-term-*", "*.sock")))
        self.sock = socks[0]
        pid = int(os.path.basename(self.sock)[:-5])
        self.assertEqual(self.command("close"), 1)
        wait_for("the window closed", lambda: not running(pid))
        # On trial again, as right after an install.
        with open(os.path.join(self.dir, "state")) as f:
            text = f.read().replace("fresh_ok 9.9.9\n", "fresh_ok \n")
        with open(os.path.join(self.dir, "state"), "w") as f:
            f.write(text)
        e = terminal_env(self.root, self.env)
        del e["DISPLAY"]
        run = lambda: subprocess.run([self.exe], env=e, cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=60).returncode
        self.assertNotEqual(run(), 0)
        self.assertNotEqual(run(), 0)
        self.assertEqual(run(), 0)
        st = self.state()
        self.assertEqual((st["installed"], st["last_error"], st["bad"]), ("1.0.0", "crashed at start twice", "9.9.9"))
        self.assertIn("1.0.0", subprocess.run([self.exe, "version"], capture_output=True, text=True,
                                              env=terminal_env(self.root)).stdout)

    def test_auto_swaps_shell_tabs_silently(self):
        self.publish()
        import glob
        t = self.start(env={"VEXMOOR_UPDATE_IDLE_S": "0"})
        work = os.path.join(self.root, "work")
        t.run("echo $$ > %s/shell" % work)
        shell = wait_for("the shell's pid", lambda: read(os.path.join(work, "shell")).strip())
        old_sock = self.sock
        self.assertEqual(t.proc.wait(60), 0)
        new = wait_for("the new window", lambda: [p for p in glob.glob(os.path.dirname(old_sock) + "/*.sock")
                                                  if p != old_sock])
        self.sock = new[0]
        self.assertEqual(self.status()["version"], "9.9.9")
        self.assertEqual(raw_send(self.sock, 0x54510001, b"echo $$ > %s/again\n" % work.encode()), 1)
        self.assertEqual(wait_for("the shell again", lambda: read(os.path.join(work, "again")).strip()), shell)
        self.assertEqual(self.command("close"), 1)

    def test_a_chat_tab_gets_the_mark_instead(self):
        self.publish()
        # A chat stand-in beside the program: its tab runs over pipes, which do not travel.
        chat = os.path.join(self.bin, "vxm")
        with open(chat, "w") as f:
            f.write("#!/bin/sh\necho chat stand-in\nexec cat >/dev/null\n")
        os.chmod(chat, 0o755)
        t = self.start(env={"VEXMOOR_UPDATE_IDLE_S": "0", "VEXMOOR_APP": "1"})
        wait_for("the mark", lambda: self.status()["mark"] == 1)
        self.screenshot(t, "update-mark-chat.png")
        self.assertIsNone(t.proc.poll())
        self.assertEqual(self.status()["version"], "1.0.0")

    def test_a_start_from_a_console_goes_to_a_detached_window(self):
        import pty
        import glob
        for d in ("home", "tmp", "cfg", "work", "work/here", "work/there"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        work = os.path.join(self.root, "work")
        socks = lambda: set(glob.glob(os.path.join(self.root, "cfg", "vexmoor-term-*", "*.sock")))
        seen = set()
        # Where `vexmoor` was typed, and a folder named relative to it: the tab opens there.
        for n, (cwd, args, folder) in enumerate([("work/here", [], "work/here"), ("work", ["there"], "work/there")]):
            main, sub = pty.openpty()
            e = terminal_env(self.root, self.env)
            p = subprocess.Popen([self.exe, "--terminal"] + args, env=e, cwd=os.path.join(self.root, cwd), stdin=sub,
                                 stdout=sub, stderr=sub, start_new_session=True)
            os.close(sub)
            self.assertEqual(p.wait(60), 0)
            os.close(main)
            sock = sorted(wait_for("the window's pipe", lambda: socks() - seen))
            seen |= set(sock)
            pid = int(os.path.basename(sock[0])[:-5])
            self.assertNotEqual(pid, p.pid)
            self.assertEqual(os.getsid(pid), pid)
            self.assertEqual(os.readlink("/proc/%d/fd/0" % pid), "/dev/null")
            with open("/proc/%d/environ" % pid, "rb") as f:
                self.assertIn(b"VEXMOOR_TERM_DETACHED=1", f.read().split(b"\0"))
            want = os.path.join(self.root, folder)
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                self.assertEqual(f.read().split(b"\0")[1:-1], [b"--cd", want.encode(), b"--terminal"])
            self.sock = sock[0]
            out = os.path.join(work, "pwd-%d" % n)
            self.assertEqual(raw_send(self.sock, 0x54510001, b"pwd > %s\n" % out.encode()), 1)
            self.assertEqual(wait_for("the tab's folder", lambda: read(out).strip()), want)
            self.assertEqual(self.command("close"), 1)

    def test_upgrade_self_installs_and_reloads_the_window(self):
        target = os.path.join(self.root, "inst", "vexmoor")
        env = {"VEXMOOR_TERM_INSTALL_EXE": target}
        cli = lambda exe: subprocess.run([exe, "upgrade", "--self"], env=terminal_env(self.root, env),
                                         capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
        r = cli(self.exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines()[1:], ["vexmoor: installed %s (the old one moved aside)" % target,
                                                     "vexmoor: no window open; the next one starts the new build"])
        r = cli(self.exe)
        self.assertRegex(" ".join(os.listdir(os.path.dirname(target))), r"vexmoor\.old-\d{14}")
        r = cli(target)
        self.assertEqual(r.stdout.splitlines()[1], "vexmoor: this is the installed vexmoor already (%s)" % target)
        t = self.start(target, env)
        work = os.path.join(self.root, "work")
        t.run("echo $$ > %s/shell" % work)
        shell = wait_for("the shell's pid", lambda: read(os.path.join(work, "shell")).strip())
        r = cli(self.new)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.splitlines()[-1].startswith("vexmoor: done. 1 window now reloads in place: "),
                        r.stdout)
        self.assertEqual(t.proc.wait(30), 0)
        import glob
        new = wait_for("the new window", lambda: glob.glob(os.path.dirname(self.sock) + "/*.sock"))
        self.sock = new[0]
        self.assertEqual(raw_send(self.sock, 0x54510001, b"echo $$ > %s/again\n" % work.encode()), 1)
        self.assertEqual(wait_for("the shell again", lambda: read(os.path.join(work, "again")).strip()), shell)


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], sys.argv[2]], verbosity=2)
