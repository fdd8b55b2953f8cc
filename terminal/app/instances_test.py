#!/usr/bin/env python3
"""Terminal instances: real vexmoor windows on the X server of this run (see with_xvfb.sh) that
take work over their command pipe, save and restore their sessions, and hand their tabs on.
Every run lives in a temporary folder; python3 is the raw socket client.

usage: instances_test.py VEXMOOR CASE
"""
import glob
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_test  # noqa: E402
from window_test import Terminal, terminal_env, tree_of, wait_for, xdo  # noqa: E402

COMMAND = 0x54510002
TYPE = 0x54510001

FAKE_CLAUDE = r"""#!/bin/bash
# A stand-in for Claude Code: records its arguments, keeps a sessions file for its process and
# a transcript of its conversation, and runs until its input ends.
printf '%s\n' "$*" >>"$FAKE_CLAUDE_LOG"
sid=
prev=
for a in "$@"; do
  case $prev in --session-id | --resume | -r) sid=$a ;; esac
  prev=$a
done
dir=${CLAUDE_CONFIG_DIR:-$HOME/.claude}
mkdir -p "$dir/sessions" "$dir/projects/p"
read -r stat </proc/$$/stat
rest=${stat##*) }
set -- $rest
printf '{"sessionId":"%s","procStart":"%s"}\n' "$sid" "${20}" >"$dir/sessions/$$.json"
printf '{}\n' >"$dir/projects/p/$sid.jsonl"
trap 'rm -f "$dir/sessions/$$.json"' EXIT
echo "fake claude on $sid"
while read -r line; do :; done
"""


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


def geometry(wid):
    """The window's place and size on the screen: X, Y, WIDTH and HEIGHT."""
    out = xdo("getwindowgeometry", "--shell", wid)
    return {k: int(v) for k, v in (line.split("=", 1) for line in out.splitlines() if "=" in line) if k != "SCREEN"}


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def parent_of(pid):
    """The process's parent, or 0 when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def running(pid):
    """Whether the process is there and not only waiting to be reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def end_everything(root):
    """Every process living in the folder goes, the instances one started included (their
    command lines need not name it, their environment does), and is gone before the folder is
    removed: one still ending would leave its tab's socket behind."""
    window_test.remove_root(root)


class InstancesTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-inst-")
        self.terms = []

    def tearDown(self):
        for t in self.terms:
            t.close()
        end_everything(self.root)

    def start(self, *args, env=None):
        t = Terminal(self.root, args, env)
        self.terms.append(t)
        self.sock = wait_for("the command pipe", lambda: socket_of(self.root, t.proc.pid), timeout=60)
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
        wait_for("the tab's saved screen", lambda: any("PIPE-OK" in read(p) for p in session_files(self.root, "*-tab*.txt")))

        for _ in range(2):
            r = self.cli("--ensure-tab", "build", "--", "echo", "B")
            self.assertEqual((r.stdout, r.returncode), ("vexmoor: the build tab is open\n", 0))

        def one_tag():
            files = [p for p in session_files(self.root) if "-tab" not in p]
            text = "".join(read(p) for p in files)
            return text if "tag=build\n" in text else None

        text = wait_for("the tagged tab saved", one_tag)
        self.assertEqual(text.count("tag=build\n"), 1)
        self.assertIn("tag_cmd=echo B\n", text)
        # Commands and their replies, straight over the socket.
        self.assertEqual(self.command("nexttab"), 1)
        self.assertEqual(self.command("sel 0 0 0 3"), 1)
        self.assertEqual(self.command("sel 0 0"), 0)
        self.assertEqual(self.command("no such command"), 0)
        self.assertEqual(self.command("ensure bad/name echo x"), 0)

    def test_a_tab_with_no_window_starts_one_that_runs_it(self):
        # Even where windows start in app mode, the window started for a command runs it in a
        # shell tab.
        out = os.path.join(self.root, "work", "F")
        os.makedirs(os.path.dirname(out), exist_ok=True)
        r = self.cli("tab", "--", "echo COLD > %s" % out, env={"VEXMOOR_APP": "1"})
        self.assertEqual((r.stdout, r.returncode), ("vexmoor: window started\n", 0), r.stderr)
        wait_for("the command's output", lambda: read(out) == "COLD\n")

    def test_a_reload_keeps_the_windows_mode(self):
        t = self.start("--terminal", env={"VEXMOOR_APP": "1"})
        old_sock = self.sock
        self.assertEqual(self.command("reload"), 1)
        self.assertEqual(t.proc.wait(15), 0)
        folder = os.path.dirname(old_sock)
        new = wait_for("the new window's pipe", lambda: [p for p in glob.glob(folder + "/*.sock") if p != old_sock])
        new_pid = int(os.path.basename(new[0])[:-5])
        with open("/proc/%d/cmdline" % new_pid, "rb") as f:
            args = f.read().split(b"\0")
        self.assertIn(b"--terminal", args)
        self.assertNotIn(b"--app", args)
        self.sock = new[0]
        work = os.path.join(self.root, "work")
        # Its tab is the same shell, taking what is typed.
        self.assertEqual(raw_send(self.sock, TYPE, b"echo mode > %s/kept\n" % work.encode()), 1)
        wait_for("the shell still typing", lambda: read(os.path.join(work, "kept")) == "mode\n")
        self.assertEqual(self.command("close"), 1)

    def test_another_users_client_gets_no_reply(self):
        # The other user's client runs as nobody: only root may become another user.
        if os.geteuid() != 0:
            self.skipTest("needs root to run a client as another user")
        t = self.start()
        folder = os.path.dirname(self.sock)
        # The folder and socket opened for the test, so that nobody can reach them at all.
        for p in (self.root, os.path.join(self.root, "cfg"), folder):
            os.chmod(p, 0o755)
        os.chmod(self.sock, 0o777)
        # The server may close before the message is even sent: no reply either way.
        probe = ("import socket,struct\n"
                 "s=socket.socket(socket.AF_UNIX);s.settimeout(10);s.connect(%r)\n"
                 "try:\n"
                 "  s.sendall(struct.pack('<I',0x54510002)+b'close');s.shutdown(socket.SHUT_WR)\n"
                 "  got=s.recv(16)\n"
                 "except (BrokenPipeError, ConnectionResetError):\n"
                 "  got=b''\n"
                 "print(repr(got))\n" % self.sock)
        r = subprocess.run(["/usr/bin/python3", "-c", probe], capture_output=True, text=True, timeout=30,
                           preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
        self.assertEqual((r.stdout, r.returncode), ("b''\n", 0), r.stderr)
        os.chmod(folder, 0o700)
        # A later command answered: the window went past the refused one, and still runs.
        self.assertEqual(self.command("nexttab"), 1)
        self.assertIsNone(t.proc.poll())

    def test_close_saves_and_the_next_start_restores(self):
        t = self.start()
        t.run("echo FIRST-MARK")
        self.assertEqual(self.command("run echo SECOND-MARK"), 1)
        lock = lambda: glob.glob(os.path.join(self.root, "cfg", "session", "*.lock"))
        wait_for("the session's lock", lock)
        wait_for("both screens saved", lambda: {"FIRST-MARK", "SECOND-MARK"} <= {
            m for p in session_files(self.root, "*-tab*.txt") for m in ("FIRST-MARK", "SECOND-MARK") if m in read(p)})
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
        wait_for("the restored session saved", lambda: os.path.getmtime(main[0]) != before)
        self.assertEqual(read(main[0]).count("[tab]"), 2)
        self.assertEqual(self.command("tab 0"), 1)
        dumps = "".join(read(p) for p in session_files(self.root, "*-tab*.txt"))
        self.assertIn("FIRST-MARK", dumps)
        self.assertIn("── restored", dumps)

    def test_a_sessions_ui_line_comes_back(self):
        lock = lambda: glob.glob(os.path.join(self.root, "cfg", "session", "*.lock"))
        t = self.start()
        wait_for("the session's lock", lock)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(15), 0)
        main = self.main_session()
        saved = read(main)
        self.assertIn("\nui=grid=0 caf=0 music=0 visible=0 playing=0 position=0 audio=\n", saved)
        # Edited by hand: the pane grid and the music row on. The next window restores both, and
        # its own save keeps them.
        with open(main, "w") as f:
            f.write(saved.replace("\nui=grid=0 caf=0 music=0 ", "\nui=grid=1 caf=0 music=1 "))
        t = self.start()
        wait_for("the session taken again", lock)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(15), 0)
        self.assertIn("\nui=grid=1 caf=0 music=1 visible=0 playing=0 position=0 audio=\n", read(main))

    def test_a_tab_scrolled_back_is_saved_with_its_view(self):
        t = self.start()
        t.run("seq 1 300")
        views = lambda: [int(v) for v in re.findall(r"\[tab\]\nview=(\d+)\n", read(self.main_session() or ""))]
        wait_for("the session saved", lambda: views() == [0])
        t.key("shift+Prior")
        wait_for("the scrolled view saved", lambda: views() and views()[0] > 0)

    def test_a_window_too_big_or_kept_off_the_screen_comes_back_within_reach(self):
        # The screen of this run is 1600x1000 (with_xvfb.sh); the configured first size is larger.
        os.makedirs(os.path.join(self.root, "cfg"), exist_ok=True)
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=2400\nheight=1500\n")
        t = self.start()
        g = geometry(t.wid)
        self.assertTrue(g["X"] >= 0 and g["Y"] >= 0 and g["X"] + g["WIDTH"] <= 1600 and g["Y"] + g["HEIGHT"] <= 1000, g)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(15), 0)
        main = [p for p in session_files(self.root) if "-tab" not in p][0]
        saved = read(main)
        # A kept rectangle that no screen shows, or whose caption is above the top, is moved
        # into reach; one partly off the side stays where it was.
        for (left, top), want in [((5000, 100), None), ((200, -300), (200, 0)), ((-100, 50), (-100, 50))]:
            with open(main, "w") as f:
                f.write(re.sub(r"\nplacement=.*\n", "\nplacement=1 %d %d %d %d\n" % (left, top, left + 700, top + 400),
                               saved))
            t = self.start()
            g = wait_for("the window placed", lambda: (lambda g: g if g["WIDTH"] == 700 else None)(geometry(t.wid)))
            if want is None:
                self.assertTrue(0 <= g["X"] <= 900 and 0 <= g["Y"] <= 600, g)
            else:
                self.assertEqual((g["X"], g["Y"]), want)
            self.assertEqual(self.command("close"), 1)
            self.assertEqual(t.proc.wait(15), 0)
            t.close()
            self.terms.clear()

    def claude_env(self):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(FAKE_CLAUDE)
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        self.claude_log = os.path.join(self.root, "claude.log")
        return {"VEXMOOR_TERM_TEST_PATH": bin_dir, "FAKE_CLAUDE_LOG": self.claude_log,
                "CLAUDE_CONFIG_DIR": os.path.join(self.root, "claude")}

    def main_session(self):
        files = [p for p in session_files(self.root) if "-tab" not in p]
        return files[0] if len(files) == 1 else None

    def test_a_claude_tab_resumes_its_conversation_with_its_flags(self):
        env = self.claude_env()
        t = self.start(env=env)
        t.run("claude --model x")
        uuid = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
        saved = wait_for("the Claude session saved", lambda: re.search(
            r"\nclaude=(%s)\nclaude_args=--model x\nclaude_trust=1\n" % uuid, read(self.main_session() or "")),
                         timeout=60)
        sid = saved.group(1)
        self.assertEqual(read(self.claude_log), "--session-id %s --model x\n" % sid)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(60), 0)
        t.close()
        self.terms.clear()

        t = self.start(env=env)
        wait_for("the resumed Claude", lambda: read(self.claude_log).count("\n") >= 2, timeout=60)
        self.assertEqual(read(self.claude_log).splitlines()[1], "--model x --resume %s" % sid)
        self.assertEqual(self.command("close"), 1)
        self.assertEqual(t.proc.wait(60), 0)
        t.close()
        self.terms.clear()

        # Arguments a shell would act on are not passed on at all.
        path = self.main_session()
        text = read(path)
        self.assertIn("claude_args=--model x\n", text)
        with open(path, "w") as f:
            f.write(text.replace("claude_args=--model x\n", "claude_args=--model x; rm -rf ~\n"))
        self.start(env=env)
        wait_for("the third Claude", lambda: read(self.claude_log).count("\n") >= 3, timeout=60)
        self.assertEqual(read(self.claude_log).splitlines()[2], "--resume %s" % sid)

    def test_reload_hands_every_shell_tab_to_a_new_process(self):
        t = self.start(env={"VEXMOOR_TERM_PERF": "1"})
        work = os.path.join(self.root, "work")
        t.run("cd %s && echo $$ > pid0 && seq 1 3000" % work)
        self.assertEqual(self.command("run cd %s && echo $$ > pid1" % work), 1)
        pids = [wait_for("tab %d's shell" % i, lambda i=i: read(os.path.join(work, "pid%d" % i)).strip()) for i in (0, 1)]
        old_sock = self.sock
        perf = os.path.join(self.root, "tmp", "vexmoor-perf.txt")
        self.assertEqual(self.command("reload"), 1, [l for l in read(perf).splitlines() if "reload" in l])
        self.assertEqual(t.proc.wait(15), 0)
        folder = os.path.dirname(old_sock)
        new = wait_for("the new window's pipe", lambda: [p for p in glob.glob(folder + "/*.sock") if p != old_sock])
        self.assertEqual(len(new), 1)
        self.sock = new[0]
        new_pid = int(os.path.basename(self.sock)[:-5])
        self.assertEqual(raw_send(self.sock, 0x54510000), 0)
        # The same shells, still typing, in their tabs' order; the active tab stayed active.
        for i in (1, 0):
            if i == 0:
                self.assertEqual(self.command("tab 0"), 1)
            self.assertEqual(raw_send(self.sock, TYPE, b"echo $$ > after%d\n" % i), 1)
            self.assertEqual(wait_for("typed into tab %d" % i, lambda: read(os.path.join(work, "after%d" % i)).strip()),
                             pids[i])
        # The history came along: the new window saves it once the old session is its own.
        for p in session_files(self.root, "*-tab*.txt"):
            os.unlink(p)
        dump = wait_for("the new window's saved screen", lambda: "".join(
            read(p) for p in session_files(self.root, "*-tab*.txt")))
        self.assertIn("\n17\n", dump)
        self.assertIn("\n2999\n", dump)
        # The prompt marks came along: jumping back from prompt to prompt reaches the first one,
        # above the 3000 lines, and the saved view says so.
        wid = wait_for("the new window", lambda: xdo("search", "--pid", str(new_pid), "--class", "vexmoor"))
        xdo("windowfocus", "--sync", wid.split()[0])
        for _ in range(5):
            xdo("key", "--delay", "60", "ctrl+shift+Up")
        self.assertEqual(self.command("tab 1"), 1)
        views = lambda: [int(v) for v in re.findall(r"\[tab\]\nview=(\d+)\n", read(self.main_session() or ""))]
        try:
            wait_for("the saved view", lambda: views() and views()[0] >= 2900)
        except AssertionError:
            self.fail("views %r" % views())
        self.assertTrue(wait_for("the session lock", lambda: any(
            os.path.exists("/proc/%d/fd/%s" % (new_pid, fd)) and os.readlink("/proc/%d/fd/%s" % (new_pid, fd)).endswith(
                ".lock") for fd in os.listdir("/proc/%d/fd" % new_pid))))
        self.assertEqual(self.command("close"), 1)

    def test_a_failed_reload_keeps_the_window(self):
        t = self.start(env={"VEXMOOR_TERM_RELOAD_EXE": "/bin/false", "VEXMOOR_TERM_PERF": "1"})
        work = os.path.join(self.root, "work")
        t.run("cd %s" % work)
        self.assertEqual(self.command("reload"), 0)
        perf = os.path.join(self.root, "tmp", "vexmoor-perf.txt")
        wait_for("the reason", lambda: "reload failed: the new vexmoor didn't take over\n" in read(perf))
        self.assertIsNone(t.proc.poll())
        self.assertEqual(raw_send(self.sock, TYPE, b"echo still > alive\n"), 1)
        wait_for("the tab still typing", lambda: read(os.path.join(work, "alive")) == "still\n")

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
            mine = {pid: c for pid, c in tree_of("--session w") if self.root in read("/proc/%d/environ" % pid)}
            # A window's child between its fork and its exec still shows the window's command line:
            # only the processes whose parent is not one of them are windows.
            windows = [c for pid, c in mine.items() if parent_of(pid) not in mine]
            return sorted(re.search(r"--session (\w+)", c).group(1) for c in windows) if len(windows) >= 2 else None

        others = wait_for("two more windows", started)
        self.assertEqual(others, ["w1", "w2"])
        # The newest session is this window's: its lock is held, and it holds one tab.
        wait_for("all three locks", lambda: sorted(os.path.basename(p) for p in glob.glob(os.path.join(sess, "*.lock")))
                 == ["w1.lock", "w2.lock", "w3.lock"])
        self.assertIn("%d.sock" % t.proc.pid, os.listdir(os.path.dirname(self.sock)))


if __name__ == "__main__":
    window_test.VEXMOOR = sys.argv[1]
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=2)
