"""What the desk host benchmarks share: 64 MiB of terminal output, a desk host driven on its
pipes as the desktop app drives it, a bare pseudo terminal to hold it against, and the two
measurements (output throughput checked by SHA-256, and the keystroke round trip)."""
import base64, hashlib, json, os, pty, random, subprocess, time


def make_output(work):
    """64 MiB of terminal output (ASCII lines, SGR runs and CJK text) in a file: (data, path, sha256)."""
    rnd = random.Random(7)
    cjk = "".join(chr(0x4E00 + i) for i in range(200))
    parts, size = [], 0
    while size < (64 << 20):
        k = rnd.randrange(3)
        if k == 0:
            s = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(100)) + "\r\n"
        elif k == 1:
            s = "".join("\x1b[%dm%s\x1b[0m " % (31 + rnd.randrange(7), "word") for _ in range(12)) + "\r\n"
        else:
            s = "".join(rnd.choice(cjk) for _ in range(40)) + "\r\n"
        b = s.encode()
        parts.append(b)
        size += len(b)
    data = b"".join(parts)[: 64 << 20]
    big = os.path.join(work, "big")
    with open(big, "wb") as f:
        f.write(data)
    return data, big, hashlib.sha256(data).hexdigest()


B64 = b'{"b64":"'


class Host:
    """`vxm desk-host` on pipes; its job tabs run `script`. Without `keep` it serves in its own
    process, with it through its shim and keeper."""

    def __init__(self, vxm, work, script, keep):
        # One path for every host: a keeper that an earlier host started keeps that host's
        # environment, so its tabs find the script of the host that asks now.
        path = os.path.join(work, "job.sh")
        with open(path, "w") as f:
            f.write(script)
        env = dict(os.environ, DESK_JOB=path)
        if not keep:
            env["VEXMOOR_DESK_NO_KEEP"] = "1"
        self.p = subprocess.Popen([vxm, "desk-host"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        # The bytes read and not yet taken: lines are cut from the front in place and reads
        # append at the end, so a line costs one copy however the reads split it.
        self.buf = bytearray()
        self.pos = 0

    def send(self, m):
        self.p.stdin.write((json.dumps(m) + "\n").encode())
        self.p.stdin.flush()

    def line(self):
        """The next line, without its line feed."""
        seen = self.pos
        while True:
            i = self.buf.find(b"\n", seen)
            if i >= 0:
                line = self.buf[self.pos : i]
                self.pos = i + 1
                return line
            del self.buf[: self.pos]
            self.pos = 0
            seen = len(self.buf)
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                raise SystemExit("the desk host ended")
            self.buf += chunk

    def next(self):
        """The next message. A line that starts with its "b64" member (every "h.tab.out") gives
        that member as the base64 bytes, undecoded, and only the rest goes through the JSON
        parser: base64 holds no quote or backslash, so its first quote ends it. That keeps the
        reader's share of a processor small beside the desk host's, which is what is measured."""
        line = self.line()
        if line.startswith(B64):
            end = line.index(b'"', len(B64))
            m = json.loads(b"{" + line[end + 2 :]) if line[end + 1 : end + 2] == b"," else {}
            m["b64"] = line[len(B64) : end]
            return m
        return json.loads(line)

    def open_job(self):
        self.send({"t": "h.install", "id": "git"})
        while True:
            m = self.next()
            if m["t"] == "native.confirm":
                self.send({"t": "native.confirmed", "rid": m["rid"], "ok": True})
            elif m["t"] == "h.tab" and m.get("select"):
                return m["tab"]["tab"]

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=20)


def bare(script):
    master, slave = pty.openpty()
    p = subprocess.Popen(["sh", "-c", script], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
    os.close(slave)
    return master, p


def throughput(vxm, work, data, big, want, keep):
    """The file printed by a job tab: (MB/s, whether its SHA-256 matched, the share of a
    processor the reader took). The lines' base64 is decoded and checked once the clock has
    stopped; while it runs, the reader only cuts lines and counts their bytes."""
    h = Host(vxm, work, "stty raw -echo; echo go; cat '%s'; sleep 600\n" % big, keep)
    tab = h.open_job()
    parts, n, t0, c0 = [], 0, None, None
    while n < len(data) + 3:
        m = h.next()
        if m["t"] == "h.tab.out" and m["tab"] == tab:
            if t0 is None:
                t0, c0 = time.perf_counter(), time.process_time()
            b = m["b64"]
            parts.append(b)
            n += len(b) // 4 * 3 - b.endswith(b"=") - b.endswith(b"==")
    t1, c1 = time.perf_counter(), time.process_time()
    out = b"".join(base64.b64decode(b) for b in parts)
    start = out.find(b"go\n")
    body = out[start + 3 : start + 3 + len(data)] if start >= 0 else b""
    ok = hashlib.sha256(body).hexdigest() == want
    h.send({"t": "h.tab.close", "tab": tab})
    h.close()
    return len(data) / 1e6 / (t1 - t0), ok, (c1 - c0) / (t1 - t0)


def bare_throughput(data, big):
    """The same file from a bare pty: (MB/s, the share of a processor the reader took)."""
    master, p = bare("stty raw -echo; echo go; cat '%s'" % big)
    n, b0, c0 = 0, None, None
    while n < len(data) + 3:
        r = os.read(master, 1 << 16)
        if not r:
            break
        if b0 is None:
            b0, c0 = time.perf_counter(), time.process_time()
        n += len(r)
    b1, c1 = time.perf_counter(), time.process_time()
    os.close(master)
    p.wait()
    return len(data) / 1e6 / (b1 - b0), (c1 - c0) / (b1 - b0)


def key_trip(h, tab, i, other=None):
    """"h.tab.in" of one key until its echo comes back as "h.tab.out": milliseconds. Every
    other message read on the way goes to `other` when it is given."""
    key = bytes([97 + i % 26])
    s = time.perf_counter()
    h.send({"t": "h.tab.in", "tab": tab, "b64": base64.b64encode(key).decode()})
    echo = b""
    while key not in echo:
        m = h.next()
        if m["t"] == "h.tab.out" and m["tab"] == tab:
            echo += base64.b64decode(m["b64"])
        elif other:
            other(m)
    return (time.perf_counter() - s) * 1000


def keystrokes(vxm, work, keep):
    """"h.tab.in" of one key until its echo comes back as "h.tab.out", 1000 times: milliseconds each."""
    h = Host(vxm, work, "stty raw -echo; echo go; cat\n", keep)
    tab = h.open_job()
    seen = b""
    while b"go" not in seen:
        m = h.next()
        if m["t"] == "h.tab.out":
            seen += base64.b64decode(m["b64"])
    lat = [key_trip(h, tab, i) for i in range(1000)]
    h.send({"t": "h.tab.close", "tab": tab})
    h.close()
    return lat


def bare_keystrokes():
    """The same on a bare pty's echo: milliseconds each."""
    master, p = bare("stty raw -echo; echo go; cat")
    seen = b""
    while b"go" not in seen:
        seen += os.read(master, 4096)
    lat = []
    for i in range(1000):
        key = bytes([97 + i % 26])
        s = time.perf_counter()
        os.write(master, key)
        echo = b""
        while key not in echo:
            echo += os.read(master, 4096)
        lat.append((time.perf_counter() - s) * 1000)
    os.close(master)
    p.kill()
    p.wait()
    return lat


def q(v, f):
    return sorted(v)[int(len(v) * f)]
