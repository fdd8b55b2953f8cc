#!/usr/bin/env python3
"""A build runner against the same work done by hand, in the same run, interleaved, medians, on
the devservice over loopback:
- `vxm job logs -f` of a done job's 8 MiB log against curl making the same requests (from 0,
  then each `next`) (goal: within 1.5x);
- a claim to the job's first step (the runner's "job N:" line, printed on the claim answer, to
  the first command's clock) against `vxm __contain -- CMD` started directly (its start to the
  same clock); both pay the sandbox's start (goal: within 1.5x);
- four 8 MiB artifacts: the job's end to its "done" at the service, against `sha256sum` and
  curl posting the same four files to the same route with the runner's token (goal: within
  1.3x).
Reports only.
Usage: runner.py BIN_DIR"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
VXM = os.path.abspath(os.path.join(BIN, "vxm"))
SVC = os.path.abspath(os.path.join(BIN, "vxm-devservice"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
P = "/api/git/ann/app"


def now_ns():
    return time.clock_gettime_ns(time.CLOCK_REALTIME)


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-runner-bench-")
        self.home = self.root + "/home"
        os.makedirs(self.home)
        self.svc = subprocess.Popen([SVC, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
        self.url = self.svc.stdout.readline().split()[-1]
        self.token = self.login("ann@vexmoor.test")
        self.env = dict(PATH=os.environ["PATH"], HOME=self.home, LANG="C.UTF-8", VEXMOOR_URL=self.url,
                        VEXMOOR_CONFIG_DIR=self.root + "/cfg", XDG_CACHE_HOME=self.home + "/.cache",
                        XDG_DATA_HOME=self.home + "/.local/share", XDG_RUNTIME_DIR=self.root + "/run",
                        VEXMOOR_TOKEN=self.token)
        os.makedirs(self.root + "/run", mode=0o700)

    def req(self, method, path, body=None, token=None, headers=None, raw=None):
        data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
        r = urllib.request.Request(self.url + path, data=data, method=method)
        r.add_header("Content-Type", "application/json")
        if token:
            r.add_header("Authorization", "Bearer " + token)
        for k, v in (headers or {}).items():
            r.add_header(k, v)
        with urllib.request.urlopen(r) as resp:
            text = resp.read()
            return json.loads(text) if text else {}

    def login(self, email):
        s = self.req("POST", "/api/device/start", {})
        self.req("POST", "/_dev/device/approve", {"user_code": s["user_code"], "email": email})
        return self.req("POST", "/api/device/token", {"device_code": s["device_code"], "label": "bench"})["access_token"]

    def vxm(self, *args, **kw):
        return subprocess.run([VXM, *args], env=self.env, capture_output=True, text=True, **kw)

    def job(self, jid):
        for j in self.req("GET", "/_dev/runners")["jobs"]:
            if j["id"] == jid:
                return j
        return None

    def clock_in_log(self, jid):
        """The clock a job printed on a line of its own (its sandbox has its own /tmp, so a job
        says it in its log rather than in a file)."""
        text = self.req("GET", P + "/jobs/%d/log?from=0" % jid, token=self.token)["text"]
        for line in text.splitlines():
            if line.isdigit():
                return int(line)
        return 0

    def close(self):
        self.svc.terminate()
        self.svc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def row(what, ours, floor, goal):
    print("bench-row: %s | %.3f s | %.3f s | %.2fx (goal %s)" % (what, ours, floor, floor / ours, goal))


def main():
    w = World()
    try:
        r = w.vxm("runner", "register", "--labels", "linux", "--name", "bench", "-R", "ann/app")
        if r.returncode != 0:
            print("register failed:", r.stderr)
            return
        runner = subprocess.Popen([VXM, "runner", "run", "bench"], env=w.env, stderr=subprocess.PIPE, text=True)
        lines = []
        stamped = threading.Condition()

        def read():
            for line in runner.stderr:
                with stamped:
                    lines.append((now_ns(), line))
                    stamped.notify_all()

        threading.Thread(target=read, daemon=True).start()

        def wait_line(text, after=0):
            with stamped:
                while True:
                    for t, l in lines[after:]:
                        if text in l:
                            return t
                    stamped.wait(60)

        wait_line("waiting for jobs")

        # A job whose first step reads the clock; the claim answer's line is stamped as it comes.
        starts, floors = [], []
        for i in range(ROUNDS):
            mark = len(lines)
            sub = w.vxm("job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c", "date +%s%N")
            jid = int(sub.stdout.split()[1])
            t0 = wait_line("job %d: " % jid, mark)
            wait_line("job %d ended" % jid, mark)
            starts.append((w.clock_in_log(jid) - t0) / 1e9)
            f0 = now_ns()
            direct = subprocess.run([VXM, "__contain", "--", "sh", "-c", "date +%s%N"], env=w.env,
                                    capture_output=True, text=True, cwd=w.home)
            floors.append((int(direct.stdout) - f0) / 1e9)
        row("claim to the job's first step, against vxm __contain started directly", statistics.median(starts),
            statistics.median(floors), "1.5x")

        # An 8 MiB log, followed by vxm and by curl.
        sub = w.vxm("job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c",
                    "head -c 8388608 /dev/urandom | base64 -w 100 | head -c 8388608")
        jid = int(sub.stdout.split()[1])
        while w.job(jid)["state"] not in ("done", "failed"):
            time.sleep(0.1)
        ours, floor = [], []
        for i in range(ROUNDS):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                t = time.monotonic()
                if side == 0:
                    subprocess.run([VXM, "job", "logs", str(jid), "-f", "-R", "ann/app"], env=w.env,
                                   stdout=subprocess.DEVNULL)
                    ours.append(time.monotonic() - t)
                else:
                    at = 0
                    while True:
                        got = subprocess.run(["curl", "-s", "-H", "Authorization: Bearer " + w.token,
                                              w.url + P + "/jobs/%d/log?from=%d&wait=1" % (jid, at)],
                                             capture_output=True)
                        a = json.loads(got.stdout)
                        if a["state"] not in ("queued", "running"):
                            break
                        at = a["next"]
                    floor.append(time.monotonic() - t)
        row("vxm job logs -f of a done job's 8 MiB log, against curl", statistics.median(ours),
            statistics.median(floor), "1.5x")

        # Four 8 MiB artifacts: the job's end to its done, against sha256sum and curl.
        ours = []
        for i in range(ROUNDS):
            sub = w.vxm("job", "submit", "--labels", "linux", "-R", "ann/app", "--", "sh", "-c",
                        "for n in 1 2 3 4; do head -c 8388608 /dev/urandom > \"$VXM_ARTIFACTS/a$n\"; done; "
                        "date +%s%N")
            jid = int(sub.stdout.split()[1])
            while w.job(jid)["state"] not in ("done", "failed"):
                time.sleep(0.002)
            done = now_ns()
            ours.append((done - w.clock_in_log(jid)) / 1e9)
        files = []
        for n in range(4):
            f = w.root + "/f%d" % n
            with open(f, "wb") as fh:
                fh.write(os.urandom(8388608))
            files.append(f)
        runner.terminate()
        runner.wait()
        # The runner's own token: registered again by hand, so the floor may use the same route.
        reg = w.req("POST", P + "/runners", {"name": "byhand", "labels": ["hand"], "host": "h", "os": "linux"},
                    token=w.token)
        session = w.req("POST", P + "/runners/hello", {"os": "linux"}, token=reg["token"])["session"]
        floor = []
        for i in range(ROUNDS):
            sub = w.req("POST", P + "/jobs", {"labels": ["hand"], "argv": ["true"]}, token=w.token)
            jid = sub["job"]["id"]
            w.req("POST", P + "/runners/claim", {}, token=reg["token"], headers={"X-Vexmoor-Runner-Session": session})
            t = time.monotonic()
            sums = subprocess.run(["sha256sum", *files], capture_output=True, text=True).stdout.split("\n")
            for f, line in zip(files, sums):
                digest = line.split()[0]
                q = "name=%s&sha256=%s&size=8388608" % (os.path.basename(f), digest)
                subprocess.run(["curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "Authorization: Bearer " + reg["token"],
                                "-H", "X-Vexmoor-Runner-Session: " + session, "-H",
                                "Content-Type: application/octet-stream", "--data-binary", "@" + f,
                                w.url + P + "/jobs/%d/artifacts?%s" % (jid, q)], check=True)
            w.req("POST", P + "/jobs/%d/done" % jid, {"exit_code": 0, "text": ""}, token=reg["token"],
                  headers={"X-Vexmoor-Runner-Session": session})
            floor.append(time.monotonic() - t)
        row("four 8 MiB artifacts, the job's end to its done, against sha256sum and curl", statistics.median(ours),
            statistics.median(floor), "1.3x")
    finally:
        w.close()


if __name__ == "__main__":
    main()
