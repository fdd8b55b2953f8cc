#!/usr/bin/env python3
"""The service's git from this computer against the same steps done by hand, in the same run,
interleaved, medians, over HTTPS to the devservice's git (a certificate made by openssl here):
- `vxm git push` of a committed 50 MB repository to a new name against `git push -u origin HEAD`
  of a copy with the same helper entries (goal: within 1.3x);
- `vxm git save` of a new 5000-file folder against init, add, commit, remote add, push, log -1,
  show --shortstat and show -U0 by hand (goal: within 1.2x); the same of 2000 text files, each
  of which the save reads and judges before it commits (goal: within 1.2x); those 2000 files
  against the five commands a person types, saved fresh and committed by hand first so that the
  push's whole history is judged (goal: within 1.2x);
- `vxm git save --into` of 5000 files (50 MB) against the same plumbing by hand (bare repository,
  two indexes, ls-remote, fetch --depth 1, read-tree, commit-tree, push) (goal: within 1.25x);
  into a project of 1000 commits against into one of one commit (goal: within 1.2x);
- the desk host's upload of 5000 files (48 MiB) against a script reading them and posting the
  same body (goal: within 1.3x; the host's memory under 3x the body);
- a fetch answered by the kept credential against `git credential-store` (goal: within 1.3x).
Reports only.
Usage: git.py BIN_DIR"""
import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
VXM = os.path.abspath(os.path.join(BIN, "vxm"))
SVC = os.path.abspath(os.path.join(BIN, "vxm-devservice"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-git-bench-")
        self.home = self.root + "/home"
        os.makedirs(self.home)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.root + "/key.pem", "-out", self.root + "/cert.pem", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       capture_output=True, check=True)
        self.svc = subprocess.Popen([SVC, "--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0", "--tls-cert",
                                     self.root + "/cert.pem", "--tls-key", self.root + "/key.pem"],
                                    stdout=subprocess.PIPE, text=True)
        first = self.svc.stdout.readline().split()[-1]
        self.url = first
        self.port = int(first.rsplit(":", 1)[1])
        self.cfg = self.root + "/alice"
        self.env = dict(PATH=os.environ["PATH"], HOME=self.home, LANG="C.UTF-8", VEXMOOR_URL=self.url,
                        VEXMOOR_CONFIG_DIR=self.cfg, SSL_CERT_FILE=self.root + "/cert.pem",
                        GIT_SSL_CAINFO=self.root + "/cert.pem", VXM_LOGIN_NO_READY="1", VXM_LOGIN_NO_REMOTE="1",
                        TMPDIR=self.root, VEXMOOR_DESK_NO_KEEP="1", GIT_TERMINAL_PROMPT="0",
                        VEXMOOR_ZEZAZE_DIR=self.root + "/zezaze", VEXMOOR_XD_DIR=self.root + "/xd")
        with open(self.home + "/.gitconfig", "w") as f:
            f.write("[user]\n\tname = Alice\n\temail = alice@x.test\n")
        p = subprocess.Popen([VXM, "login", "--device", "--json"], env=self.env, stdout=subprocess.PIPE, text=True)
        code = json.loads(p.stdout.readline())["user_code"]
        self.admin("/_dev/device/approve", {"user_code": code, "email": "alice@x.test"})
        p.wait(120)
        envs = subprocess.run([VXM, "git", "env"], env=self.env, capture_output=True, text=True, check=True).stdout
        self.gitenv = dict(self.env)
        for line in envs.splitlines():
            k, _, v = line[len("export "):].partition("=")
            self.gitenv[k] = v.strip("'")
        self.base = self.gitenv["GIT_CONFIG_KEY_0"][len("credential."):-len(".helper")]
        self.n = 0

    def admin(self, path, body):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), json.dumps(body).encode(),
                                     {"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=120).read())

    def name(self):
        self.n += 1
        return "r%d" % self.n

    def git(self, *args, cwd=None, env=None, inp=None):
        return subprocess.run(["git", *args], cwd=cwd, env=env or self.gitenv, input=inp, capture_output=True,
                              check=True).stdout

    def vxm(self, *args):
        return subprocess.run([VXM, *args], env=self.env, capture_output=True, check=True).stdout

    def close(self):
        self.svc.terminate()
        self.svc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def files(d, n, size):
    os.makedirs(d, exist_ok=True)
    for i in range(n):
        sub = os.path.join(d, "d%02d" % (i % 50))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def rounds(cases):
    """cases: name -> (prepare, run); interleaved, the order turned every round; medians."""
    got = {k: [] for k in cases}
    keys = list(cases)
    for r in range(ROUNDS):
        for k in (keys if r % 2 == 0 else keys[::-1]):
            prep, run = cases[k]
            arg = prep()
            got[k].append(timed(lambda: run(arg)))
    return {k: statistics.median(v) for k, v in got.items()}


def row(what, ours, floor, goal):
    print("bench-row: %s | %.2f s | %.2f s | %.2fx (goal %s)" % (what, ours, floor, floor / ours, goal))


def bench_push(w):
    src = w.root + "/big"
    files(src, 50, 1 << 20)
    w.git("init", "-q", "-b", "main", src)
    w.git("-C", src, "add", "-A")
    w.git("-C", src, "commit", "-qm", "big")

    def prep_vxm():
        d = w.root + "/p-" + w.name()
        shutil.copytree(src, d)
        return d

    def prep_git():
        d = prep_vxm()
        w.git("-C", d, "remote", "add", "origin", "%s/alice/%s.git" % (w.base, w.name()))
        return d

    m = rounds({"vxm": (prep_vxm, lambda d: w.vxm("git", "push", d, "--repo", w.name())),
                "git": (prep_git, lambda d: w.git("-C", d, "push", "-q", "-u", "origin", "HEAD"))})
    row("vxm git push of a 50 MB repository to a new name", m["vxm"], m["git"], "1.3x")


def copies_of(w, src, tag):
    """A fresh copy of the folder for each round."""
    def prep():
        d = w.root + "/" + tag + w.name()
        shutil.copytree(src, d)
        return d
    return prep


def commit_by_hand(w, d):
    w.git("init", "-q", d)
    w.git("-C", d, "add", "-A")
    w.git("-C", d, "commit", "-qm", "x")


def five_commands(w, d):
    """What a person types to put a folder on the service: init, add -A, commit, remote add, push."""
    commit_by_hand(w, d)
    w.git("-C", d, "remote", "add", "origin", "%s/alice/%s.git" % (w.base, w.name()))
    w.git("-C", d, "push", "-q", "-u", "origin", "HEAD")


def save_rounds(w, src, what):
    prep = copies_of(w, src, "s-")

    def by_hand(d):
        five_commands(w, d)
        for a in (["log", "-1", "--format=%h %an"], ["show", "--format=", "--shortstat", "HEAD"],
                  ["show", "--format=", "-U0", "HEAD"]):
            w.git("-C", d, *a)

    m = rounds({"vxm": (prep, lambda d: w.vxm("git", "save", d, "-m", "x", "--repo", w.name())),
                "git": (prep, by_hand)})
    row(what, m["vxm"], m["git"], "1.2x")


def bench_save(w):
    src = w.root + "/many"
    files(src, 5000, 100)
    save_rounds(w, src, "vxm git save of a new 5000-file folder")


def text_files(d, n, size):
    """Source-like text, so each file's content is read and judged (random bytes would be passed
    over as binary at their first NUL)."""
    line = "const value = compute(alpha, beta, gamma); // a line of ordinary code\n"
    body = (line * (size // len(line) + 1))[:size]
    for i in range(n):
        sub = os.path.join(d, "src%02d" % (i % 40))
        os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, "m%05d.js" % i), "w") as f:
            f.write("// module %d\n" % i + body)


def bench_save_judged(w):
    src = w.root + "/code"
    text_files(src, 2000, 4096)
    save_rounds(w, src, "vxm git save of a new 2000-file folder of text, each file judged")
    bench_save_history(w, src)


def bench_save_history(w, src):
    """The push range judged: the 2000 files committed by hand first, as most projects are, so the
    save's push sends a history that the service does not have and every file of it is judged,
    against the five commands a person types (init, add -A, commit, remote add, push)."""
    prep = copies_of(w, src, "h-")

    def ours_fresh(d):
        w.vxm("git", "save", d, "-m", "x", "--repo", w.name())

    def ours_history(d):
        commit_by_hand(w, d)
        w.vxm("git", "save", d, "--repo", w.name())

    m = rounds({"fresh": (prep, ours_fresh), "history": (prep, ours_history),
                "git": (prep, lambda d: five_commands(w, d))})
    row("vxm git save of 2000 text files, against the five commands", m["fresh"], m["git"], "1.2x")
    row("the 2000 files committed by hand, then vxm git save (the whole history judged), against the five commands",
        m["history"], m["git"], "1.2x")


def bench_into(w):
    src = w.root + "/into"
    files(src, 5000, 10 << 10)
    w.admin("/_dev/git/repos", {"owner": "alice", "name": "one", "files": {"README": "x\n"}})
    hist = w.root + "/hist"
    w.git("init", "-q", "-b", "main", hist)
    for i in range(1000):
        with open(hist + "/n", "w") as f:
            f.write(str(i))
        w.git("-C", hist, "add", "n")
        w.git("-C", hist, "commit", "-qm", str(i))
    w.git("-C", hist, "push", "-q", "%s/alice/long.git" % w.base, "main")
    sub = [0]

    def nxt():
        sub[0] += 1
        return "s%d" % sub[0]

    def by_hand(target):
        t = tempfile.mkdtemp(dir=w.root)
        g, remote = t + "/g", "%s/alice/%s.git" % (w.base, target)
        e = dict(w.gitenv)
        w.git("init", "-q", "--bare", g)
        src_env = dict(e, GIT_INDEX_FILE=t + "/src.idx")
        out_env = dict(e, GIT_INDEX_FILE=t + "/out.idx")
        w.git("--git-dir=" + g, "--work-tree=" + src, "add", "-A", "--", ".", env=src_env)
        tree = w.git("--git-dir=" + g, "--work-tree=" + src, "write-tree", env=src_env).decode().strip()
        w.git("--git-dir=" + g, "ls-remote", "--symref", remote, "HEAD")
        w.git("--git-dir=" + g, "fetch", "-q", "--depth=1", "--no-tags", remote, "refs/heads/main")
        tip = w.git("--git-dir=" + g, "rev-parse", "FETCH_HEAD").decode().strip()
        w.git("--git-dir=" + g, "--work-tree=" + t, "read-tree", tip, env=out_env)
        s = nxt()
        w.git("--git-dir=" + g, "--work-tree=" + t, "read-tree", "--prefix=" + s + "/", tree, env=out_env)
        new = w.git("--git-dir=" + g, "--work-tree=" + t, "write-tree", env=out_env).decode().strip()
        c = w.git("--git-dir=" + g, "commit-tree", new, "-m", "x", "-p", tip).decode().strip()
        w.git("--git-dir=" + g, "push", "-q", remote, c + ":refs/heads/main")
        shutil.rmtree(t)

    m = rounds({"vxm": (lambda: None, lambda _: w.vxm("git", "save", "--into", "alice/one/" + nxt(), src)),
                "git": (lambda: None, lambda _: by_hand("one"))})
    row("vxm git save --into of 5000 files (50 MB)", m["vxm"], m["git"], "1.25x")
    m = rounds({"long": (lambda: None, lambda _: w.vxm("git", "save", "--into", "alice/long/" + nxt(), src)),
                "one": (lambda: None, lambda _: w.vxm("git", "save", "--into", "alice/one/" + nxt(), src))})
    row("--into a project of 1000 commits, against one of one commit", m["long"], m["one"], "1.2x")


def bench_upload(w):
    src = w.root + "/up"
    files(src, 5000, (48 << 20) // 5000 - 16)
    w.admin("/_dev/git/repos", {"owner": "alice", "name": "up", "files": {"README": "x\n"}})
    nogit = w.root + "/nogit"
    os.makedirs(nogit, exist_ok=True)
    host = subprocess.Popen([VXM, "desk-host"], env=dict(w.env, PATH=nogit), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    sub = [0]
    peak = [0]

    def upload(_):
        sub[0] += 1
        host.stdin.write(json.dumps({"t": "h.hx.bring", "id": "b%d" % sub[0], "dir": src,
                                     "project": "alice/up/u%d" % sub[0]}) + "\n")
        host.stdin.flush()
        while True:
            m = json.loads(host.stdout.readline())
            if m.get("t") == "h.hx.bring" and m.get("done"):
                if not m.get("ok"):
                    raise RuntimeError(m)
                break
        with open("/proc/%d/status" % host.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak[0] = max(peak[0], int(line.split()[1]) * 1024)

    bearer = subprocess.run([VXM, "token"], env=w.env, capture_output=True, text=True).stdout.strip()

    def script(_):
        sub[0] += 1
        out = []
        for d, _, names in os.walk(src):
            for n in sorted(names):
                p = os.path.join(d, n)
                with open(p, "rb") as f:
                    out.append({"path": os.path.relpath(p, src), "content": base64.b64encode(f.read()).decode(),
                                "exec": False})
        body = json.dumps({"files": out, "folder": "h%d" % sub[0], "from": "up"}).encode()
        req = urllib.request.Request(w.url + "/api/git/alice/up/bring", body,
                                     {"Content-Type": "application/json", "Authorization": "Bearer " + bearer})
        urllib.request.urlopen(req, timeout=600).read()

    m = rounds({"vxm": (lambda: None, upload), "script": (lambda: None, script)})
    host.stdin.close()
    host.wait(60)
    row("upload of 5000 files (48 MiB) by the desk host", m["vxm"], m["script"], "1.3x")
    print("the desk host's peak memory: %.0f MiB for a body of about 64 MiB (goal: under 3x)" % (peak[0] / 2 ** 20))


def bench_fetch(w):
    d = w.root + "/f"
    w.git("init", "-q", "-b", "main", d)
    with open(d + "/a", "w") as f:
        f.write("a\n")
    w.git("-C", d, "add", "a")
    w.git("-C", d, "commit", "-qm", "a")
    w.git("-C", d, "push", "-q", "%s/alice/fetchme.git" % w.base, "main")
    kept = json.load(open(w.cfg + "/git-credential.json"))
    password = subprocess.run([VXM, "git-credential", "get"], env=w.env, input="protocol=https\nhost=%s\n\n" %
                              kept["host"], capture_output=True, text=True).stdout.split("password=")[1].strip()
    store = w.root + "/store"
    with open(store, "w") as f:
        f.write("https://%s:%s@%s\n" % (kept["username"], password, kept["host"]))
    plain = {k: v for k, v in w.env.items()}
    plain.update({"GIT_CONFIG_COUNT": "2", "GIT_CONFIG_KEY_0": "credential.helper", "GIT_CONFIG_VALUE_0": "",
                  "GIT_CONFIG_KEY_1": "credential.helper", "GIT_CONFIG_VALUE_1": "store --file " + store})
    remote = "%s/alice/fetchme.git" % w.base
    m = rounds({"vxm": (lambda: None, lambda _: w.git("-C", d, "fetch", "-q", remote)),
                "store": (lambda: None, lambda _: w.git("-C", d, "fetch", "-q", remote, env=plain))})
    row("a fetch answered by the kept credential", m["vxm"], m["store"], "1.3x")


def main():
    w = World()
    try:
        for b in (bench_fetch, bench_push, bench_save, bench_save_judged, bench_into, bench_upload):
            try:
                b(w)
            except Exception as e:  # a benchmark reports, never fails the run
                print("%s: %s" % (b.__name__, e))
    finally:
        w.close()


if __name__ == "__main__":
    main()
