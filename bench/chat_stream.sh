#!/usr/bin/env bash
# `vxm -p` streaming a 10 MB reply made of 10240 small text events from the devservice's box,
# against the floor: a minimal vxmd1 client (one process, started once, so no interpreter
# start-up is timed) that reads the same turn from the same devservice over the same
# conversation (upgrade, HELLO, NEW, ATTACH, TURN, the events to turn-end, the reply written
# to a file). Rounds alternate vxm and the floor; medians are reported, with vxm's peak
# memory against the reply's size. Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
for p in vxm vxm-devservice; do [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 0; }; done
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_TOKEN=bench

. "$(dirname "$0")/devservice.sh"
start_devservice

python3 - "$bin/vxm" "$url" "$work" <<'PY' || echo "chat stream benchmark failed" >&2
import json, os, socket, statistics, subprocess, sys, time, urllib.parse, urllib.request
vxm, url, work = sys.argv[1:4]
events, size, rounds = 10240, 1024, 7
piece = ("x" * (size - 1)) + "\n"
reply = (piece * events).encode()

def queue_turns(n):
    steps = [{"kind": "text", "payload": piece} for _ in range(events)]
    steps.append({"kind": "turn-end", "keys": {"status": "ok"}})
    body = json.dumps({"times": n, "steps": steps}).encode()
    urllib.request.urlopen(urllib.request.Request(url + "/_dev/box/turns", body, method="POST")).read()

# vxm's own peak memory and page faults come from /usr/bin/time: a child forked from this
# interpreter would count the interpreter's pages too.
timer = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None
floor_cpu, vxm_cpu = [], []
def measured(args, out):
    stats = os.path.join(work, "time")
    cmd = ([timer, "-f", "%U %S %M %R", "-o", stats] if timer else []) + args
    t = time.perf_counter()
    with open(out, "wb") as f:
        status = subprocess.call(cmd, stdout=f, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    took = time.perf_counter() - t
    rss, faults = 0, 0
    if timer:
        user, sys_, rss_kb, faults = open(stats).read().split()[-4:]
        rss = int(rss_kb) * 1024
        vxm_cpu.append(float(user) + float(sys_))
    return took, rss, int(faults), status

def run_vxm():
    out = os.path.join(work, "got")
    took, rss, faults, status = measured([vxm, "-p", "go"], out)
    same = open(out, "rb").read() == reply
    return took, rss, faults, same, status

# The floor: the same conversation, by hand, with the fewest copies Python allows.
u = urllib.parse.urlparse(url)
def run_floor():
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
    floor_cpu.append(time.process_time() - cpu0)
    return time.perf_counter() - t

queue_turns(2 * rounds + 1)
run_vxm(); run_floor()  # warm both
vt, ft, mem, faults, ok = [], [], [], [], True
for _ in range(rounds):
    took, rss, flt, same, status = run_vxm()
    vt.append(took); mem.append(rss); faults.append(flt); ok = ok and same and status == 0
    ft.append(run_floor())
# Memory of vxm on a one-event turn: what the process costs whatever the reply.
small = [{"kind": "text", "payload": "ok\n"}, {"kind": "turn-end", "keys": {"status": "ok"}}]
urllib.request.urlopen(urllib.request.Request(url + "/_dev/box/turns", json.dumps({"steps": small}).encode(),
                                              method="POST")).read()
_, base_rss, _, _ = measured([vxm, "-p", "go"], os.devnull)
# `vxm -p hello` on a pipe: from the reply's last byte to the end of the process (what a script
# waits for after it has its answer).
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
if not ok: print("warning: vxm's reply on stdout differed from what the box sent", file=sys.stderr)
v, f = statistics.median(vt), statistics.median(ft)
mb = len(reply) / 1e6
rss = statistics.median(mem)
print(f"vxm -p, {events} text events, {len(reply)} bytes: median {v*1e3:.0f} ms ({mb/v:.0f} MB/s), "
      f"peak memory {rss/1e6:.1f} MB ({(rss-base_rss)/1e6:.1f} MB above a one-event turn, "
      f"{(rss-base_rss)/len(reply):.2f}x the reply), {statistics.median(faults):.0f} page faults")
print(f"floor (a minimal vxmd1 client, started once, same turn and service): median {f*1e3:.0f} ms ({mb/f:.0f} MB/s)")
if vxm_cpu:
    # Processor time (user and system) does not wait for the service, so a loaded machine
    # changes it less than the wall times above.
    print(f"processor time per run: vxm median {statistics.median(vxm_cpu[1:1 + rounds])*1e3:.0f} ms, "
          f"floor {statistics.median(floor_cpu[1:])*1e3:.0f} ms")
print(f"bench-row: vxm -p 10 MB reply | {v*1e3:.0f} ms | {f*1e3:.0f} ms | {f/v:.2f}x")
print(f"vxm -p hello, last byte to exit: median {statistics.median(tails):.1f} ms, worst {tails[-1]:.1f} ms (15 runs)")
print(f"bench-row: vxm -p hello, last byte to exit (goal) | {statistics.median(tails):.1f} ms | 20 ms | -")
print(f"bench-row: vxm -p memory above a one-event turn | {(rss-base_rss)/1e6:.1f} MB | reply {mb:.1f} MB | "
      f"{(rss-base_rss)/len(reply):.2f}x")
PY
exit 0
