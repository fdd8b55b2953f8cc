#!/usr/bin/env bash
# `vxm -p` streaming a 10 MB reply made of 10240 small text events from the devservice's box,
# with and without the host tools, against the floor: bench/chat_floor.c, a small native
# client of the same conversation (upgrade, HELLO, NEW, ATTACH, replay, TURN, the events to
# turn-end, DETACH, the reply written to stdout), timed as a whole process like vxm under
# /usr/bin/time. Since headless text is held until the turn ends, the floor vxm -p is held
# against is the holding one (chat_floor --hold: the reply in 256 KiB blocks in an unnamed
# scratch file, copied out at the turn's end), to a file and to a pipe this script drains. A Python client of the same conversation (started once, so no interpreter
# start-up is timed) is shown beside them. Rounds interleave all of them; medians are
# reported: wall time, processor time (user and system, which a loaded machine changes less)
# and peak memory, then the peak memory of a 40 MB reply. Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
for p in vxm vxm-devservice chat_floor; do [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 0; }; done
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_TOKEN=bench

. "$(dirname "$0")/devservice.sh"
start_devservice

python3 - "$bin" "$url" "$work" <<'PY' || echo "chat stream benchmark failed" >&2
import json, os, socket, statistics, subprocess, sys, time, urllib.parse, urllib.request
bin_, url, work = sys.argv[1:4]
vxm, cfloor = os.path.join(bin_, "vxm"), os.path.join(bin_, "chat_floor")
size, rounds = 1024, 7
piece = ("x" * (size - 1)) + "\n"
u = urllib.parse.urlparse(url)
med = statistics.median

def queue_turns(n, events):
    steps = [{"kind": "text", "payload": piece} for _ in range(events)]
    steps.append({"kind": "turn-end", "keys": {"status": "ok"}})
    body = json.dumps({"times": n, "steps": steps}).encode()
    urllib.request.urlopen(urllib.request.Request(url + "/_dev/box/turns", body, method="POST")).read()

# Peak memory and processor time come from /usr/bin/time, for vxm and the C client alike: a
# child forked from this interpreter would count the interpreter's pages too.
timer = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
if not timer:
    print("no /usr/bin/time: chat stream benchmark skipped", file=sys.stderr)
    sys.exit(0)
