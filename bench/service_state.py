#!/usr/bin/env python3
"""The devservice with its state in SQLite: `vxm remote status --json` of a member against the
same member on a devservice that keeps everything in memory (goal: within 1.2x), and a restart
on a state file of 1000 accounts and 100 groups until the first request is answered (goal:
1 s). Reports only.

Usage: service_state.py [BIN_DIR]
"""
import json
import os
import secrets
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
ROUNDS = int(os.environ.get("ROUNDS", "15"))


def start(args):
    p = subprocess.Popen([os.path.join(BIN, "vxm-devservice"), "--listen", "127.0.0.1:0", *args],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = p.stdout.readline()
    return p, line.split("listening ", 1)[1].strip()


def stop(p):
    p.terminate()
    p.wait(30)


def member(work, url, name):
    """A device folder signed in on the service, the first member of its group."""
    env = dict(os.environ, HOME=os.path.join(work, "home"), VEXMOOR_URL=url, VXM_LOGIN_NO_READY="1",
               VXM_NO_GIT_SETUP="1", VXM_NO_BROWSER="1", VXM_MACHINE_ID="machine-" + name,
               VEXMOOR_REMOTE_NO_AUTOSTART="1", VEXMOOR_KEYCHAIN_NONE="1")
    os.makedirs(env["HOME"], exist_ok=True)
    d = os.path.join(work, name)
    login = subprocess.Popen([os.path.join(BIN, "vxm"), "--config-dir", d, "login", "--device", "--json",
                              "--no-remote"], env=env, stdout=subprocess.PIPE, text=True)
    code = json.loads(login.stdout.readline())["user_code"]
    req = urllib.request.Request(url + "/_dev/device/approve", data=json.dumps({"user_code": code}).encode(),
                                 method="POST")
    urllib.request.urlopen(req).read()
    login.wait(60)
    probe = os.path.join(BIN, "rc-probe")
    subprocess.run([probe, "--config-dir", d, "keys", "--new"], env=env, check=True, stdout=subprocess.DEVNULL)
    subprocess.run([probe, "--config-dir", d, "genesis", "alpha", "cli"], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    return d, env


def status_ms(d, env):
    t = time.perf_counter()
    subprocess.run([os.path.join(BIN, "vxm"), "--config-dir", d, "remote", "status", "--json"], env=env,
                   stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t) * 1000


def grow(db, logins=1000, groups=100):
    """The state file of one real member copied out to `logins` accounts, `groups` with a group."""
    c = sqlite3.connect(db)
    login = c.execute("SELECT v FROM logins ORDER BY k LIMIT 1").fetchone()[0]
    group = c.execute("SELECT v FROM groups LIMIT 1").fetchone()[0]
    log = c.execute("SELECT v FROM logs LIMIT 1").fetchone()[0]
    with c:
        for i in range(logins):
            row = json.loads(login)
            row["email"] = f"person{i}@bench.test"
            row["access"], row["refresh"] = secrets.token_hex(32), secrets.token_hex(32)
            k = f"{i + 10:010}"
            c.execute("INSERT OR REPLACE INTO logins (k, v) VALUES (?, ?)", (k, json.dumps(row)))
            c.execute("INSERT OR REPLACE INTO tokens (k, v) VALUES (?, ?)", ("access:" + row["access"], str(i + 10)))
            c.execute("INSERT OR REPLACE INTO tokens (k, v) VALUES (?, ?)", ("refresh:" + row["refresh"], str(i + 10)))
        for i in range(groups):
            c.execute("INSERT OR REPLACE INTO groups (k, v) VALUES (?, ?)", (f"person{i}@bench.test", group))
            c.execute("INSERT OR REPLACE INTO logs (k, v) VALUES (?, ?)", (f"person{i}@bench.test", log))
    c.close()


def ready_ms(state):
    t = time.perf_counter()
    p, url = start(["--state", state])
    urllib.request.urlopen(url + "/api/service").read()
    ms = (time.perf_counter() - t) * 1000
    stop(p)
    return ms


def main():
    if not os.path.exists(os.path.join(BIN, "vxm-devservice")):
        print(f"no vxm-devservice in {BIN} (build first)")
        return
    work = tempfile.mkdtemp()
    try:
        state = os.path.join(work, "state")
        mem, mem_url = start([])
        kept, kept_url = start(["--state", state])
        a = member(os.path.join(work, "mem"), mem_url, "a")
        b = member(os.path.join(work, "kept"), kept_url, "a")
        for _ in range(3):
            status_ms(*a), status_ms(*b)
        ta, tb = [], []
        for i in range(ROUNDS):
            for which in ((a, ta), (b, tb)) if i % 2 == 0 else ((b, tb), (a, ta)):
                which[1].append(status_ms(*which[0]))
        ma, mb = statistics.median(ta), statistics.median(tb)
        print(f"bench-row: remote status --json of a member, state in SQLite against memory only (goal 1.2x) | "
              f"{mb / ma:.2f}x ({mb:.1f} ms, {ma:.1f} ms) | 1.2x | {1.2 / (mb / ma):.2f}x")
        stop(mem)
        stop(kept)
        grow(os.path.join(state, "service.db"))
        times = [ready_ms(state) for _ in range(5)]
        m = statistics.median(times)
        print(f"bench-row: devservice restart on 1000 accounts and 100 groups to its first answer (goal 1 s) | "
              f"{m:.0f} ms | 1000 ms | {1000 / m:.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
