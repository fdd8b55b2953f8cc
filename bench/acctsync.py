#!/usr/bin/env python3
"""The account list across a group of 20 computers, against the devservice on loopback: a
`vxm accounts sync` with nothing changed (goal: no mail sent and three service requests, counted
in the devservice's request log), and `vxm others view-open` of the 20 views the members
published (goal: under 200 ms). Each computer has its own config and desk state folders.
Reports only.
Usage: acctsync.py BIN_DIR"""
import importlib.util
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
where = importlib.util.spec_from_file_location("connector_bench", os.path.join(HERE, "connector.py"))
cb = importlib.util.module_from_spec(where)
where.loader.exec_module(cb)
MEMBERS = int(os.environ.get("MEMBERS", "20"))
ROUNDS = int(os.environ.get("ROUNDS", "9"))


class Group:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-bench-acct-")
        self.env = cb.quiet_env(self.root)
        self.env["VEXMOOR_KEYCHAIN_NONE"] = "1"
        self.svc = subprocess.Popen([cb.DEVSVC, "--listen", "127.0.0.1:0", "--state", self.root + "/svc"],
                                    stdout=subprocess.PIPE, env=self.env, text=True)
        self.url = self.svc.stdout.readline().strip()[len("listening "):]
        self.env["VEXMOOR_URL"] = self.url
        self.devs = [os.path.join(self.root, "m%02d" % i) for i in range(MEMBERS)]
        first = self.devs[0]
        for d in self.devs:
            self.login(d)
        self.probe(first, "keys", "--new")
        self.probe(first, "genesis", "m00", "cli")
        for d in self.devs[1:]:
            self.probe(d, "keys", "--new")
            join = self.probe(d, "join", os.path.basename(d), "cli")
            self.probe(first, "add", join.strip())
            self.probe(d, "enter")

    def denv(self, d):
        e = dict(self.env)
        e["VXM_MACHINE_ID"] = "machine-" + os.path.basename(d)
        e["VEXMOOR_ZEZAZE_DIR"] = d + "/zezaze"
        return e

    def admin(self, method, path, body=None):
        req = urllib.request.Request(self.url + path, method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.read()

    def login(self, d):
        p = subprocess.Popen([cb.VXM, "--config-dir", d, "login", "--device", "--json", "--no-remote"],
                             env=self.denv(d), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        code = json.loads(p.stdout.readline())["user_code"]
        self.admin("POST", "/_dev/device/approve", {"user_code": code})
        p.wait(60)

    def probe(self, d, *args):
        r = subprocess.run([cb.PROBE, "--config-dir", d, *args], env=self.denv(d), capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"rc-probe {args[0]}: {r.stderr}")
        return r.stdout

    def vxm(self, d, *args, stdin=""):
        r = subprocess.run([cb.VXM, "--config-dir", d, *args], env=self.denv(d), input=stdin, capture_output=True,
                           text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"vxm {' '.join(args)}: {r.stderr}")
        return r.stdout

    def requests(self):
        return [json.loads(l) for l in self.admin("GET", "/_dev/log").decode().splitlines() if l.strip()]

    def close(self):
        self.svc.terminate()
        self.svc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    g = Group()
    try:
        first = g.devs[0]
        g.vxm(first, "accounts", "key", "codex", stdin="sk-bench-abcdefgh1234\n")
        # Everyone syncs until nothing moves: the list reached all and each view is published.
        for _ in range(2):
            for d in g.devs:
                g.vxm(d, "accounts", "sync")
        before = len(g.requests())
        quiet = json.loads(g.vxm(first, "accounts", "sync"))
        seen = g.requests()[before:]
        paths = [f"{r.get('method', '')} {r.get('path', '')}" for r in seen]
        print(f"sync with nothing changed over {MEMBERS} members: {quiet}; requests: {paths}")
        cb.row(f"`accounts sync`, nothing changed, {MEMBERS} members: mail sent, service requests (goal 0, 3)",
               f"{quiet.get('sent')}, {len(seen)}", "0, 3", "")

        code = g.vxm(first, "accounts", "phone-code").strip()
        took = []
        views = 0
        for _ in range(ROUNDS):
            t = time.perf_counter()
            out = g.vxm(g.devs[1], "others", "view-open", "--code", code)
            took.append((time.perf_counter() - t) * 1000)
            views = len(json.loads(out)["views"])
        med = statistics.median(took)
        print(f"view-open of {views} views: median {med:.1f} ms over {ROUNDS} (min {min(took):.1f})")
        cb.row(f"`others view-open` of {views} views (ms; goal < 200)", f"{med:.1f}", "200", f"{med / 200:.2f}x")
    finally:
        g.close()


if __name__ == "__main__":
    main()
