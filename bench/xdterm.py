#!/usr/bin/env python3
"""The Agents page's live terminal of a session on another device against `vxm remote attach`
of the same session, in the same run (goal: the view at least half the attach's rate). Two
devices with their own folders and B's connector against the devservice's relay on loopback
(the world of bench/connector.py); B's session is `vxm remote new beta --detached -- sh`.
Each round `cat`s the same file in that session twice: once typed through A's desk host on its
pipes ("h.xd.call" "term-in", read by "term" polls as the page reads them, a new view each
round), once typed into `vxm remote attach` on a pseudo terminal here. The rate runs from the
first byte after the typed line to the end marker the shell prints after the file. Reports
only. Usage: xdterm.py BIN_DIR"""
import base64
import fcntl
import json
import os
import pty
import select
import statistics
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import connector  # noqa: E402  (the two devices, the relay and B's connector)

ROUNDS = int(os.environ.get("ROUNDS", "3"))
# Below the view's 8 MiB, with room for the replay it starts with.
SIZE = int(os.environ.get("XDTERM_MB", "6")) << 20


class Desk:
    """A's desk host on its pipes, the test playing the app: "h.xd.call" lines out, replies in."""

    def __init__(self, w):
        env = w.denv(w.a)
        env.update(VEXMOOR_DESK_NO_KEEP="1", VEXMOOR_ZEZAZE_DIR=w.root + "/azeza", VEXMOOR_XD_DIR=w.root + "/axd",
                   VEXMOOR_XD_PUSH="0", VEXMOOR_NO_WSL="1", VEXMOOR_RESUME="0")
        self.p = subprocess.Popen([connector.VXM, "--config-dir", w.a, "desk-host"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        # Lines are cut from a buffer that reads append to, searched only where it grew: a reply
        # of a megabyte comes through the pipe in many reads, and copying or scanning it anew
        # for each would be the reader's cost, not the view's.
        self.buf, self.n = bytearray(), 0

    def call(self, m):
        self.n += 1
        m = dict(m, t="h.xd.call", id="c%d" % self.n)
        self.p.stdin.write((json.dumps(m) + "\n").encode())
        self.p.stdin.flush()
        seen = 0
        while True:
            i = self.buf.find(b"\n", seen)
            if i < 0:
                seen = len(self.buf)
                chunk = os.read(self.p.stdout.fileno(), 1 << 20)
                if not chunk:
                    raise SystemExit("the desk host ended")
                self.buf += chunk
                continue
            line = bytes(self.buf[:i])
            del self.buf[: i + 1]
            seen = 0
            if b'"h.xd.reply"' not in line:
                continue
            r = json.loads(line)
            if r.get("id") == m["id"]:
                if not r.get("ok"):
                    raise SystemExit("%s: %s" % (m["op"], r))
                return r["data"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(60)


def marker(n):
    """What is typed, and what the shell prints for it: the typed line's echo never holds it."""
    return "echo END-$((%d+0))x" % n, ("END-%dx" % n).encode()


def view_round(desk, bid, sid, big, n):
    where = {"dev": bid, "sid": sid}
    d = desk.call(dict(where, op="term", gen=0, rows=50, cols=200, wait=0))
    gen, nxt = d["gen"], d["next"]
    # What the view's replay brings first is old screen text, not this round's.
    while True:
        d = desk.call(dict(where, op="term", gen=gen, next=nxt, wait=1))
        nxt = d["next"]
        if not d["items"]:
            break
    typed, end = marker(n)
    desk.call(dict(where, op="term-in", b64=base64.b64encode(("cat %s; %s\r" % (big, typed)).encode()).decode()))
    got, start, tail = 0, None, b""
    while True:
        d = desk.call(dict(where, op="term", gen=gen, next=nxt, wait=25))
        nxt = d["next"]
        for it in d["items"]:
            if "b" not in it:
                continue
            b = base64.b64decode(it["b"])
            if start is None:
                start = time.perf_counter()
            got += len(b)
            tail = (tail + b)[-64:]
        if end in tail or d.get("ended"):
            break
    elapsed = time.perf_counter() - start
    desk.call(dict(where, op="term-close"))
    return got / elapsed / 1e6, got


def attach_round(w, sid, big, n):
    pid, fd = pty.fork()
    if pid == 0:
        env = w.denv(w.a)
        os.execve(connector.VXM, [connector.VXM, "--config-dir", w.a, "remote", "attach", "beta", sid], env)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    buf = bytearray(1 << 20)
    seen = b""
    until = time.time() + 60
    while b"leaves it running" not in seen and time.time() < until:
        r, _, _ = select.select([fd], [], [], 1)
        if r:
            seen = (seen + os.read(fd, 1 << 16))[-4096:]
    typed, end = marker(n)
    os.write(fd, ("cat %s; %s\r" % (big, typed)).encode())
    got, start, tail = 0, None, b""
    while end not in tail:
        try:
            k = os.readv(fd, [buf])
        except OSError:
            break
        if not k:
            break
        if start is None:
            start = time.perf_counter()
        got += k
        tail = (tail + bytes(memoryview(buf)[:k][-64:]))[-64:]
    elapsed = time.perf_counter() - start
    os.write(fd, b"\x1d")
    # Whatever the session still sends is read until attach leaves.
    try:
        while os.read(fd, 1 << 16):
            pass
    except OSError:
        pass
    os.waitpid(pid, 0)
    os.close(fd)
    return got / elapsed / 1e6, got


def main():
    for exe in (connector.VXM, connector.PROBE, connector.DEVSVC):
        if not os.access(exe, os.X_OK):
            print(f"no {exe} (build first)")
            return
    w = connector.World()
    desk = None
    try:
        big = os.path.join(w.root, "big.txt")
        with open(big, "wb") as f:
            line = b"".join(b"%05d the quick brown fox jumps over the lazy dog\n" % i for i in range(1024))
            while f.tell() < SIZE:
                f.write(line)
        made = subprocess.run([connector.VXM, "--config-dir", w.a, "remote", "new", "beta", "--detached", "--", "sh"],
                              env=w.denv(w.a), capture_output=True, text=True, timeout=120)
        sid = made.stdout.strip()
        if made.returncode != 0 or not sid:
            print("the session on beta did not start: " + made.stderr)
            return
        desk = Desk(w)
        views, attaches, n = [], [], 0
        for r in range(ROUNDS):
            for k in ([0, 1] if r % 2 == 0 else [1, 0]):
                n += 1
                if k == 0:
                    views.append(view_round(desk, w.bid, sid, big, n))
                else:
                    attaches.append(attach_round(w, sid, big, n))
        print("xdterm: view %s MB/s" % " ".join("%.1f" % v[0] for v in views), flush=True)
        print("xdterm: attach %s MB/s" % " ".join("%.1f" % a[0] for a in attaches), flush=True)
        v, a = statistics.median(x[0] for x in views), statistics.median(x[0] for x in attaches)
        connector.row("Agents page terminal view `cat` %d MiB of a session on B against `vxm remote attach` of the "
                      "same session (goal 0.5x)" % (SIZE >> 20), f"{v:.1f} MB/s", f"{a:.1f} MB/s", f"{v / a:.2f}x")
    finally:
        if desk:
            desk.close()
        w.close()


if __name__ == "__main__":
    main()
