#!/usr/bin/env python3
"""Terminal instances: real vexmoor windows on the X server of this run (see with_xvfb.sh) that
take work over their command pipe, save and restore their sessions, and hand their tabs on.
Every run lives in a temporary folder; python3 is the raw socket client.

usage: instances_test.py VEXMOOR CASE
"""
import glob
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from window_test import Terminal, terminal_env, tree_of, wait_for  # noqa: E402

COMMAND = 0x54510002
TYPE = 0x54510001


def socket_of(root, pid):
    found = glob.glob(os.path.join(root, "cfg", "vexmoor-term-*", "%d.sock" % pid))
    return found[0] if found else None


def raw_send(path, code, payload=b"", timeout=25):
    """One message; the reply, or None when the server closed without one."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(path)
    s.sendall(struct.pack("<I", code) + payload)
    s.shutdown(socket.SHUT_WR)
    data = b""
    while True:
        chunk = s.recv(16)
        if not chunk:
            break
        data += chunk
    s.close()
    return struct.unpack("<I", data)[0] if len(data) == 4 else None


def session_files(root, pattern="*.txt"):
    return sorted(glob.glob(os.path.join(root, "cfg", "session", pattern)))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


class InstancesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-inst-")
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            t.close()
        for pid, _ in tree_of(self.root):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, *args, env=None):
        t = Terminal(self.root, args, env)
        self.terms.append(t)
        self.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid), timeout=15)
        return t

    def cli(self, *args, env=None):
        return subprocess.run([window_test.VEXMOOR, *args], env=terminal_env(self.root, env), cwd=self.root,
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)

    def command(self, text):
        return raw_send(self.sock, COMMAND, text.encode())

    def test_tab_and_ensure_reach_the_running_window(self):
        self.start()
        r = self.cli("tab", "--", "echo", "PIPE-OK")
        self.assertEqual((r.stdout, r.returncode), ("vexmoor: tab opened\n", 0))
        wait_for("the tab's saved screen", lambda: any("PIPE-OK" in read(p) for p in session_files(self.root, "*-tab*.txt")),
                 timeout=6)

        for _ in range(2):
            r = self.cli("--ensure-tab", "build", "--", "echo", "B")
            self.assertEqual((r.stdout, r.returncode), ("vexmoor: the build tab is open\n", 0))

        def one_tag():
            files = [p for p in session_files(self.root) if "-tab" not in p]
            text = "".join(read(p) for p in files)
            return text if "tag=build\n" in text else None

        text = wait_for("the tagged tab saved", one_tag, timeout=6)
        self.assertEqual(text.count("tag=build\n"), 1)
        self.assertIn("tag_cmd=echo B\n", text)
        # Commands and their replies, straight over the socket.
        self.assertEqual(self.command("nexttab"), 1)
        self.assertEqual(self.command("sel 0 0 0 3"), 1)
        self.assertEqual(self.command("sel 0 0"), 0)
        self.assertEqual(self.command("no such command"), 0)
        self.assertEqual(self.command("ensure bad/name echo x"), 0)

    def test_another_users_client_gets_no_reply(self):
        t = self.start()
        folder = os.path.dirname(self.sock)
        # The folder and socket opened for the test, so that nobody can reach them at all.
        for p in (self.root, os.path.join(self.root, "cfg"), folder):
            os.chmod(p, 0o755)
        os.chmod(self.sock, 0o777)
        probe = ("import socket,struct\n"
                 "s=socket.socket(socket.AF_UNIX);s.settimeout(10);s.connect(%r)\n"
                 "s.sendall(struct.pack('<I',0x54510002)+b'close');s.shutdown(socket.SHUT_WR)\n"
                 "try:\n  got=s.recv(16)\nexcept ConnectionResetError:\n  got=b''\n"
                 "print(repr(got))\n" % self.sock)
        r = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True, timeout=30,
                           preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual((r.stdout, r.returncode), ("b''\n", 0), r.stderr)
        time.sleep(0.5)
        self.assertIsNone(t.proc.poll())
        os.chmod(folder, 0o700)
        self.assertEqual(self.command("nexttab"), 1)

    def test_close_saves_and_the_next_start_restores(self):
        t = self.start()
        t.run("echo FIRST-MARK")
        self.assertEqual(self.command("run echo SECOND-MARK"), 1)
        lock = lambda: glob.glob(os.path.join(self.root, "cfg", "session", "*.lock"))
        wait_for("the session's lock", lock)
        wait_for("both screens saved", lambda: {"FIRST-MARK", "SECOND-MARK"} <= {
            m for p in session_files(self.root, "*-tab*.txt") for m in ("FIRST-MARK", "SECOND-MARK") if m in read(p)},
                 timeout=8)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(15), 0)
        self.assertEqual(lock(), [])
        main = [p for p in session_files(self.root) if "-tab" not in p]
        self.assertEqual(len(main), 1)
        saved = read(main[0])
        self.assertEqual(saved.count("[tab]"), 2)
        self.assertIn("\nactive=1\n", saved)
        self.assertRegex(saved, r"\nplacement=1 -?\d+ -?\d+ -?\d+ -?\d+\n")

        before = os.path.getmtime(main[0])
        t2 = self.start()
        wait_for("the session taken again", lock)
        # The restored tabs show their earlier screens, and are saved again under the same name.
        wait_for("the restored session saved", lambda: os.path.getmtime(main[0]) != before, timeout=8)
        self.assertEqual(read(main[0]).count("[tab]"), 2)
        self.assertEqual(self.command("tab 0"), 1)
        dumps = "".join(read(p) for p in session_files(self.root, "*-tab*.txt"))
        self.assertIn("FIRST-MARK", dumps)
        self.assertIn("── restored", dumps)

    def test_three_saved_sessions_come_back_as_three_windows(self):
        sess = os.path.join(self.root, "cfg", "session")
        os.makedirs(sess)
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        for i, name in enumerate(("w1", "w2", "w3")):
            with open(os.path.join(sess, name + ".txt"), "w") as f:
                f.write("# vexmoor\nactive=0\n\n[tab]\nview=0\nkind=wsl\ndir=%s\nclaude=\nclaude_args=\n"
                        "claude_trust=0\ncmd=echo %s\ntext=\n" % (work, name))
            os.utime(os.path.join(sess, name + ".txt"), (1000000 + i * 100, 1000000 + i * 100))
        t = self.start()
        def started():
            mine = [c for pid, c in tree_of("--session w") if self.root in read("/proc/%d/environ" % pid)]
            return sorted(re.search(r"--session (\w+)", c).group(1) for c in mine) if len(mine) >= 2 else None

        others = wait_for("two more windows", started, timeout=15)
        self.assertEqual(others, ["w1", "w2"])
        # The newest session is this window's: its lock is held, and it holds one tab.
        wait_for("all three locks", lambda: sorted(os.path.basename(p) for p in glob.glob(os.path.join(sess, "*.lock")))
                 == ["w1.lock", "w2.lock", "w3.lock"], timeout=15)
        self.assertIn("%d.sock" % t.proc.pid, os.listdir(os.path.dirname(self.sock)))


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]])
