#!/usr/bin/env python3
"""Shares through the devservice's relay, each against its floor in the same run: a share
holder's whole "ping" call (dial, handshake, the share's checks, the answer) against a member's
(goal: at most 1 ms more); how late a share of 2 s ends after its time (goal: at most 1.5 s);
`vxm remote log` of a 5 MiB audit.log against `tail -n 200` of it (goal: at most 3x). Two
accounts, devices with own folders, B's connector as its own process, every byte on loopback.
Reports only.
Usage: shares.py BIN_DIR"""
import importlib.util
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
where = importlib.util.spec_from_file_location("connector_bench", os.path.join(HERE, "connector.py"))
cb = importlib.util.module_from_spec(where)
where.loader.exec_module(cb)
ROUNDS = int(os.environ.get("ROUNDS", "15"))


def folder(w, d):
    return os.path.join(d, "remote", os.listdir(os.path.join(d, "remote"))[0])


def friend(w):
    d = w.root + "/d"
    p = subprocess.Popen([cb.VXM, "--config-dir", d, "login", "--device", "--json", "--no-remote"],
                         env=w.denv(d), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    code = json.loads(p.stdout.readline())["user_code"]
    w.admin("POST", "/_dev/device/approve", {"user_code": code, "email": "friend@vexmoor.test"})
    p.wait(60)
    return d


def share(w, d, life):
    g = subprocess.Popen([cb.VXM, "--config-dir", w.a, "remote", "grant", "new", "beta", "--scope", "shell", "--for",
                          life, "--yes", "--json"], env=w.denv(w.a), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    out = ""
    while "expires_in" not in out:
        out += g.stdout.readline()
    code = re.search(r'"code": "([0-9A-Z]{16})"', out).group(1)
    subprocess.run([cb.VXM, "--config-dir", d, "remote", "grant", "accept", code], env=w.denv(d),
                   capture_output=True, timeout=120, check=True)
    rest, _ = g.communicate(timeout=120)
    return json.loads(rest[rest.index("{"):])


def whole_call(w, d):
    t = time.perf_counter()
    r = subprocess.run([cb.PROBE, "--config-dir", d, "call", "beta", "ping"], env=w.denv(d), input=b"",
                       capture_output=True, timeout=60)
    took = (time.perf_counter() - t) * 1000
    if r.returncode != 0:
        raise RuntimeError(r.stderr.decode())
    return took


def main():
    w = cb.World()
    try:
        d = friend(w)
        share(w, d, "1h")
        member, holder = [], []
        for i in range(ROUNDS):
            for who in ((w.a, member), (d, holder)) if i % 2 == 0 else ((d, holder), (w.a, member)):
                who[1].append(whole_call(w, who[0]))
        m, h = statistics.median(member), statistics.median(holder)
        print(f"ping call: member {m:.2f} ms, share holder {h:.2f} ms (medians of {ROUNDS})")
        cb.row("share holder's whole ping call (ms; goal <= member + 1)", f"{h:.2f}", f"{m:.2f}", f"{m / h:.2f}x")

        bdir = folder(w, w.b)
        late = []
        for _ in range(3):
            made = share(w, d, "2s")
            while True:
                text = open(os.path.join(bdir, "grants.json")).read()
                if made["grant"] not in text:
                    break
                time.sleep(0.01)
            late.append(time.time() - made["expires"])
        lateness = statistics.median(late)
        print(f"a 2 s share ended {lateness:.2f} s after its time (median of 3)")
        cb.row("share's end after its time (s; goal <= 1.5)", f"{lateness:.2f}", "1.50", f"{1.5 / max(lateness, 1e-3):.2f}x")

        adir = folder(w, w.a)
        line = json.dumps({"detail": "x" * 180, "ev": "end", "in": 1, "ms": 2, "out": 3, "peer": "p", "peer_name": "n",
                           "svc": "term", "ts": 1767340800}) + "\n"
        with open(os.path.join(adir, "audit.log"), "w") as f:
            f.write(line * ((5 << 20) // len(line)))
        ours, tail = [], []
        for _ in range(ROUNDS):
            t = time.perf_counter()
            subprocess.run([cb.VXM, "--config-dir", w.a, "remote", "log", "--json"], env=w.denv(w.a),
                           capture_output=True, timeout=60, check=True)
            ours.append((time.perf_counter() - t) * 1000)
            t = time.perf_counter()
            subprocess.run(["tail", "-n", "200", os.path.join(adir, "audit.log")], capture_output=True, check=True)
            tail.append((time.perf_counter() - t) * 1000)
        o, t = statistics.median(ours), statistics.median(tail)
        print(f"remote log of 5 MiB: {o:.2f} ms, tail -n 200 {t:.2f} ms")
        cb.row("vxm remote log, 5 MiB audit.log (ms; goal <= 3x tail)", f"{o:.2f}", f"{t:.2f}", f"{t / o:.2f}x")
    finally:
        w.close()


if __name__ == "__main__":
    main()
