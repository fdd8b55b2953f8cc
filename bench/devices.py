#!/usr/bin/env python3
"""Reaching another device, each held against its floor in one run: `vxm remote run` of 100 MiB
of output against `vxm ssh` of the same command; the memory the devices tool adds for a job
that prints 50 MB against one that prints two bytes (a box chat on the devservice's scripted
box); p50 of `vxm remote ping --n 200` against one HTTP round trip to the devservice. Two devices
with their own folders, B's connector, the devservice on loopback. Reports only.
Usage: devices.py [BIN_DIR]"""
import http.client, json, os, shutil, statistics, subprocess, sys, time

import rc_pair

bin_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../build/bin"))
vxm, probe, devsvc = (os.path.join(bin_dir, n) for n in ("vxm", "rc-probe", "vxm-devservice"))
if not all(os.access(p, os.X_OK) for p in (vxm, probe, devsvc)) or not shutil.which("ssh"):
    print("no vxm, rc-probe, vxm-devservice or ssh (build first)")
    sys.exit(0)

pair = rc_pair.Pair(bin_dir, "vxm-devices-bench-")
env, run, post, dirs, work = pair.env, pair.run, pair.post, pair.dirs, pair.work


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


try:
    pair.up()
    url = pair.url
    run([vxm, "--config-dir", dirs["b"], "remote", "agents", "on"], "b", check=True)
    av = lambda *a: [vxm, "--config-dir", dirs["a"], *a]
    for _ in range(300):
        if run(av("remote", "run", "beta", "--", "true"), "a").returncode == 0:
            break
        time.sleep(0.1)

    # 100 MiB of output: the channel's own job against the system ssh through the same channel.
    big = "head -c 104857600 /dev/zero"

    def sink(args):
        with open(os.devnull, "wb") as null:
            subprocess.run(args, env=dict(env, VXM_MACHINE_ID="m-a"), stdout=null, stderr=subprocess.DEVNULL, check=True)

    rates = {"run": [], "ssh": []}
    for i in range(3):
        order = [("run", lambda: sink(av("remote", "run", "beta", "--", big))), ("ssh", lambda: sink(av("ssh", "beta", big)))]
        for name, fn in order if i % 2 == 0 else order[::-1]:
            rates[name].append(timed(fn))
    mb = 104857600 / 1e6
    r, s = statistics.median(rates["run"]), statistics.median(rates["ssh"])
    print(f"remote run: {mb / r:.1f} MB/s; vxm ssh: {mb / s:.1f} MB/s")
    print(f"bench-row: remote run of 100 MiB of output against vxm ssh of the same (goal at least 1x) | {mb / r:.1f} MB/s | {mb / s:.1f} MB/s | {s / r:.2f}x")

    # The devices tool's memory: the chat's peak size for a 50 MB job less that for a tiny one.
    def chat_peak(command):
        call = {"tool": "devices", "op": "run", "device": "beta", "command": command}
        steps = [{"kind": "text", "payload": "On it.\n[TOOLCALL]\n" + json.dumps(call) + "\n[/TOOLCALL]\n"},
                 {"kind": "turn-end", "keys": {"status": "ok"}}]
        post("/_dev/box/turns", {"steps": steps})
        p = subprocess.Popen(av("-p", "--host", "--devices-yes", "--cwd", work, "go"), env=dict(env, VXM_MACHINE_ID="m-a"),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        return usage.ru_maxrss  # KiB

    peaks = {"big": [], "tiny": []}
    for i in range(3):
        order = [("big", lambda: chat_peak("head -c 50000000 /dev/zero | tr '\\0' x")), ("tiny", lambda: chat_peak("echo x"))]
        for name, fn in order if i % 2 == 0 else order[::-1]:
            peaks[name].append(fn())
    bg, tn = statistics.median(peaks["big"]), statistics.median(peaks["tiny"])
    print(f"devices tool peak: {bg / 1024:.1f} MiB for a 50 MB job, {tn / 1024:.1f} MiB for two bytes")
    print(f"bench-row: devices tool peak memory more for a 50 MB job than for two bytes (goal under 2 MiB) | {bg / 1024:.1f} MiB | {tn / 1024:.1f} MiB | {(bg - tn) / 1024:.2f} MiB more")

    # Latency: ping's p50 through the relay against one plain HTTP request to the service.
    p50s = []
    for _ in range(3):
        out = run(av("remote", "ping", "beta", "--n", "200"), "a", text=True, check=True).stdout
        p50s.append(json.loads(out)["rtt_p50_ms"])
    host, port = url.split("//", 1)[1].split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=10)
    trips = []
    for _ in range(200):
        t = time.perf_counter()
        conn.request("GET", "/api/service")
        conn.getresponse().read()
        trips.append((time.perf_counter() - t) * 1000)
    conn.close()
    ping, rt = statistics.median(p50s), statistics.median(trips)
    print(f"ping p50 {ping:.3f} ms; devservice HTTP round trip p50 {rt:.3f} ms")
    print(f"bench-row: remote ping p50 through the relay against an HTTP round trip (goal at most 2 ms above) | {ping:.3f} ms | {rt:.3f} ms | {ping - rt:+.3f} ms")
    # The activity log reads only the tail of a 5 MiB audit.log, held against tail(1).
    import hashlib
    audit = os.path.join(dirs["b"], "remote", hashlib.sha256(url.encode()).hexdigest()[:8], "audit.log")
    line = json.dumps({"ts": 1700000000, "ev": "end", "peer": "p", "peer_name": "alpha", "svc": "job",
                       "detail": "d" * 60, "in": 10, "out": 20, "ms": 3}) + "\n"
    with open(audit, "w") as f:
        f.write(line * ((5 << 20) // len(line) + 1))
    logs = {"vxm": [], "tail": []}
    for i in range(5):
        order = [("vxm", lambda: run([vxm, "--config-dir", dirs["b"], "remote", "log"], "b", check=True)),
                 ("tail", lambda: run(["tail", "-n", "200", audit], check=True))]
        for name, fn in order if i % 2 == 0 else order[::-1]:
            logs[name].append(timed(fn))
    lv, lt = statistics.median(logs["vxm"]), statistics.median(logs["tail"])
    print(f"remote log of a 5 MiB audit.log: {lv * 1000:.1f} ms; tail -n 200: {lt * 1000:.1f} ms")
    print(f"bench-row: remote log of a 5 MiB audit.log against tail -n 200 (goal at most 3x) | {lv * 1000:.1f} ms | {lt * 1000:.1f} ms | {lv / lt:.2f}x")
finally:
    pair.close()
