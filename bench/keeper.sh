#!/usr/bin/env bash
# The desk host through its shim and keeper beside the desk host in this process, same run:
# output throughput (a job tab prints 64 MiB; checked by SHA-256), the keystroke round trip
# ("h.tab.in" of one key until its echo returns; median and 99th percentile over 1000 keys),
# and a second app's start until its first answer (which waits for its shim's "k.ok").
# Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
[ -x "$bin/vxm" ] || { echo "no vxm in $bin (build first)" >&2; exit 0; }
work=$(mktemp -d)
trap 'kill -9 $(python3 -c "import json,sys;print(json.load(open(sys.argv[1]))[\"pid\"])" "$work/state/host.sock.info" 2>/dev/null) 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/fakes" "$work/state"
printf '#!/bin/sh\nexec sh "$DESK_JOB"\n' > "$work/fakes/apt-get"
printf '#!/bin/sh\nexec "$@"\n' > "$work/fakes/sudo"
chmod +x "$work/fakes/apt-get" "$work/fakes/sudo"
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_ZEZAZE_DIR="$work/state" VEXMOOR_DESK_KEEPER_IDLE=2s
export PATH="$work/fakes:$PATH" TMPDIR="$work"

python3 - "$bin/vxm" "$work" <<'PY' || echo "keeper benchmark failed" >&2
import base64, hashlib, json, os, pty, random, select, statistics, subprocess, sys, time
vxm, work = sys.argv[1:3]

# 64 MiB of terminal output: ASCII lines, SGR runs and CJK text.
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
want = hashlib.sha256(data).hexdigest()

class Host:
    def __init__(self, script, keep):
        path = os.path.join(work, "job%d.sh" % id(self))
        with open(path, "w") as f:
            f.write(script)
        env = dict(os.environ, DESK_JOB=path)
        if not keep:
            env["VEXMOOR_DESK_NO_KEEP"] = "1"
        self.p = subprocess.Popen([vxm, "desk-host"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.buf = b""

    def send(self, m):
        self.p.stdin.write((json.dumps(m) + "\n").encode())
        self.p.stdin.flush()

    def next(self):
        while b"\n" not in self.buf:
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                raise SystemExit("the desk host ended")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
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

def throughput(keep):
    # Throughput through the desk host.
    h = Host("stty raw -echo; echo go; cat '%s'; sleep 600\n" % big, keep)
    tab = h.open_job()
    got, t0 = bytearray(), None
    while len(got) < len(data) + 3:
        m = h.next()
        if m["t"] == "h.tab.out" and m["tab"] == tab:
            if t0 is None:
                t0 = time.perf_counter()
            got += base64.b64decode(m["b64"])
    t1 = time.perf_counter()
    out = bytes(got)
    start = out.find(b"go\n")
    body = out[start + 3 : start + 3 + len(data)] if start >= 0 else b""
    ok = hashlib.sha256(body).hexdigest() == want
    h.send({"t": "h.tab.close", "tab": tab})
    h.close()

    return len(data) / 1e6 / (t1 - t0), ok

def keystrokes(keep):
    # Keystroke round trip through the desk host.
    h = Host("stty raw -echo; echo go; cat\n", keep)
    tab = h.open_job()
    seen = b""
    while b"go" not in seen:
        m = h.next()
        if m["t"] == "h.tab.out":
            seen += base64.b64decode(m["b64"])
    lat = []
    for i in range(1000):
        key = bytes([97 + i % 26])
        s = time.perf_counter()
        h.send({"t": "h.tab.in", "tab": tab, "b64": base64.b64encode(key).decode()})
        echo = b""
        while key not in echo:
            m = h.next()
            if m["t"] == "h.tab.out" and m["tab"] == tab:
                echo += base64.b64decode(m["b64"])
        lat.append((time.perf_counter() - s) * 1000)
    h.send({"t": "h.tab.close", "tab": tab})
    h.close()

    return lat

q = lambda v, f: sorted(v)[int(len(v) * f)]
for keep in (False, True):
    name = "through shim and keeper" if keep else "in this process"
    mbs, ok = throughput(keep)
    lat = keystrokes(keep)
    print("deskhost %s: output %.1f MB/s (sha256 %s); keys median %.2f ms, p99 %.2f ms"
          % (name, mbs, "ok" if ok else "MISMATCH", statistics.median(lat), q(lat, 0.99)))

# A second app while a keeper runs: its start until the answer to its hello.
first = Host("sleep 600\n", True)
first.send({"t": "h.hello"})
while first.next()["t"] != "h.state":
    pass
t0 = time.perf_counter()
second = Host("sleep 600\n", True)
second.send({"t": "h.hello"})
while second.next()["t"] != "h.state":
    pass
print("deskhost second app: %.1f ms from its start to its first answer (after k.ok)" % ((time.perf_counter() - t0) * 1000))
second.close()
PY
exit 0