def measured(args, out, pipe):
    stats = os.path.join(work, "time")
    t = time.perf_counter()
    got = None
    with open(out, "wb") as f:
        # To a pipe, this process drains it: the reader's work is not the side's.
        p = subprocess.Popen([timer, "-f", "%M", "-o", stats] + args, stdout=subprocess.PIPE if pipe else f,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        if pipe:
            parts = []
            while b := os.read(p.stdout.fileno(), 1 << 20): parts.append(b)
            got = b"".join(parts)
        # The processor time of the timer and what it waited for, to the microsecond (the
        # timer's own figures are in hundredths); the timer itself takes about a millisecond.
        _, status, ru = os.wait4(p.pid, 0)
        p.returncode = status
    took = time.perf_counter() - t
    if got is None: got = open(out, "rb").read()
    rss_kb = open(stats).read().split()[-1]
    return {"wall": took, "cpu": ru.ru_utime + ru.ru_stime, "rss": int(rss_kb) * 1024, "ok": status == 0, "got": got}

def run(kind, reply, pipe=False):
    out = os.path.join(work, "got")
    if kind in ("c", "hold"):
        r = measured([cfloor] + (["--hold"] if kind == "hold" else []) + [u.hostname, str(u.port), "bench", "go"], out,
                     pipe)
    else:
        r = measured([vxm, "-p"] + (["--host"] if kind == "host" else []) + ["go"], out, pipe)
    r["ok"] = r["ok"] and r.pop("got") == reply
    return r

# The same conversation by hand in Python, with the fewest copies Python allows.
def run_py():
    cpu0 = time.process_time()
    t = time.perf_counter()
    s = socket.create_connection((u.hostname, u.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"GET /vxm/v1/connect?proto=vxmd1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench\r\n"
              b"Connection: Upgrade\r\nUpgrade: vxm-stream/1\r\n\r\n")
    buf = bytearray()
    def fill():
        b = s.recv(1 << 20)
        if not b: raise EOFError
        buf.extend(b)
    while b"\r\n\r\n" not in buf: fill()
    del buf[:buf.index(b"\r\n\r\n") + 4]
    def frame():
        while b"\n" not in buf: fill()
        nl = buf.index(b"\n")
        head = bytes(buf[:nl]); del buf[:nl + 1]
        words = head.split()
        keys = dict(w.split(b"=", 1) for w in words[1:] if b"=" in w)
        n = int(keys.get(b"len", b"0"))
        while len(buf) < n: fill()
        payload = bytes(buf[:n]); del buf[:n]
        return words[0], keys, payload
    s.sendall(b"HELLO proto=1 client=floor\n"); frame()
    s.sendall(b"NEW name=main\n"); _, k, _ = frame()
    s.sendall(b"ATTACH id=" + k[b"id"] + b"\n"); frame()
    while frame()[1].get(b"kind") != b"replay-end": pass
    s.sendall(b"TURN len=2\ngo")
    with open(os.path.join(work, "floor"), "wb") as f:
        while True:
            verb, k, p = frame()
            kind = k.get(b"kind")
            if kind == b"text": f.write(p)
            elif kind == b"turn-end": break
    s.sendall(b"DETACH\n"); frame()
    s.close()
    return {"wall": time.perf_counter() - t, "cpu": time.process_time() - cpu0}

kinds = ["text", "host", "c", "hold"]
# The same sides again with standard output a pipe.
piped = ["text|", "host|", "hold|"]
events = 10240
reply = (piece * events).encode()
queue_turns((len(kinds) + len(piped)) * (rounds + 1) + rounds + 1, events)
def side(k): return run(k.rstrip("|"), reply, k.endswith("|"))
for k in kinds + piped: side(k)  # warm each
run_py()
got = {k: [] for k in kinds + piped + ["py"]}
for i in range(rounds):
    # Each round in another order, so no side always runs first after the Python client.
    every = kinds + piped
    order = every[i % len(every):] + every[:i % len(every)]
    for k in order: got[k].append(side(k))
    got["py"].append(run_py())
ok = all(r["ok"] for k in kinds + piped for r in got[k])
if not ok: print("warning: a reply on stdout differed from what the box sent", file=sys.stderr)
mb = len(reply) / 1e6
print("load %.1f %.1f %.1f" % os.getloadavg())
def m(k, what): return med(r[what] for r in got[k])
names = {"text": "vxm -p", "host": "vxm -p --host", "c": "C client", "hold": "C client holding the reply",
         "py": "Python client (started once)"}
names.update({k + "|": names[k] + " to a pipe" for k in ("text", "host", "hold")})
for k in kinds + piped + ["py"]:
    line = f"{names[k]}, {events} text events, {len(reply)} bytes: median {m(k, 'wall')*1e3:.0f} ms wall " \
           f"({mb/m(k, 'wall'):.0f} MB/s), {m(k, 'cpu')*1e3:.0f} ms processor"
    if k != "py": line += f", peak memory {m(k, 'rss')/1e6:.1f} MB"
    print(line)
c_cpu = m("c", "cpu")
print(f"bench-row: vxm -p 10 MB reply, processor time (C client over vxm) | {m('text', 'cpu')*1e3:.0f} ms | "
      f"{c_cpu*1e3:.0f} ms | {c_cpu/m('text', 'cpu'):.2f}x")
print(f"bench-row: vxm -p --host 10 MB reply, processor time (C client over vxm; goal 0.77x) | "
      f"{m('host', 'cpu')*1e3:.0f} ms | {c_cpu*1e3:.0f} ms | {c_cpu/m('host', 'cpu'):.2f}x")
print(f"bench-row: vxm -p --host 10 MB reply, wall | {m('host', 'wall')*1e3:.0f} ms | {m('c', 'wall')*1e3:.0f} ms | "
      f"{m('c', 'wall')/m('host', 'wall'):.2f}x")
# Against the holding floor: its processor time over ours, to a file and to a pipe.
for k, where in (("text", "a file"), ("host", "a file"), ("text|", "a pipe"), ("host|", "a pipe")):
    floor = m("hold|" if k.endswith("|") else "hold", "cpu")
    print(f"bench-row: {names[k.rstrip('|')]} 10 MB reply to {where}, processor time (holding floor over vxm; "
          f"goal 0.8x) | {m(k, 'cpu')*1e3:.0f} ms | {floor*1e3:.0f} ms | {floor/m(k, 'cpu'):.2f}x")

# Peak memory at four times the reply: flat in the reply's size is the goal (under 8 MB).
big_events = 40960
big = (piece * big_events).encode()
queue_turns(3 * len(kinds), big_events)
peaks = {k: [] for k in kinds}
for i in range(3):
    for k in kinds: peaks[k].append(run(k, big))
for k in kinds:
    if not all(r["ok"] for r in peaks[k]): print(f"warning: {names[k]}'s 40 MB reply differed", file=sys.stderr)
pk = {k: med(r["rss"] for r in peaks[k]) for k in kinds}
print(f"peak memory, 40 MB reply: vxm -p {pk['text']/1e6:.1f} MB, vxm -p --host {pk['host']/1e6:.1f} MB, "
      f"C client {pk['c']/1e6:.1f} MB")
print(f"bench-row: vxm -p --host peak memory, 10 MB / 40 MB reply (goal under 8 MB) | {m('host', 'rss')/1e6:.1f} / "
      f"{pk['host']/1e6:.1f} MB | C {pk['c']/1e6:.1f} MB | {pk['host']/m('host', 'rss'):.2f}x growth")

# `vxm -p hello` on a pipe: from the reply's last byte to the end of the process (what a script
# waits for after it has its answer).
small = [{"kind": "text", "payload": "ok\n"}, {"kind": "turn-end", "keys": {"status": "ok"}}]
def last_byte_to_exit():
    urllib.request.urlopen(urllib.request.Request(url + "/_dev/box/turns", json.dumps({"steps": small}).encode(),
                                                  method="POST")).read()
    p = subprocess.Popen([vxm, "-p", "hello"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL)
    last = None
    while True:
        b = os.read(p.stdout.fileno(), 65536)
        if not b: break
        last = time.perf_counter()
    p.wait()
    return (time.perf_counter() - (last or time.perf_counter())) * 1e3
tails = sorted(last_byte_to_exit() for _ in range(15))
print(f"vxm -p hello, last byte to exit: median {med(tails):.1f} ms, worst {tails[-1]:.1f} ms (15 runs)")
print(f"bench-row: vxm -p hello, last byte to exit (goal) | {med(tails):.1f} ms | 20 ms | -")
PY
exit 0
