#!/usr/bin/env python3
"""The connector's SSH service against the device channel it rides on, in one run: `sftp get`
of 64 MiB against 64 MiB echoed through the channel's own "ping" service, and one ssh command's
round trip against one "status" call. Two devices with their own folders, B's connector, the
devservice on loopback. Reports only.
Usage: ssh.py [BIN_DIR]"""
import os, shutil, statistics, subprocess, sys, time

import rc_pair

bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../build/bin"))
vxm, probe, devsvc = (os.path.join(bin_dir, n) for n in ("vxm", "rc-probe", "vxm-devservice"))
if not all(os.access(p, os.X_OK) for p in (vxm, probe, devsvc)) or not shutil.which("sftp"):
    print("no vxm, rc-probe, vxm-devservice or sftp (build first)")
    sys.exit(0)

pair = rc_pair.Pair(bin_dir, "vxm-ssh-bench-")
env, run, dirs, work = pair.env, pair.run, pair.dirs, pair.work
pr = pair.probe_ok

try:
    pair.up()
    known = pr("a", "known-hosts")
    ssh_opts = ["-F", "/dev/null", "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                "-o", f"ProxyCommand={probe} --config-dir {dirs['a']} call beta ssh"]
    for _ in range(300):
        if run(["ssh", *ssh_opts, "vxm-beta", "true"], "a").returncode == 0:
            break
        time.sleep(0.1)

    size = 64 << 20
    src = work + "/big.bin"
    with open(src, "wb") as f:
        f.write(os.urandom(size))
    batch = work + "/batch"
    with open(batch, "w") as f:
        f.write(f"get {src} {work}/got.bin\n")

    def timed(fn):
        t = time.perf_counter()
        fn()
        return time.perf_counter() - t

    def sftp_get():
        run(["sftp", *ssh_opts, "-b", batch, "vxm-beta"], "a", check=True)

    def ping_echo():
        with open(src, "rb") as f:
            r = subprocess.run([probe, "--config-dir", dirs["a"], "call", "beta", "ping"], env=dict(env, VXM_MACHINE_ID="m-a"),
                               stdin=f, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        if len(r.stdout) != size:
            raise SystemExit(f"the echo came back with {len(r.stdout)} bytes")

    def ssh_exec():
        run(["ssh", *ssh_opts, "vxm-beta", "true"], "a", check=True)

    def status():
        run([probe, "--config-dir", dirs["a"], "call", "beta", "status"], "a", check=True)

    transfers = {"sftp": [], "ping": []}
    for i in range(3):
        order = [("sftp", sftp_get), ("ping", ping_echo)]
        for name, fn in order if i % 2 == 0 else order[::-1]:
            transfers[name].append(timed(fn))
    trips = {"exec": [], "status": []}
    for i in range(10):
        order = [("exec", ssh_exec), ("status", status)]
        for name, fn in order if i % 2 == 0 else order[::-1]:
            trips[name].append(timed(fn))
    mb = size / 1e6
    s, p = statistics.median(transfers["sftp"]), statistics.median(transfers["ping"])
    print(f"sftp get: {mb / s:.1f} MB/s; ping echo (both directions): {mb / p:.1f} MB/s")
    print(f"bench-row: sftp get of 64 MiB against the channel's ping echo (goal 0.5x) | {mb / s:.1f} MB/s | {mb / p:.1f} MB/s | {p / s:.2f}x")
    e, st = statistics.median(trips["exec"]), statistics.median(trips["status"])
    print(f"bench-row: ssh exec round trip against one status call (goal within 3x) | {e * 1000:.0f} ms | {st * 1000:.0f} ms | {st / e:.2f}x")
finally:
    pair.close()
