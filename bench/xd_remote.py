#!/usr/bin/env python3
"""Agent sessions of another device through the devservice's relay, each against its floor in
the same run: a remote "xd-events" read of a desktop tab's 4000 kept events against the same
read on the desk host's own "xd.sock" (goal: at least half its events per second); an
"xd-input" send into a desktop tab of B against a "ping" call through the same relay plus the
same send on the desk host's own "xd.sock", which pays the same landing wait before its Enter
(60 ms, then three equal reads 80 ms apart or 150 ms of a quiet terminal) (goal: within 1.3x);
"xd-input" send and keys into a session of B's connector against a "ping" call. Two devices with own folders, B's connector and desk host as their own
processes, the tests' fake agent as Claude Code, every byte on loopback. Reports only.
Usage: xd_remote.py BIN_DIR"""
import importlib.util
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
where = importlib.util.spec_from_file_location("connector_bench", os.path.join(HERE, "connector.py"))
rc = importlib.util.module_from_spec(where)
where.loader.exec_module(rc)
ROUNDS = int(os.environ.get("ROUNDS", "5"))
FAKE = os.path.join(HERE, "..", "tests", "harness", "fake_agent.py")
SID = "5b1f0c2e-0000-4000-8000-0000000be0c4"
TURNS = 2500


