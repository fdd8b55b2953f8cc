#!/usr/bin/env bash
# The box console through `vxm` on a pseudo terminal, against the devservice's shell:
# keystroke round trip (a key typed into `cat` on the box until its echo is back on the
# terminal; median and 99th percentile over 1000 keys) and output throughput (`cat` of a
# 4 MiB file, as base64 text, on the box). The floor of both is a bare pty1 client on the same
# route and shell program: for keys it takes turns with vxm in every round.
# Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
for p in vxm vxm-devservice; do [ -x "$bin/$p" ] || { echo "no $p in $bin (build first)" >&2; exit 0; }; done
work=$(mktemp -d)
svc=""
trap '[ -n "$svc" ] && kill "$svc" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work" VEXMOOR_CONFIG_DIR="$work/config" VEXMOOR_TOKEN=bench VEXMOOR_CREDENTIALS=file VXM_ECHO=0
export TMPDIR="$work"
. "$(dirname "$0")/devservice.sh"
start_devservice
mkdir -p "$work/config"
printf '{"%s":{"server":"%s","refresh_token":"vxr_bench","access_token":"bench","access_expires":4102444800}}\n' \
  "$url" "$url" > "$work/config/credentials.json"
head -c $((4 << 20)) /dev/urandom | base64 -w 100 > "$work/big"

python3 - "$bin/vxm" "$url" "$work/big" <<'PY' || echo "console benchmark failed" >&2
import os, pty, select, socket, statistics, sys, time, urllib.parse
vxm, url, big = sys.argv[1:4]
size = os.path.getsize(big)

def read_until(fd, marker, timeout=60, recv=None):
    tail, end = b"", time.time() + timeout
    while marker not in tail:
        if time.time() > end: raise TimeoutError(marker)
        r, _, _ = select.select([fd], [], [], 1)
        if r: tail = tail[-64:] + (recv() if recv else os.read(fd, 65536))
    return tail

pid, fd = pty.fork()
if pid == 0:
    os.execv(vxm, [vxm])
read_until(fd, b"$ ")
os.write(fd, b"stty -icanon; cat\r")
time.sleep(0.5)
os.read(fd, 65536)

# The floor: a bare pty1 client on the same route, on a console (and shell) of its own, so the
# two take turns without taking each other's console over.
u = urllib.parse.urlparse(url)
def bare(console):
    s = socket.create_connection((u.hostname, u.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"GET /vxm/v1/connect?proto=pty1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench\r\n"
              b"Connection: Upgrade\r\nUpgrade: vxm-stream/1\r\n\r\n")
    read_until(s.fileno(), b"\r\n\r\n", recv=lambda: s.recv(65536))
    s.sendall(f"PTY1 cols=100 rows=30 term=xterm console={console} want=continue\n".encode())
    read_until(s.fileno(), b"PTY1 OK", recv=lambda: s.recv(65536))
    return s
fl = bare("floor")
read_until(fl.fileno(), b"$ ", recv=lambda: fl.recv(65536))
fl.sendall(b"stty -icanon; cat\r")
time.sleep(0.5)
fl.recv(65536)

def keys(n, i0, send, wait):
    out = []
    for i in range(i0, i0 + n):
        k = bytes([ord("a") + i % 26])
        t = time.perf_counter()
        send(k)
        wait(k)
        out.append((time.perf_counter() - t) * 1e3)
    return out
vxm_times, floor_times = [], []
for r in range(10):
    vxm_times += keys(100, r * 100, lambda k: os.write(fd, k), lambda k: read_until(fd, k))
    floor_times += keys(100, r * 100, fl.sendall, lambda k: read_until(fl.fileno(), k, recv=lambda: fl.recv(65536)))
vxm_times.sort(); floor_times.sort()
vm, vp = statistics.median(vxm_times), vxm_times[989]
fm, fp = statistics.median(floor_times), floor_times[989]
print(f"console keystroke round trip, 1000 keys: vxm median {vm:.3f} ms, p99 {vp:.3f} ms; "
      f"bare pty1 client median {fm:.3f} ms, p99 {fp:.3f} ms")
print(f"bench-row: console key round trip, median | {vm:.3f} ms | {fm:.3f} ms | {fm/vm:.2f}x")
print(f"bench-row: console key round trip, p99 | {vp:.3f} ms | {fp:.3f} ms | {fp/vp:.2f}x")
fl.sendall(b"\x03\xffD")
fl.close()

os.write(fd, b"\x03")
time.sleep(0.3)
os.read(fd, 65536)
t = time.perf_counter()
os.write(fd, f"cat {big}; echo '#EN''D#'\r".encode())
read_until(fd, b"#END#")
vt = time.perf_counter() - t
os.write(fd, b"\x1c\x1c\x1c")
os.waitpid(pid, 0)

s = bare("default")
time.sleep(0.3)
t = time.perf_counter()
s.sendall(f"cat {big}; echo '#EN''D#'\r".encode())
read_until(s.fileno(), b"#END#", recv=lambda: s.recv(1 << 20))
ft = time.perf_counter() - t
s.sendall(b"\xffD")
print(f"console output, {size} bytes through vxm: {vt*1e3:.0f} ms, {size/vt/1e6:.1f} MB/s; "
      f"bare pty1 client: {ft*1e3:.0f} ms, {size/ft/1e6:.1f} MB/s")
print(f"bench-row: console output 4 MiB | {vt*1e3:.0f} ms | {ft*1e3:.0f} ms | {ft/vt:.2f}x")
PY
exit 0
