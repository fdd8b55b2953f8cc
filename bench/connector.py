#!/usr/bin/env python3
"""The connector's channel and services through the devservice's relay, each against its floor
in the same run: 64 MiB of `cat` in a remote terminal against the same file on a bare pseudo
terminal read here; a job's 64 MiB against a local pipe; a key's echo against the channel's
ping round trip plus the local echo (every key timed to the read that brings its own echo, the
relay's own round trip beside them, so each hop's share is printed); "ping" echo against a raw splice of the same relay (a
member written from the wire format that sends the relay's bytes back) and against a plain
`cat` service; a "status" call against a bare relay upgrade; 16 dials at once; a hedged
opening with the first dial lost against one with none lost; ten idle
viewers' share of a core; a third device's ping round trip while the first holds 200 dials
against its quiet figure. Three devices with own folders, B's connector as its own process,
every byte on loopback. Reports only.
Usage: connector.py BIN_DIR"""
import importlib.util
import json
import os
import pty
import select
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin")
VXM, PROBE, DEVSVC = (os.path.join(BIN, n) for n in ("vxm", "rc-probe", "vxm-devservice"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
BIG = 64 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "tests", "integration", "rc_peer.py")

# A member of the group written from the wire format (the tests' peer) that answers every dial
# by sending the relay's raw bytes back: no channel, no service, so what it measures is the
# relay's own splice.
RAW_ECHO = r"""
import base64, importlib.util, json, sys, threading
where = importlib.util.spec_from_file_location("rc_peer", sys.argv[1])
p = importlib.util.module_from_spec(where)
where.loader.exec_module(p)
url, dev = sys.argv[2], p.load(sys.argv[3])
token = p.sign_in(url)
control = p.Relay(url, token, "control")
nonce = base64.b64decode(control.line()["nonce"])
sig = dev.sign.sign(b"vxm-rc-presence-v1\n" + nonce)
control.sock.sendall((json.dumps({"device": dev.id, "sig": p.b64(sig)}) + "\n").encode())
def echo(conn):
    r = p.Relay(url, token, "accept?conn=" + conn)
    if r.status != 101:
        return
    if r.buf:
        r.sock.sendall(r.buf)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    while True:
        n = r.sock.recv_into(buf)
        if not n:
            break
        r.sock.sendall(view[:n])
    r.sock.close()
while True:
    line = control.line()
    if line.get("t") == "ok":
        print("ready", flush=True)
    elif line.get("t") == "dial":
        threading.Thread(target=echo, args=(line["conn"],), daemon=True).start()
"""


def load_peer():
    where = importlib.util.spec_from_file_location("rc_peer", PEER)
    m = importlib.util.module_from_spec(where)
    where.loader.exec_module(m)
    return m


def row(workload, ours, floor, ratio):
    print(f"bench-row: {workload} | {ours} | {floor} | {ratio}", flush=True)


def quiet_env(root):
    """The environment of programs under `root`: a home of their own, no browser, no autostart."""
    home = os.path.join(root, "home")
    for sub in (".config", ".local/share", ".local/state", ".cache"):
        os.makedirs(os.path.join(home, sub), exist_ok=True)
    env = {k: os.environ[k] for k in ("PATH", "LANG", "USER", "LOGNAME") if k in os.environ}
    env.update(HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_STATE_HOME=home + "/.local/state",
               XDG_CACHE_HOME=home + "/.cache", XDG_DATA_HOME=home + "/.local/share",
               VXM_LOGIN_NO_READY="1", VXM_NO_GIT_SETUP="1", VXM_NO_BROWSER="1",
               VEXMOOR_REMOTE_NO_AUTOSTART="1", VEXMOOR_REMOTE_NO_POPUP="1")
    return env


class World:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vxm-bench-rc-")
        self.env = quiet_env(self.root)
        self.svc = subprocess.Popen([DEVSVC, "--listen", "127.0.0.1:0", "--state", self.root + "/svc"],
                                    stdout=subprocess.PIPE, env=self.env, text=True)
        first = self.svc.stdout.readline().strip()
        self.url = first[len("listening "):]
        self.env["VEXMOOR_URL"] = self.url
        self.a, self.b, self.c = self.root + "/a", self.root + "/b", self.root + "/c"
        for d in (self.a, self.b, self.c):
            self.login(d)
        self.probe(self.a, "keys", "--new")
        self.probe(self.a, "genesis", "alpha", "cli")
        self.probe(self.b, "keys", "--new")
        join = self.probe(self.b, "join", "beta", "cli")
        self.probe(self.a, "add", join.strip())
        self.probe(self.b, "enter")
        self.probe(self.c, "keys", "--new")
        join = self.probe(self.c, "join", "gamma", "cli")
        self.probe(self.a, "add", join.strip())
        self.probe(self.c, "enter")
        self.bid = json.loads(self.probe(self.b, "keys"))["id"]
        self.raw = None
        if os.path.exists(PEER):
            key = self.root + "/raw.key"
            join = subprocess.run(["python3", PEER, "new", key, "raw", "cli"], capture_output=True, text=True,
                                  env=self.env, timeout=60)
            self.probe(self.a, "add", join.stdout.strip())
            self.raw_id = json.loads(join.stdout)["subject"]
            script = self.root + "/raw_echo.py"
            with open(script, "w") as f:
                f.write(RAW_ECHO)
            self.raw = subprocess.Popen(["python3", script, PEER, self.url, key], env=self.env,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            self.raw.stdout.readline()
            self.peer = load_peer()
            self.token = self.peer.sign_in(self.url)
        self.daemon = subprocess.Popen([VXM, "--config-dir", self.b, "remote", "daemon"], env=self.denv(self.b),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.time() + 60
        while time.time() < until:
            rel = self.admin("GET", "/_dev/remote/relay")
            if rel["devices"].get(self.bid, {}).get("connected"):
                break
            time.sleep(0.1)

    def denv(self, d):
        e = dict(self.env)
        e["VXM_MACHINE_ID"] = "machine-" + os.path.basename(d)
        return e

    def admin(self, method, path, body=None):
        req = urllib.request.Request(self.url + path, method=method,
                                     data=json.dumps(body).encode() if body is not None else None)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"{}")

    def login(self, d):
        p = subprocess.Popen([VXM, "--config-dir", d, "login", "--device", "--json", "--no-remote"],
                             env=self.denv(d), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        code = json.loads(p.stdout.readline())["user_code"]
        self.admin("POST", "/_dev/device/approve", {"user_code": code})
        p.wait(60)

    def probe(self, d, *args):
        r = subprocess.run([PROBE, "--config-dir", d, *args], env=self.denv(d), capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"rc-probe {args[0]}: {r.stderr}")
        return r.stdout

    def call(self, svc, req=None, frm=None):
        """A held call from A (or `frm`): the reply line read, the process with its pipes."""
        frm = frm or self.a
        args = [PROBE, "--config-dir", frm, "call", "beta", svc] + ([json.dumps(req)] if req is not None else [])
        p = subprocess.Popen(args, env=self.denv(frm), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0)
        reply = json.loads(p.stderr.readline())
        return p, reply

    def raw_dial(self):
        return self.peer.Relay(self.url, self.token, "dial?to=%s&from=bench" % self.raw_id)

    def close(self):
        if self.raw:
            self.raw.kill()
            self.raw.wait(30)
        self.daemon.terminate()
        self.daemon.wait(30)
        self.svc.terminate()
        self.svc.wait(30)
        shutil.rmtree(self.root, ignore_errors=True)


def typed(t, payload):
    return t.encode() + struct.pack(">I", len(payload)) + payload


class FrameReader:
    """Typed frames from a pipe, read into one reused buffer: a fresh megabyte per read costs
    this machine a page fault a page, which would be the reader's figure, not the stream's."""

    def __init__(self, f):
        self.fd, self.buf, self.pos, self.chunk = f.fileno(), bytearray(), 0, bytearray(1 << 20)

    def next(self):
        while True:
            have = len(self.buf) - self.pos
            if have >= 5:
                n = struct.unpack_from(">I", self.buf, self.pos + 1)[0]
                if have >= 5 + n:
                    t, p = chr(self.buf[self.pos]), bytes(self.buf[self.pos + 5:self.pos + 5 + n])
                    self.pos += 5 + n
                    if self.pos > len(self.buf) // 2:
                        del self.buf[:self.pos]
                        self.pos = 0
                    return t, p
            k = os.readv(self.fd, [self.chunk])
            if not k:
                return None, b""
            self.buf += memoryview(self.chunk)[:k]


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def local_pty_cat(path):
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("cat", ["cat", path])
    got, start = 0, None
    while True:
        try:
            b = os.read(fd, 1 << 16)
        except OSError:
            break
        if not b:
            break
        if start is None:
            start = time.perf_counter()
        got += len(b)
    os.waitpid(pid, 0)
    os.close(fd)
    return got / (time.perf_counter() - start) / 1e6


def remote_cat(w, path, svc):
    req = {"new": True, "argv": ["cat", path], "cwd": w.root} if svc == "term" else {"cmd": "cat " + path}
    p, reply = w.call(svc, req)
    fr = FrameReader(p.stdout)
    got, start = 0, None
    while True:
        t, b = fr.next()
        if t is None or t == "x":
            break
        if start is None:
            start = time.perf_counter()
        got += len(b)
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.wait(60)
    return got / elapsed / 1e6, got


def local_pipe_cat(path):
    p = subprocess.Popen(["cat", path], stdout=subprocess.PIPE, bufsize=0)
    got, start, buf = 0, None, bytearray(1 << 20)
    while True:
        n = os.readv(p.stdout.fileno(), [buf])
        if not n:
            break
        if start is None:
            start = time.perf_counter()
        got += n
    p.wait()
    return got / (time.perf_counter() - start) / 1e6


KEYS = int(os.environ.get("KEYS", "30"))
# Between keys the processors go idle, as they do between a person's keys, and every hop's
# wake-up is paid as a person pays it.
KEY_GAP = float(os.environ.get("KEY_GAP_MS", "2")) / 1000


def p90(v):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(0.9 * (len(v) - 1))))]