def transcript(home, cwd):
    """A conversation of TURNS turns where the fake Claude Code keeps it, so the tab that
    resumes it holds more events than it keeps."""
    key = "".join(c if c.isalnum() else "-" for c in cwd)
    folder = os.path.join(home, ".claude", "projects", key)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, SID + ".jsonl"), "w") as f:
        for i in range(TURNS):
            ts = "2026-12-16T10:%02d:%02d.000Z" % (i // 60 % 60, i % 60)
            f.write(json.dumps({"type": "user", "cwd": cwd, "timestamp": ts,
                                "message": {"role": "user", "content": "question %d about the build" % i}}) + "\n")
            f.write(json.dumps({"type": "assistant", "timestamp": ts,
                                "message": {"model": "fake-1", "stop_reason": "end_turn",
                                            "content": [{"type": "text", "text": "answer %d: it builds" % i}]}}) + "\n")


def events_local(sock):
    """Events and seconds from the reply line to the end of a read on the socket."""
    c = socket.socket(socket.AF_UNIX)
    c.connect(sock)
    c.sendall(b'{"op":"events","id":"t1","tail":4000}\n')
    buf = b""
    while b"\n" not in buf:
        buf += c.recv(1 << 16)
    t0 = time.perf_counter()
    buf = buf[buf.index(b"\n") + 1:]
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        buf += b
    s = time.perf_counter() - t0
    c.close()
    return buf.count(b"\n"), s


def events_remote(w):
    """The same through the relay: from the reply line rc-probe prints to the stream's end."""
    p, reply = w.call("xd-events", {"id": "t1", "tail": 4000})
    t0 = time.perf_counter()
    if not reply.get("ok"):
        raise RuntimeError("xd-events: %s" % reply)
    # The input stays open: its end would end the stream.
    buf = b""
    while True:
        b = os.read(p.stdout.fileno(), 1 << 16)
        if not b:
            break
        buf += b
    s = time.perf_counter() - t0
    p.stdin.close()
    p.wait(60)
    return buf.count(b"\n"), s


def whole_call(w, svc, req, data):
    t = time.perf_counter()
    r = subprocess.run([rc.PROBE, "--config-dir", w.a, "call", "beta", svc, json.dumps(req)], input=data,
                       env=w.denv(w.a), capture_output=True, timeout=120)
    ms = (time.perf_counter() - t) * 1000
    if not r.stderr.startswith(b'{"ok":true'):
        raise RuntimeError("%s: %s" % (svc, r.stderr))
    return ms


def send_local(sock, text):
    """The same send on "xd.sock": its answer line, in ms."""
    t = time.perf_counter()
    c = socket.socket(socket.AF_UNIX)
    c.connect(sock)
    c.sendall((json.dumps({"op": "input", "id": "t1", "cmd": "send", "text": text}) + "\n").encode())
    buf = b""
    while b"\n" not in buf:
        b = c.recv(1 << 16)
        if not b:
            break
        buf += b
    ms = (time.perf_counter() - t) * 1000
    c.close()
    if not buf.startswith(b'{"ok":true'):
        raise RuntimeError("xd.sock input: %r" % buf)
    return ms


def main():
    w = rc.World()
    desk = None
    try:
        fakes, logs, work = w.root + "/fakes", w.root + "/agentlog", w.root + "/work"
        for d in (fakes, logs, work):
            os.makedirs(d, exist_ok=True)
        shutil.copy(FAKE, fakes + "/claude")
        os.chmod(fakes + "/claude", 0o755)
        home = w.env["HOME"]
        with open(home + "/.claude.json", "w") as f:
            f.write('{"oauthAccount":{"emailAddress":"me@example.com"}}')
        transcript(home, work)
        extra = {"VEXMOOR_XD": "1", "VEXMOOR_XD_DIR": w.root + "/bxd", "VEXMOOR_XD_PUSH": "0", "VEXMOOR_NO_WSL": "1",
                 "VEXMOOR_DESK_NO_KEEP": "1", "VEXMOOR_RESUME": "0", "VEXMOOR_ZEZAZE_DIR": w.root + "/bzeza",
                 "FAKE_AGENT_LOG": logs, "PATH": fakes + ":" + w.env["PATH"]}
        # B's connector again, now with agent sessions on and the fake on its path.
        w.daemon.terminate()
        w.daemon.wait(30)
        benv = dict(w.denv(w.b), **extra)
        w.daemon = subprocess.Popen([rc.VXM, "--config-dir", w.b, "remote", "daemon"], env=benv,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        desk = subprocess.Popen([rc.VXM, "--config-dir", w.b, "desk-host"], env=benv, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sock = w.root + "/bxd/xd.sock"
        until = time.time() + 60
        while time.time() < until:
            rel = w.admin("GET", "/_dev/remote/relay")
            if rel["devices"].get(w.bid, {}).get("connected") and os.path.exists(sock):
                break
            time.sleep(0.1)
        started = subprocess.run([rc.VXM, "--config-dir", w.a, "xd", "start", "beta", "claude", "--cwd", work,
                                  "--resume", SID, "--json"], env=w.denv(w.a), capture_output=True, text=True,
                                 timeout=120)
        if json.loads(started.stdout or "{}").get("id") != "t1":
            raise RuntimeError("xd start: %s %s" % (started.stdout, started.stderr))

        local, remote, nl, nr = [], [], 0, 0
        for i in range(ROUNDS):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                n, s = events_local(sock) if side == 0 else events_remote(w)
                (local if side == 0 else remote).append(n / max(s, 1e-6))
                if side == 0:
                    nl = n
                else:
                    nr = n
        lo, re_ = statistics.median(local), statistics.median(remote)
        print(f"events per read: local {nl}, remote {nr}")
        rc.row("\"xd-events\" of a desktop tab's 4000 events through the relay against the same read on "
               "\"xd.sock\" (goal at least 0.5x)", f"{re_:.0f} events/s", f"{lo:.0f} events/s", f"{re_ / lo:.2f}x")

        # A send into the desktop tab through the relay, against a "ping" call plus the same send
        # on the desk host's socket: both wait for the text to land before the Enter.
        whole_call(w, "xd-input", {"id": "t1", "cmd": "send", "meta": {"text": "warm up"}}, b"")
        tab = {"relay": [], "sock": [], "ping": []}
        for i in range(ROUNDS * 3):
            order = ("relay", "sock", "ping") if i % 2 == 0 else ("ping", "sock", "relay")
            for what in order:
                if what == "ping":
                    tab[what].append(whole_call(w, "ping", {}, b"k"))
                elif what == "sock":
                    tab[what].append(send_local(sock, "local %d" % i))
                else:
                    tab[what].append(whole_call(w, "xd-input", {"id": "t1", "cmd": "send",
                                                                "meta": {"text": "far %d" % i}}, b""))
        ts, tl, tp = (statistics.median(tab[x]) for x in ("relay", "sock", "ping"))
        rc.row("\"xd-input\" send into a desktop tab of B, whole call, against a \"ping\" call plus the same send on "
               "\"xd.sock\" (goal within 1.3x)", f"{ts:.1f} ms", f"{tp:.1f} + {tl:.1f} = {tp + tl:.1f} ms",
               f"{ts / (tp + tl):.2f} times as long")

        # Input into a session of the connector's own: the desktop app goes first.
        desk.stdin.close()
        desk.wait(30)
        desk = None
        p1 = subprocess.run([rc.VXM, "--config-dir", w.a, "xd", "start", "beta", "claude", "--cwd", work, "--json"],
                            env=w.denv(w.a), capture_output=True, text=True, timeout=120)
        pid = json.loads(p1.stdout or "{}").get("id", "")
        if not pid.startswith("p"):
            raise RuntimeError("xd start: %s %s" % (p1.stdout, p1.stderr))
        # The first send waits for the program to come up; it is not measured.
        whole_call(w, "xd-input", {"id": pid, "cmd": "send", "meta": {"text": "warm up"}}, b"")
        # "keys" types and answers; "send" also waits for the text to land before its Enter.
        times = {"send": [], "keys": [], "ping": []}
        for i in range(ROUNDS * 3):
            order = ("send", "keys", "ping") if i % 2 == 0 else ("ping", "keys", "send")
            for what in order:
                if what == "ping":
                    times[what].append(whole_call(w, "ping", {}, b"k"))
                else:
                    req = {"id": pid, "cmd": what, "meta": {"text": "turn %d" % i if what == "send" else "k"}}
                    times[what].append(whole_call(w, "xd-input", req, b""))
        s, k, p = (statistics.median(times[x]) for x in ("send", "keys", "ping"))
        rc.row("\"xd-input\" send into a session of B's connector, whole call, against a \"ping\" call through "
               "the same relay (it waits for the text to land: the goal is the desktop tab's row)", f"{s:.1f} ms", f"{p:.1f} ms", f"{p / s:.2f}x")
        rc.row("\"xd-input\" keys, the same way (goal within 2x)", f"{k:.1f} ms", f"{p:.1f} ms", f"{p / k:.2f}x")
    finally:
        if desk:
            desk.stdin.close()
            desk.wait(30)
        w.close()


if __name__ == "__main__":
    main()
