#!/usr/bin/env python3
"""Publishing from this computer against the same requests sent by hand, in the same run,
interleaved, medians, over loopback to the devservice:
- `vxm release upload` of 256 MiB in 8 MiB parts against `sha256sum` plus `curl` opening the same
  kind of session and PUTting the same parts on one connection (goal: within 1.2x);
- `vxm release download` of 256 MiB against `curl -o` plus `sha256sum` (goal: within 1.15x; the
  peak memory must not grow with the file: a 64 MiB download is measured beside it);
- an upload cut after 192 MiB and run again: what the second run sends (at most 64 MiB and a
  part) and its time against a fresh 64 MiB upload (goal: within 1.3x; memory under three
  parts plus 32 MiB);
- `vxm pages publish` of 1000 files (25 MiB) against `curl -F` of the same parts (goal: within
  1.3x), and of 500 text files (12 MiB), each of which is read for secrets before it is sent
  (the same goal).
Reports only.
Usage: publish.py BIN_DIR [pages]  (with "pages", the two publish rows alone)"""
import hashlib
import json
import os
import resource
import shutil
import signal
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
MIB = 1 << 20
PART = 8 * MIB


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-publish-bench-")
        self.svc = subprocess.Popen([SVC, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
        self.url = self.svc.stdout.readline().split()[-1]
        self.env = dict(PATH=os.environ["PATH"], HOME=self.root, LANG="C.UTF-8", VEXMOOR_URL=self.url,
                        VEXMOOR_CONFIG_DIR=self.root + "/cfg", VXM_LOGIN_NO_READY="1", VXM_LOGIN_NO_REMOTE="1",
                        VXM_NO_GIT_SETUP="1", TMPDIR=self.root, VXM_PROJECT="alice/tools")
        p = subprocess.Popen([VXM, "login", "--device", "--json"], env=self.env, stdout=subprocess.PIPE, text=True)
        code = json.loads(p.stdout.readline())["user_code"]
        self.admin("/_dev/device/approve", {"user_code": code, "email": "alice@x.test"})
        p.wait(120)
        self.admin("/_dev/git/repos", {"owner": "alice", "name": "tools"})
        self.admin("/_dev/releases", {"part_size": PART, "quota": 1 << 40})
        self.vxm("release", "create", "v1", "--draft")
        self.token = subprocess.run([VXM, "token"], env=self.env, capture_output=True, text=True).stdout.strip()

    def admin(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data, {"Content-Type": "application/json"})
        return json.loads(urllib.request.urlopen(req, timeout=120).read())

    def vxm(self, *args):
        return subprocess.run([VXM, *args], env=self.env, capture_output=True, check=True).stdout

    def close(self):
        self.svc.terminate()
        self.svc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def rounds(cases):
    """cases: name -> (prepare, run); interleaved, the order turned every round; medians."""
    got = {k: [] for k in cases}
    keys = list(cases)
    for r in range(ROUNDS):
        for k in (keys if r % 2 == 0 else keys[::-1]):
            prep, run = cases[k]
            arg = prep()
            t = time.perf_counter()
            run(arg)
            got[k].append(time.perf_counter() - t)
    return {k: statistics.median(v) for k, v in got.items()}


def row(what, ours, floor, goal):
    print("bench-row: %s | %.2f s | %.2f s | %.2fx (goal %s)" % (what, ours, floor, floor / ours, goal), flush=True)


def peak_rss_kib(cmd, env):
    """The peak resident size of one run of the command, as GNU time reports it."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *cmd], env=env, capture_output=True, text=True, check=True)
    return int(out.stderr.strip().splitlines()[-1])


def make(path, size):
    with open(path, "wb") as f:
        for _ in range(size // MIB):
            f.write(os.urandom(MIB))


def by_hand_upload(w, path, name):
    """sha256sum, then the session opened and every part PUT by curl on one connection."""
    out = subprocess.run(["sha256sum", path], capture_output=True, text=True, check=True).stdout
    digest = out.split()[0]
    size = os.path.getsize(path)
    base = w.url + "/api/releases/alice/tools/v1"
    auth = ["-H", "Authorization: Bearer " + w.token]
    body = json.dumps({"name": name, "size": size, "mime": "", "sha256": digest, "client": os.urandom(12).hex()})
    sess = json.loads(subprocess.run(["curl", "-sS", "-X", "POST", *auth, "-H", "Content-Type: application/json",
                                      "--data-binary", body, base + "/uploads"], capture_output=True, check=True).stdout)
    parts_dir = path + ".parts"
    args = ["curl", "-sS", "-o", "/dev/null"]
    for i, at in enumerate(range(0, size, PART)):
        if i:
            args.append("--next")
        args += ["-o", "/dev/null", "-X", "PUT", *auth, "-H", "Content-Type: application/octet-stream",
                 "--data-binary", "@%s/%05d" % (parts_dir, i), "%s/uploads/%s?at=%d" % (base, sess["id"], at)]
    subprocess.run(args, check=True)


def split(path):
    d = path + ".parts"
    os.makedirs(d, exist_ok=True)
    with open(path, "rb") as f:
        i = 0
        while True:
            b = f.read(PART)
            if not b:
                break
            with open("%s/%05d" % (d, i), "wb") as p:
                p.write(b)
            i += 1


def bench_upload(w):
    big = w.root + "/big.bin"
    make(big, 256 * MIB)
    split(big)
    res = rounds({
        "vxm": (lambda: None, lambda _: w.vxm("release", "upload", "v1", big, "--restart")),
        "curl": (lambda: None, lambda _: by_hand_upload(w, big, "big.bin")),
    })
    row("release upload 256 MiB in 8 MiB parts", res["vxm"], res["curl"], "1.2x")
    return big


def bench_download(w, big):
    out = w.root + "/dl"
    rel = json.loads(w.vxm("release", "view", "v1", "--json"))
    f = [x for x in rel["files"] if x["name"] == "big.bin"][0]

    def clean():
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)

    def by_hand(_):
        subprocess.run(["curl", "-sS", "-o", out + "/big.bin", f["download_url"]], check=True)
        subprocess.run(["sha256sum", out + "/big.bin"], capture_output=True, check=True)

    res = rounds({
        "vxm": (clean, lambda _: w.vxm("release", "download", "v1", "big.bin", "-o", out)),
        "curl": (clean, by_hand),
    })
    row("release download 256 MiB", res["vxm"], res["curl"], "1.15x")
    small = w.root + "/small.bin"
    make(small, 64 * MIB)
    w.vxm("release", "upload", "v1", small)
    clean()
    rss_small = peak_rss_kib([VXM, "release", "download", "v1", "small.bin", "-o", out], w.env)
    clean()
    rss_big = peak_rss_kib([VXM, "release", "download", "v1", "big.bin", "-o", out], w.env)
    print("bench-row: release download peak memory | 64 MiB %d KiB | 256 MiB %d KiB | (goal: the same)"
          % (rss_small, rss_big), flush=True)


def received_of(w, name):
    best = 0
    for s in w.admin("/_dev/releases")["sessions"]:
        if s["name"] == name and not s["done"]:
            best = max(best, s["received"])
    return best


def bench_cut(w, big):
    small = w.root + "/fresh.bin"
    make(small, 64 * MIB)
    times_rerun, times_fresh, sent = [], [], []
    for r in range(ROUNDS):
        # A new session each round: the file's time changes, and so does its key.
        os.utime(big, None)
        p = subprocess.Popen([VXM, "release", "upload", "v1", big], env=w.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        while received_of(w, "big.bin") < 192 * MIB and p.poll() is None:
            time.sleep(0.005)
        p.send_signal(signal.SIGKILL)
        p.wait()
        held = received_of(w, "big.bin")
        sent.append((256 * MIB - held) / MIB)

        def rerun():
            return subprocess.run([VXM, "release", "upload", "v1", big], env=w.env, capture_output=True, check=True)

        def fresh():
            return subprocess.run([VXM, "release", "upload", "v1", small, "--restart"], env=w.env,
                                  capture_output=True, check=True)
        for k, fn, acc in (("rerun", rerun, times_rerun), ("fresh", fresh, times_fresh))[:: 1 if r % 2 == 0 else -1]:
            t = time.perf_counter()
            fn()
            acc.append(time.perf_counter() - t)
    row("upload cut after 192 MiB, run again (sent %.0f MiB at most)" % max(sent), statistics.median(times_rerun),
        statistics.median(times_fresh), "1.3x")
    os.utime(big, None)
    rss = peak_rss_kib([VXM, "release", "upload", "v1", big], w.env)
    print("bench-row: release upload peak memory | %d KiB | goal under %d KiB" % (rss, (3 * PART + 32 * MIB) // 1024),
          flush=True)


def bench_pages(w):
    site = w.root + "/site"
    for i in range(1000):
        d = os.path.join(site, "d%02d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.bin" % i), "wb") as f:
            f.write(os.urandom(25 * MIB // 1000 - 64))
    paths = sorted(os.path.relpath(os.path.join(dp, n), site) for dp, _, ns in os.walk(site) for n in ns)

    def by_hand(_):
        args = ["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + w.token]
        for p in paths:
            args += ["-F", "file=@%s;filename=%s;type=application/octet-stream" % (os.path.join(site, p), p)]
        subprocess.run(args + [w.url + "/api/pages/site"], check=True)

    res = rounds({
        "vxm": (lambda: None, lambda _: w.vxm("pages", "publish", site, "site")),
        "curl": (lambda: None, by_hand),
    })
    row("pages publish 1000 files (25 MiB)", res["vxm"], res["curl"], "1.3x")


def bench_pages_text(w):
    """500 text files, as a site of code and pages is: every one is read for secrets on the way out."""
    site = w.root + "/textsite"
    words = b"function render(page) { return page.title + ' ' + page.body; } // see https://example.com/docs\n"
    for i in range(500):
        d = os.path.join(site, "d%02d" % (i % 20))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "f%04d.js" % i), "wb") as f:
            f.write(words * (24 * 1024 // len(words)))
    paths = sorted(os.path.relpath(os.path.join(dp, n), site) for dp, _, ns in os.walk(site) for n in ns)

    def by_hand(_):
        args = ["curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + w.token]
        for p in paths:
            args += ["-F", "file=@%s;filename=%s;type=application/octet-stream" % (os.path.join(site, p), p)]
        subprocess.run(args + [w.url + "/api/pages/textsite"], check=True)

    res = rounds({
        "vxm": (lambda: None, lambda _: w.vxm("pages", "publish", site, "textsite")),
        "curl": (lambda: None, by_hand),
    })
    row("pages publish 500 text files (12 MiB)", res["vxm"], res["curl"], "1.3x")


def main():
    w = World()
    try:
        if "pages" not in sys.argv[2:]:
            big = bench_upload(w)
            bench_download(w, big)
            bench_cut(w, big)
        bench_pages(w)
        bench_pages_text(w)
    finally:
        w.close()


if __name__ == "__main__":
    main()