def key_times(write, read_until, n=KEYS):
    """Each key's time in ms from its write to the read that brought its own echo."""
    times = []
    for i in range(n):
        k = b"%c" % (ord("a") + i % 26)
        if KEY_GAP:
            time.sleep(KEY_GAP)
        t = time.perf_counter()
        write(k)
        read_until(k)
        times.append((time.perf_counter() - t) * 1000)
    return times


def ping_times(w, n=KEYS, frm=None):
    p, _ = w.call("ping", frm=frm)
    fd = p.stdout.fileno()
    times = key_times(p.stdin.write, lambda k: os.read(fd, 1), n)
    p.stdin.close()
    p.wait(60)
    return times


def ping_rtt(w, n=KEYS, frm=None):
    return statistics.median(ping_times(w, n, frm))


def raw_times(w):
    """The relay alone: a byte to the member that sends the relay's bytes back, and back."""
    r = w.raw_dial()
    times = key_times(r.sock.sendall, lambda k: r.sock.recv(1))
    r.sock.close()
    return times


def remote_echo(w):
    p, _ = w.call("term", {"new": True, "argv": ["/bin/sh"], "cwd": w.root})
    fr = FrameReader(p.stdout)
    # No prompt, and the marker only in the output (not in the echo of the line), so nothing
    # else is on its way when the keys start.
    p.stdin.write(typed("d", b"stty -icanon; PS1=; echo re''ady\n"))
    seen = b""
    while b"ready\r\n" not in seen:
        seen += fr.next()[1]

    def read_until(k):
        got = b""
        while k not in got:
            t, b = fr.next()
            if t is None:
                raise RuntimeError("the remote terminal ended")
            got += b

    times = key_times(lambda k: p.stdin.write(typed("d", k)), read_until)
    p.stdin.close()
    p.wait(60)
    return times


