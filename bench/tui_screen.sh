#!/usr/bin/env bash
# `vxm tui` on a pseudo terminal against the devservice, a 200x60 screen and 500 sessions:
# key to frame end (Down and Up through the sidebar, 12 ms apart; median and 99th percentile
# over 400 keys)
# against tui_floor on a terminal of its own (one write of the same bytes per key), taking
# turns in every round; start to the first frame against `vxm version`'s start to exit; a
# resize to the end of its repainted frame; and, idle for IDLE_S seconds (60 unless set), the
# bytes of each frame and the processor time beside `vxm chat` idle at its prompt over the
# same seconds. Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
. "$(dirname "$0")/tuienv.sh"

python3 - "$bin" "$url" "${IDLE_S:-60}" <<'PY' || echo "tui benchmark failed" >&2
import fcntl, json, os, select, statistics, struct, subprocess, sys, termios, time, urllib.request
sys.path.insert(0, os.environ["BENCH_DIR"])
from tuipty import END, spawn, read_until, drain, cpu, pct, ms
bin, url, idle_s = sys.argv[1], sys.argv[2], float(sys.argv[3])

now = time.time()
# Over a week old: the relative times are dates, which stay put while the benchmark runs.
chats = [{"id": "s%04d" % i, "name": "main", "title": "bench %04d" % i, "last": now - 8 * 86400 - i,
          "turns": [{"turn": 1, "user": "hi", "reply": "yo", "status": "done"}]} for i in range(500)]
urllib.request.urlopen(urllib.request.Request(url + "/_dev/box", json.dumps({"chats": chats}).encode(), method="POST"))

# Start to the first frame, against vxm version's start to exit; 7 rounds, medians.
starts, versions = [], []
for _ in range(7):
    t = time.perf_counter(); subprocess.run([bin + "/vxm", "version"], capture_output=True); versions.append(time.perf_counter() - t)
    t = time.perf_counter(); pid, fd = spawn([bin + "/vxm", "tui"]); read_until(fd, END); starts.append(time.perf_counter() - t)
    os.kill(pid, 15); os.waitpid(pid, 0); os.close(fd)

pid, fd = spawn([bin + "/vxm", "tui"])
read_until(fd, b"0050")  # cells that did not change are skipped: no blank in the marker
drain(fd, 1.0)
fpid, ffd = spawn([bin + "/tui_floor"])
time.sleep(0.2)
keys, floor = [], []
for i in range(400):
    k = b"\x1b[B" if (i // 100) % 2 == 0 else b"\x1b[A"
    t = time.perf_counter(); os.write(ffd, k); read_until(ffd, k); floor.append(time.perf_counter() - t)
    t = time.perf_counter(); os.write(fd, k); read_until(fd, END); keys.append(time.perf_counter() - t)
    # Past the shortest time between two frames, so each key is timed as a key alone.
    drain(fd, 0.012)
print("key to frame end (Down/Up, 500 sessions, 200x60): median %s p99 %s; floor median %s p99 %s; ratio %.2f / %.2f (goals 1.5 / 2)"
      % (ms(statistics.median(keys)), ms(pct(keys, .99)), ms(statistics.median(floor)), ms(pct(floor, .99)),
         statistics.median(keys) / statistics.median(floor), pct(keys, .99) / pct(floor, .99)))
print("start to first frame: median %s; vxm version start to exit %s; ratio %.2f (goal 1.5)"
      % (ms(statistics.median(starts)), ms(statistics.median(versions)), statistics.median(starts) / statistics.median(versions)))

sizes = []
for i in range(20):
    cols = 199 if i % 2 == 0 else 200
    t = time.perf_counter()
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 60, cols, 0, 0))
    buf = read_until(fd, b"\x1b[2J")
    read_until(fd, END, after=buf[buf.index(b"\x1b[2J"):])
    sizes.append(time.perf_counter() - t)
    drain(fd, 0.05)
print("resize to its repainted frame: median %s; ratio to the key median %.2f (goal 2)"
      % (ms(statistics.median(sizes)), statistics.median(sizes) / statistics.median(keys)))

cpid, cfd = spawn([bin + "/vxm", "chat"])
read_until(cfd, b"> ")
drain(fd, 0.5); drain(cfd, 0.5)
c0, t0 = cpu(pid), cpu(cpid)
out, end = b"", time.time() + idle_s
while time.time() < end:
    r, _, _ = select.select([fd, cfd], [], [], 0.5)
    if fd in r: out += os.read(fd, 1 << 16)
    if cfd in r: os.read(cfd, 1 << 16)
tui_cpu, chat_cpu = cpu(pid) - c0, cpu(cpid) - t0
frames = [len(f) + len(END) for f in out.split(END) if f]
print("idle %d s: %d frames, sizes %s; processor time vxm tui %.3f s, vxm chat %.3f s (goal at most 2x)"
      % (idle_s, len(frames), sorted(set(frames)), tui_cpu, chat_cpu))
for p in (pid, fpid, cpid): os.kill(p, 15)
PY
