#!/usr/bin/env python3
"""A lift's work folder against its floors, in one run: packing a tree of 20 000 files and
500 MB against `tar -czf` on the same tree; a lift of a terminal with that folder across the
devservice's relay against `tar -cz | tar -xz` through a loopback pipe; the target connector's
memory over idle while it unpacks. Two devices with own homes and config folders, each
connector its own process, every byte on loopback. Reports only.
Usage: lift.py BIN_DIR   (LIFT_MB=1024 for the 1 GB memory run; LIFT_FILES=100000 LIFT_MB=600
for the run of many small files)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
VXM, PROBE, DEVSVC, PACK = (os.path.join(BIN, n) for n in ("vxm", "rc-probe", "vxm-devservice", "bench_lift_pack"))
FILES, MB = int(os.environ.get("LIFT_FILES", "20000")), int(os.environ.get("LIFT_MB", "500"))


def row(workload, ours, floor, ratio):
    print(f"bench-row: {workload} | {ours} | {floor} | {ratio}", flush=True)


def make_tree(top):
    """Small files of text and a few large ones, half of them random, to MB in all."""
    small = 5000
    big_n = 10
    big = (MB * 1000000 - (FILES - big_n) * small) // big_n
    text = (b"lift bench line of source text, %d\n" * 200)[:small]
    for i in range(FILES - big_n):
        d = os.path.join(top, f"d{i // 500:03d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.txt"), "wb") as f:
            f.write(text.replace(b"%d", str(i).encode()))
    for i in range(big_n):
        with open(os.path.join(top, f"big{i}.bin"), "wb") as f:
            half = big // 2
            f.write(os.urandom(half))
            f.write(b"\0" * (big - half))


def timed(cmd, **kw):
    t = time.monotonic()
    subprocess.run(cmd, check=True, **kw)
    return time.monotonic() - t


class World:
    def __init__(self, root):
        self.root = root
        self.env = {k: os.environ[k] for k in ("PATH", "LANG", "USER", "LOGNAME") if k in os.environ}
        self.env.update(VXM_LOGIN_NO_READY="1", VXM_NO_GIT_SETUP="1", VXM_NO_BROWSER="1",
                        VEXMOOR_REMOTE_NO_AUTOSTART="1", VEXMOOR_REMOTE_NO_POPUP="1")
        self.svc = subprocess.Popen([DEVSVC, "--listen", "127.0.0.1:0", "--state", root + "/svc"],
                                    stdout=subprocess.PIPE, env=self.env, text=True)
        self.env["VEXMOOR_URL"] = self.svc.stdout.readline().strip()[len("listening "):]
        self.procs = []
        for name in ("a", "b"):
            for sub in ("home", "tmp"):
                os.makedirs(f"{root}/{name}-{sub}", exist_ok=True)
            self.login(name)
        self.probe("a", "keys", "--new")
        self.probe("a", "genesis", "alpha", "cli")
        self.probe("b", "keys", "--new")
        self.probe("a", "add", self.probe("b", "join", "beta", "cli").strip())
        self.probe("b", "enter")
        self.daemons = {n: self.start(n, [VXM, "--config-dir", f"{root}/{n}", "remote", "daemon"]) for n in "ab"}
        ids = {n: json.loads(self.probe(n, "keys"))["id"] for n in "ab"}
        until = time.time() + 60
        while time.time() < until:
            devs = self.admin("GET", "/_dev/remote/relay")["devices"]
            if all(devs.get(i, {}).get("connected") for i in ids.values()):
                break
            time.sleep(0.1)

    def denv(self, n):
        e = dict(self.env)
        e.update(VXM_MACHINE_ID="machine-" + n, HOME=f"{self.root}/{n}-home", TMPDIR=f"{self.root}/{n}-tmp")
        return e

    def admin(self, method, path, body=None):
        req = urllib.request.Request(self.env["VEXMOOR_URL"] + path, method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def login(self, n):
        p = subprocess.Popen([VXM, "--config-dir", f"{self.root}/{n}", "login", "--device", "--json", "--no-remote"],
                             env=self.denv(n), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.admin("POST", "/_dev/device/approve", {"user_code": json.loads(p.stdout.readline())["user_code"]})
        p.wait(60)

    def probe(self, n, *args):
        r = subprocess.run([PROBE, "--config-dir", f"{self.root}/{n}", *args], env=self.denv(n),
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"rc-probe {args[0]}: {r.stderr}")
        return r.stdout

    def start(self, n, cmd):
        p = subprocess.Popen(cmd, env=self.denv(n), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def vxm(self, n, *args):
        return subprocess.run([VXM, "--config-dir", f"{self.root}/{n}", "remote", *args], env=self.denv(n),
                              capture_output=True, text=True, timeout=1800)

    def close(self):
        for p in self.procs + [self.svc]:
            p.terminate()
            p.wait(30)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    root = tempfile.mkdtemp(prefix="vxm-bench-lift-")
    try:
        w = World(root)
        tree = f"{root}/a-home/proj"
        make_tree(tree)
        null = subprocess.DEVNULL
        for _ in range(2):  # warm the page cache for both
            tar = timed(["tar", "-czf", "-", "-C", tree, "."], stdout=null)
            ours = timed([PACK, tree], stdout=null)
        row(f"pack {FILES} files, {MB} MB", f"{ours:.2f} s", f"tar -czf {tar:.2f} s", f"{tar / ours:.2f}x (goal 0.7x)")

        dest = f"{root}/floor"
        os.makedirs(dest)
        t = time.monotonic()
        subprocess.run(f"tar -cz -C '{tree}' . | tar -xz -C '{dest}'", shell=True, check=True)
        floor = time.monotonic() - t
        shutil.rmtree(dest)

        r = w.vxm("b", "new", "alpha", "--detached", "--title", "bench", "--cwd", tree, "--", "sleep", "600")
        sid = r.stdout.strip()
        target = w.daemons["b"].pid
        idle = rss_kib(target)
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(target))
                time.sleep(0.02)

        th = threading.Thread(target=sample)
        th.start()
        t = time.monotonic()
        r = w.vxm("b", "lift", "alpha", sid, "--to", "beta", "--files", "--keep", "--json")
        lift = time.monotonic() - t
        done.set()
        th.join()
        if r.returncode != 0:
            raise RuntimeError("lift: " + r.stderr)
        row(f"lift {MB} MB across the relay", f"{lift:.2f} s", f"tar -cz | tar -xz {floor:.2f} s",
            f"{floor / lift:.2f}x (goal 0.5x)")
        row(f"target memory during a {MB} MB lift", f"+{(peak[0] - idle) / 1024:.1f} MB over idle",
            f"idle {idle / 1024:.1f} MB", "goal under 16 MB")
        w.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


main()