def local_echo():
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", "stty -icanon; echo ready; cat >/dev/null"])
    seen = b""
    while b"ready" not in seen:
        seen += os.read(fd, 4096)

    def read_until(k):
        got = b""
        while k not in got:
            got += os.read(fd, 4096)

    times = key_times(lambda k: os.write(fd, k), read_until)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    os.close(fd)
    return times


def echo_rate(send, recv, first=0, size=16 << 20):
    """MB/s of `size` bytes sent with `send` and read back into one reused buffer with `recv`
    (which gives the count) as they come."""
    data = os.urandom(1 << 16)
    got = [first]

    def reader():
        buf = bytearray(1 << 20)
        while got[0] < size:
            n = recv(buf)
            if not n:
                return
            got[0] += n

    t = time.perf_counter()
    th = threading.Thread(target=reader)
    th.start()
    sent = 0
    while sent < size:
        send(data)
        sent += len(data)
    th.join()
    return got[0] / (time.perf_counter() - t) / 1e6


def echo_throughput(w, svc):
    """Through a service that sends the bytes back."""
    p, _ = w.call(svc)
    rate = echo_rate(p.stdin.write, lambda buf: os.readv(p.stdout.fileno(), [buf]))
    p.stdin.close()
    p.wait(60)
    return rate


def raw_throughput(w):
    r = w.raw_dial()
    rate = echo_rate(r.sock.sendall, r.sock.recv_into, len(r.buf))
    r.sock.close()
    return rate


