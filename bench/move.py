#!/usr/bin/env python3
"""An agent session moved between two devices, against its floors in the same run: a move
(`vxm xd move`, the two-phase job on the source) of a session whose repository holds 200 MB
against the one-pass lift (`vxm remote lift`) of the same session, there and back each round;
and how soon a move's first step line comes when the relay loses the first dial to the source.
alpha and beta are connectors with their own homes, config and temporary folders (beta's in a
mount namespace that hides alpha's home, as on another computer), the tests' fake agent as
Claude Code; gamma, the client of the first-step figure, has no connector. Every byte on
loopback. Reports only.
Usage: move.py BIN_DIR   (MOVE_MB=200, ROUNDS=2)"""
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
where = importlib.util.spec_from_file_location("connector_bench", os.path.join(HERE, "connector.py"))
rc = importlib.util.module_from_spec(where)
where.loader.exec_module(rc)
FAKE = os.path.join(HERE, "..", "tests", "harness", "fake_agent.py")
ROUNDS = int(os.environ.get("ROUNDS", "2"))
MB = int(os.environ.get("MOVE_MB", "200"))


class Side:
    def __init__(self, w, name, agent):
        self.w, self.name = w, name
        self.dir = os.path.join(w.root, name)
        self.home = os.path.join(w.root, name + "-home")
        self.tmp = os.path.join(w.root, name + "-tmp")
        for d in (self.home, self.tmp, self.home + "/log"):
            os.makedirs(d, exist_ok=True)
        path = w.env["PATH"]
        if agent:
            fakes = self.home + "/fakes"
            os.makedirs(fakes, exist_ok=True)
            shutil.copy(FAKE, fakes + "/claude")
            os.chmod(fakes + "/claude", 0o755)
            path = fakes + ":" + path
        self.env = dict(w.env, HOME=self.home, TMPDIR=self.tmp, VXM_MACHINE_ID="machine-" + name, PATH=path,
                        VEXMOOR_XD="1", VEXMOOR_XD_DIR=self.home + "/xd", VEXMOOR_XD_PUSH="0", VEXMOOR_NO_WSL="1",
                        FAKE_AGENT_LOG=self.home + "/log", VXMD_SOCK=os.path.join(w.root, name + ".sock"))
        self.daemon = None

    def vxm(self, *args, timeout=600):
        return subprocess.run([rc.VXM, "--config-dir", self.dir, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout)

    def probe(self, *args):
        r = subprocess.run([rc.PROBE, "--config-dir", self.dir, *args], env=self.env, capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"rc-probe {args[0]}: {r.stderr}")
        return r.stdout

    def up(self, hide=None):
        args = [rc.VXM, "--config-dir", self.dir, "remote", "daemon"]
        if hide:
            # A user namespace of our own: a person who is not root may make the mount too.
            args = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o mode=0700 none "$1" && shift && exec "$@"', "_",
                    hide] + args
        self.daemon = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.id = json.loads(self.probe("keys"))["id"]
        until = time.time() + 60
        while time.time() < until:
            if self.w.admin("GET", "/_dev/remote/relay")["devices"].get(self.id, {}).get("connected"):
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name}'s connector did not link")


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-bench-move-")
        self.env = rc.quiet_env(self.root)
        self.svc = subprocess.Popen([rc.DEVSVC, "--listen", "127.0.0.1:0", "--state", self.root + "/svc"],
                                    stdout=subprocess.PIPE, env=self.env, text=True)
        self.url = self.svc.stdout.readline().strip()[len("listening "):]
        self.env["VEXMOOR_URL"] = self.url
        self.alpha, self.beta, self.gamma = Side(self, "alpha", True), Side(self, "beta", True), Side(self, "gamma", False)
        for s in (self.alpha, self.beta, self.gamma):
            self.login(s)
        self.alpha.probe("keys", "--new")
        self.alpha.probe("genesis", "alpha", "cli")
        for s in (self.beta, self.gamma):
            s.probe("keys", "--new")
            join = s.probe("join", s.name, "cli")
            self.alpha.probe("add", join.strip())
            s.probe("enter")
        self.alpha.up()
        self.beta.up(hide=self.alpha.home)

    admin = rc.World.admin

    def login(self, s):
        p = subprocess.Popen([rc.VXM, "--config-dir", s.dir, "login", "--device", "--json", "--no-remote"], env=s.env,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        code = json.loads(p.stdout.readline())["user_code"]
        self.admin("POST", "/_dev/device/approve", {"user_code": code})
        p.wait(60)

    def close(self):
        for s in (self.alpha, self.beta, self.gamma):
            if s.daemon:
                s.daemon.terminate()
                try:
                    s.daemon.wait(30)
                except subprocess.TimeoutExpired:
                    s.daemon.kill()
        self.svc.terminate()
        self.svc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def git(repo, *args):
    subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True, timeout=600)


def repository(w):
    """Repository R on alpha: MB of committed files that do not compress, a change on top."""
    r = os.path.join(w.alpha.home, "R")
    os.makedirs(r + "/data")
    git(r, "init", "-q", "-b", "main")
    git(r, "config", "user.email", "b@example.invalid")
    git(r, "config", "user.name", "b")
    each = 1 << 20
    for i in range(MB):
        with open(f"{r}/data/part{i:04d}.bin", "wb") as f:
            f.write(os.urandom(each))
    with open(r + "/notes.txt", "w") as f:
        f.write("one\n")
    git(r, "add", "-A")
    git(r, "commit", "-q", "-m", "data")
    with open(r + "/notes.txt", "w") as f:
        f.write("changed\n")
    return r


def session_on(w, side, sid):
    """The id of the running session `sid` in the side's list, waiting for it."""
    until = time.time() + 120
    while time.time() < until:
        got = w.gamma.vxm("xd", "ls", side.name, "--json", timeout=60)
        try:
            for d in json.loads(got.stdout)["devices"]:
                for s in d["sessions"]:
                    if s.get("sid") == sid and s.get("state") == "running":
                        return s["id"]
        except (ValueError, KeyError):
            pass
        time.sleep(0.2)
    raise RuntimeError(f"session {sid} does not run on {side.name}")


def carry(w, how, src, dst, sid):
    """One move or lift from src to dst, driven from dst so the lift's bytes take one path
    through the relay as the move's do; seconds."""
    sess = session_on(w, src, sid)
    if how == "move":
        args = ["xd", "move", src.name, sess, "--to", dst.name, "--json", "--no-login-check"]
    else:
        args = ["remote", "lift", src.name, sess, "--to", dst.name, "--json"]
    t = time.perf_counter()
    r = dst.vxm(*args)
    s = time.perf_counter() - t
    if r.returncode != 0:
        raise RuntimeError(f"{how} {src.name} to {dst.name}: {r.stderr}")
    return s


def first_step(w, sid, held):
    """Seconds from the start of a move to its first step line, the first dial to alpha lost
    when `held`; the move is then followed to its end and carried back by a lift."""
    sess = session_on(w, w.alpha, sid)
    # After the listing, which dials alpha too.
    if held:
        w.admin("POST", "/_dev/remote/relay", {"accept_wait_ms": 15000, "device": w.alpha.id, "hold": 1})
    t = time.perf_counter()
    p = subprocess.Popen([rc.VXM, "--config-dir", w.gamma.dir, "xd", "move", "alpha", sess, "--to", "beta", "--json",
                          "--no-login-check"], env=w.gamma.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    line = p.stderr.readline()
    s = time.perf_counter() - t
    p.communicate(timeout=600)
    w.admin("POST", "/_dev/remote/relay", {"accept_wait_ms": 10000, "device": w.alpha.id, "hold": 0})
    if p.returncode != 0 or '"step"' not in line:
        raise RuntimeError(f"move: {line}")
    carry(w, "lift", w.beta, w.alpha, sid)
    return s


def main():
    for exe in (rc.VXM, rc.PROBE, rc.DEVSVC):
        if not os.access(exe, os.X_OK):
            print(f"no {exe} (build first)")
            return
    w = World()
    try:
        r = repository(w)
        started = w.gamma.vxm("xd", "start", "alpha", "claude", "--cwd", r, "--json", timeout=120)
        if started.returncode != 0:
            raise RuntimeError(f"xd start: {started.stderr}")
        first = json.loads(started.stdout)["id"]
        w.gamma.vxm("xd", "send", "alpha", first, "hello", timeout=120)
        sid = ""
        until = time.time() + 120
        while not sid and time.time() < until:
            for top, _, files in os.walk(os.path.join(w.alpha.home, ".claude", "projects")):
                for f in files:
                    if f.endswith(".jsonl"):
                        sid = f[:-len(".jsonl")]
            time.sleep(0.2)
        if not sid:
            raise RuntimeError("the session wrote no transcript")
        # Once there and back unmeasured: beta then holds a copy for both ways alike.
        carry(w, "lift", w.alpha, w.beta, sid)
        carry(w, "lift", w.beta, w.alpha, sid)
        moves, lifts = [], []
        for i in range(ROUNDS):
            for how in (("move", "lift") if i % 2 == 0 else ("lift", "move")):
                s = carry(w, how, w.alpha, w.beta, sid) + carry(w, how, w.beta, w.alpha, sid)
                (moves if how == "move" else lifts).append(s)
        m, l = statistics.median(moves), statistics.median(lifts)
        print(f"there and back, {MB} MB: moves {[round(x, 2) for x in moves]} s, lifts {[round(x, 2) for x in lifts]} s")
        rc.row(f"agent session move of a {MB} MB repository there and back against the one-pass lift (goal 0.8x)",
               f"{m:.2f} s", f"{l:.2f} s", f"{l / m:.2f}x")
        held, plain = [], []
        for i in range(ROUNDS):
            for h in ((True, False) if i % 2 == 0 else (False, True)):
                (held if h else plain).append(first_step(w, sid, h))
        hs, ps = statistics.median(held), statistics.median(plain)
        rc.row("a move's first step line with the first dial to the source lost, against none lost (goal: within "
               "3 s; the ratio column is the held figure)", f"{hs:.2f} s", f"{ps:.2f} s", f"{hs:.2f} s")
    finally:
        w.close()


if __name__ == "__main__":
    main()