def raw_upgrade_ms(w):
    t = time.perf_counter()
    r = w.raw_dial()
    ms = (time.perf_counter() - t) * 1000
    r.sock.close()
    return ms


def whole_run(args, env):
    t = time.perf_counter()
    p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A blocking wait, with the time limit beside it: a wait with a timeout polls in doubling
    # sleeps (0.5 ms, 1, 2, 4...), which rounded every run up to the next step.
    limit = threading.Timer(120, p.kill)
    limit.start()
    p.wait()
    ms = (time.perf_counter() - t) * 1000
    limit.cancel()
    return ms


def main():
    for exe in (VXM, PROBE, DEVSVC):
        if not os.access(exe, os.X_OK):
            print(f"no {exe} (build first)")
            return
    w = World()
    try:
        big = os.path.join(w.root, "big.txt")
        with open(big, "wb") as f:
            line = b"".join(b"%05d the quick brown fox jumps over the lazy dog\n" % i for i in range(1024))
            while f.tell() < BIG:
                f.write(line)
        services = os.path.join(w.b, "remote", "services")
        os.makedirs(services, exist_ok=True)
        with open(os.path.join(services, "cat"), "w") as f:
            f.write("#!/bin/sh\nexec cat\n")
        os.chmod(os.path.join(services, "cat"), 0o700)

        term, bare, job, pipe = [], [], [], []
        for r in range(ROUNDS):
            order = [0, 1, 2, 3] if r % 2 == 0 else [3, 2, 1, 0]
            for k in order:
                if k == 0:
                    term.append(remote_cat(w, big, "term")[0])
                elif k == 1:
                    bare.append(local_pty_cat(big))
                elif k == 2:
                    job.append(remote_cat(w, big, "job")[0])
                else:
                    pipe.append(local_pipe_cat(big))
        t, b = statistics.median(term), statistics.median(bare)
        row("remote terminal `cat` 64 MiB against a bare pty read here (goal 0.5x)", f"{t:.1f} MB/s", f"{b:.1f} MB/s",
            f"{t / b:.2f}x")
        j, p = statistics.median(job), statistics.median(pipe)
        row("job `cat` 64 MiB against a local pipe (goal 0.5x)", f"{j:.1f} MB/s", f"{p:.1f} MB/s", f"{j / p:.2f}x")

        # Every key of every round pooled; the floor's pieces measured in the same rounds, the
        # order turning, so the hops' shares below add up to the key's echo.
        rtt, echo_remote, echo_local, relay = [], [], [], []
        for r in range(ROUNDS):
            steps = [lambda: rtt.extend(ping_times(w)), lambda: echo_remote.extend(remote_echo(w)),
                     lambda: echo_local.extend(local_echo())]
            if w.raw:
                steps.append(lambda: relay.extend(raw_times(w)))
            for step in steps if r % 2 == 0 else steps[::-1]:
                step()
        m = statistics.median
        floor, floor90 = m(rtt) + m(echo_local), p90(rtt) + p90(echo_local)
        ours, ours90 = m(echo_remote), p90(echo_remote)
        print(f"key echo, medians of {len(echo_remote)} keys a side ({KEY_GAP * 1000:.0f} ms apart): the relay and "
              f"back {m(relay):.3f} ms; the channel's ends (\"ping\" less the relay) "
              f"{m(rtt) - m(relay):.3f} ms; a pty's echo {m(echo_local):.3f} ms; the remote terminal's own "
              f"(its frames, its pty and the answer's way back, the key less ping and echo) {ours - floor:+.3f} ms"
              if relay else f"key echo: ping {m(rtt):.3f} ms, a pty's echo {m(echo_local):.3f} ms, the remote "
              f"terminal's own {ours - floor:+.3f} ms", flush=True)
        row("key echo in a remote terminal against ping round trip plus local echo (goal: median within 1.5x, "
            "p90 within 2x)", f"{ours:.3f} ms, p90 {ours90:.3f}", f"{floor:.3f} ms, p90 {floor90:.3f}",
            f"{floor / ours:.2f}x, p90 {floor90 / ours90:.2f}x")

        ping, raw, plain, status, start, upgrade = [], [], [], [], [], []
        for r in range(ROUNDS):
            ping.append(echo_throughput(w, "ping"))
            # The connector's plain byte copy: a named service that is `cat`, so the bytes go
            # through the same channel and relay as "ping" and only the service differs.
            plain.append(echo_throughput(w, "x/cat"))
            if w.raw:
                raw.append(raw_throughput(w))
        pg = statistics.median(ping)
        if raw:
            rw = statistics.median(raw)
            row("\"ping\" echo 16 MiB against a raw splice of the same relay (goal 0.5x)", f"{pg:.1f} MB/s",
                f"{rw:.1f} MB/s", f"{pg / rw:.2f}x")
        pl = statistics.median(plain)
        row("\"ping\" echo 16 MiB against a plain `cat` service on the same channel", f"{pg:.1f} MB/s",
            f"{pl:.1f} MB/s", f"{pg / pl:.2f}x")

        for r in range(ROUNDS * 3):
            status.append(whole_run([PROBE, "--config-dir", w.a, "call", "beta", "status"], w.denv(w.a)))
            start.append(whole_run([PROBE, "--config-dir", w.a, "keys"], w.denv(w.a)))
            if w.raw:
                upgrade.append(raw_upgrade_ms(w))
        s, k = statistics.median(status), statistics.median(start)
        if upgrade:
            u = statistics.median(upgrade)
            row("\"status\" call (dial, handshake, reply; rc-probe's own start taken off) against a bare relay "
                "upgrade (goal 3x)", f"{max(s - k, 0.01):.2f} ms", f"{u:.2f} ms", f"{u / max(s - k, 0.01):.2f}x")
        else:
            row("\"status\" call less rc-probe's own start", f"{s - k:.1f} ms", f"start {k:.1f} ms", "-")

        t0 = time.perf_counter()
        procs = [subprocess.Popen([PROBE, "--config-dir", w.a, "call", "beta", "status"], env=w.denv(w.a),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for _ in range(16)]
        answered = sum(1 for p in procs if p.wait(120) == 0 and b'"os":"linux"' in p.stdout.read())
        row("16 \"status\" dials at once: answered, wall time", f"{answered}/16 in {(time.perf_counter() - t0) * 1000:.0f} ms",
            f"one: {s:.0f} ms", "-")

        # A hedged opening (a new try every 0.5 s while none has answered) with the relay losing
        # the first dial, against the same opening with nothing lost. The lost dial is held
        # far longer than the run, so only a later try can answer.
        w.admin("POST", "/_dev/remote/relay", {"accept_wait_ms": 15000})
        hedged = [PROBE, "--config-dir", w.a, "call", "beta", "status", "--hedged"]
        unheld, held = [], []
        for r in range(ROUNDS * 2):
            unheld.append(whole_run(hedged, w.denv(w.a)))
            w.admin("POST", "/_dev/remote/relay", {"device": w.bid, "hold": 1})
            held.append(whole_run(hedged, w.denv(w.a)))
        w.admin("POST", "/_dev/remote/relay", {"device": w.bid, "hold": 0, "accept_wait_ms": 10000})
        hu, hh = statistics.median(unheld), statistics.median(held)
        row("hedged \"status\" open with the first dial held against an unheld one (goal: within 0.7 s; the "
            "ratio column is the difference)", f"{hh:.0f} ms", f"{hu:.0f} ms", f"+{(hh - hu) / 1000:.2f} s")

        # Alpha dials 200 times and holds what it gets; gamma's pings go on beside it.
        quiet, flooded = [], []
        for r in range(ROUNDS):
            quiet.append(ping_rtt(w, frm=w.c))
            flood = [subprocess.Popen([PROBE, "--config-dir", w.a, "call", "beta", "ping"], env=w.denv(w.a),
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for _ in range(200)]
            time.sleep(2)
            flooded.append(ping_rtt(w, frm=w.c))
            for f in flood:
                f.stdin.close()
            for f in flood:
                f.wait(120)
        q, fl = statistics.median(quiet), statistics.median(flooded)
        row("gamma's ping round trip while alpha holds 200 dials against its quiet figure (goal: within 3x)",
            f"{fl:.2f} ms", f"{q:.2f} ms", f"{fl / q:.2f}x")

        p, reply = w.call("term", {"new": True, "argv": ["/bin/sh"], "cwd": w.root})
        sid = reply.get("id", "")
        viewers = [w.call("term", {"id": sid})[0] for _ in range(10)]
        time.sleep(1)
        c0, t0 = cpu_of(w.daemon.pid), time.perf_counter()
        time.sleep(5)
        share = (cpu_of(w.daemon.pid) - c0) / (time.perf_counter() - t0) * 100
        row("ten idle viewers of one terminal: the connector's share of a core (goal 1%)", f"{share:.2f}%", "1%",
            f"{1 / max(share, 0.01):.2f}x")
        for v in viewers + [p]:
            v.stdin.close()
            v.wait(60)
    finally:
        w.close()


if __name__ == "__main__":
    main()
