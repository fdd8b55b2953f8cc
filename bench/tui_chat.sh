#!/usr/bin/env bash
# Chats in `vxm tui` on a pseudo terminal against the devservice's scripted box, 200x60, each
# beside its floor in the same run:
# - opening a 2000-turn chat, Enter to its last line drawn, against `vxm chat show ID --json` of
#   the same chat (goal: at most 1.5x);
# - Page Up and Down in it, key to frame end, against the same in a 20-turn chat (goal: at most
#   1.5x) and against tui_floor's key (goal: at most 2x);
# - a key in an input of 5000 characters against tui_floor's key (goal: at most 2x);
# - a 400 KB reply in 20 000 text events: the processor time against `vxm -p`'s on the same turn
#   (goal: at most 3x), Enter to the last piece on screen against `vxm -p`'s start to printing it
#   (goal: at most 1.2x), and the frames a second (goal: at most 125).
# Medians over ROUNDS (5 unless set) rounds; keys 200 a workload. Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
. "$(dirname "$0")/tuienv.sh"

python3 - "$bin" "$url" "${ROUNDS:-5}" <<'PY' || echo "tui chat benchmark failed" >&2
import json, os, statistics, subprocess, sys, time, urllib.request
sys.path.insert(0, os.environ["BENCH_DIR"])
from tuipty import END, Grid, spawn, read_until, wait_screen, drain, cpu, pct, ms
bin, url, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
DOWN, PGUP, PGDN = b"\x1b[B", b"\x1b[5~", b"\x1b[6~"

def row(workload, ours, floor):
    print("bench-row: %s | %s | %s | %.2fx" % (workload, ms(ours), ms(floor), floor / ours))

def post(path, body):
    urllib.request.urlopen(urllib.request.Request(url + path, json.dumps(body).encode(), method="POST"))

def turns(n, last):
    out = [{"turn": i + 1, "user": "question %d" % (i + 1), "status": "ok",
            "reply": "## Answer %d\n- a point\n- another with `code`\nsome **strong** prose\n" % (i + 1)}
           for i in range(n)]
    out[-1]["reply"] += last + "\n"
    return out

now = time.time()
post("/_dev/box", {"chats": [
    {"id": "big", "name": "main", "title": "bigchat", "last": now - 100, "turns": turns(2000, "ZZZZZZZZ")},
    {"id": "small", "name": "main", "title": "smallchat", "last": now - 200, "turns": turns(20, "WWWWWWWW")}]})

def open_chat(downs, marker):
    """A new vxm tui, the chat `downs` rows below New chat opened; the seconds from Enter to its last line."""
    pid, fd = spawn([bin + "/vxm", "tui"])
    g = Grid()
    wait_screen(fd, g, "smallchat")
    g.feed(drain(fd, 0.5))
    for _ in range(downs):
        os.write(fd, DOWN)
        g.feed(read_until(fd, END))
    g.feed(drain(fd, 0.1))
    t = time.perf_counter()
    os.write(fd, b"\r")
    buf = wait_screen(fd, g, marker)
    took = time.perf_counter() - t
    drain(fd, 0.3)
    return pid, fd, took

fpid, ffd = spawn([bin + "/tui_floor"])
time.sleep(0.2)

def key_times(fd, keys, n=200):
    """Key to frame end, and the floor's answer to the same key, taking turns."""
    ours, floor = [], []
    for i in range(n):
        k = keys[i % len(keys)]
        t = time.perf_counter(); os.write(ffd, k); read_until(ffd, k); floor.append(time.perf_counter() - t)
        t = time.perf_counter(); os.write(fd, k); read_until(fd, END); ours.append(time.perf_counter() - t)
        drain(fd, 0.012)  # past the shortest time between two frames
    return ours, floor

opens, shows = [], []
for _ in range(rounds):
    t = time.perf_counter(); subprocess.run([bin + "/vxm", "chat", "show", "big", "--json"], capture_output=True)
    shows.append(time.perf_counter() - t)
    pid, fd, took = open_chat(1, "ZZZZZZZZ")
    opens.append(took)
    os.kill(pid, 15); os.waitpid(pid, 0); os.close(fd)
print("open a 2000-turn chat, Enter to its last line: median %s; vxm chat show --json %s; ratio %.2f (goal 1.5)"
      % (ms(statistics.median(opens)), ms(statistics.median(shows)), statistics.median(opens) / statistics.median(shows)))
row("vxm tui: open a 2000-turn chat (vs vxm chat show --json)", statistics.median(opens), statistics.median(shows))

pages = [PGUP, PGUP, PGDN, PGDN]
bpid, bfd, _ = open_chat(1, "ZZZZZZZZ")
spid, sfd, _ = open_chat(2, "WWWWWWWW")
big, fl = key_times(bfd, pages)
small, _ = key_times(sfd, pages)
print("Page Up/Down, key to frame end: 2000 turns median %s p99 %s; 20 turns %s; floor %s; ratios %.2f (goal 1.5), %.2f (goal 2)"
      % (ms(statistics.median(big)), ms(pct(big, .99)), ms(statistics.median(small)), ms(statistics.median(fl)),
         statistics.median(big) / statistics.median(small), statistics.median(big) / statistics.median(fl)))
row("vxm tui: Page Up/Down in 2000 turns (vs 20 turns)", statistics.median(big), statistics.median(small))

os.write(bfd, b"\x1b[200~" + b"x" * 5000 + b"\x1b[201~")
read_until(bfd, END)
drain(bfd, 0.3)
typed, fl = key_times(bfd, [b"a", b"\x7f"])
print("a key in an input of 5000 characters: median %s p99 %s; floor %s; ratio %.2f (goal 2)"
      % (ms(statistics.median(typed)), ms(pct(typed, .99)), ms(statistics.median(fl)),
         statistics.median(typed) / statistics.median(fl)))
row("vxm tui: a key in 5000 characters of input (vs tui_floor)", statistics.median(typed), statistics.median(fl))
for p, f in ((bpid, bfd), (spid, sfd)):
    os.kill(p, 15); os.waitpid(p, 0); os.close(f)

# 20 000 pieces of 20 bytes, a line break every fourth, and a last piece no other matches.
# The markers are letters no other text has, so no cell of them is skipped as unchanged.
steps = [{"kind": "text", "payload": ("piece %05d of text" % i) + ("\n" if i % 4 == 3 else " ")} for i in range(20000)]
steps.append({"kind": "text", "payload": "QQQQQQQQ\n"})
steps.append({"kind": "turn-end", "keys": {"status": "ok"}})
tui_cpu, p_cpu, tui_t, p_t, rates = [], [], [], [], []
for _ in range(rounds):
    post("/_dev/box/turns", {"steps": steps})
    t = time.perf_counter()
    proc = subprocess.Popen([bin + "/vxm", "-p", "hello"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    seen = b""
    while b"QQQQQQQQ" not in seen:
        piece = proc.stdout.read1(1 << 16)
        if not piece: break
        seen += piece
    p_t.append(time.perf_counter() - t)
    proc.stdout.read()
    _, _, ru = os.wait4(proc.pid, 0)
    p_cpu.append(ru.ru_utime + ru.ru_stime)

    pid, fd = spawn([bin + "/vxm", "tui"])
    g = Grid()
    wait_screen(fd, g, "smallchat")
    os.write(fd, b"\r")  # New chat is selected at start
    g.feed(drain(fd, 1.0))
    os.write(fd, b"hello")
    g.feed(drain(fd, 0.2))
    post("/_dev/box/turns", {"steps": steps})
    c0 = cpu(pid)
    t = time.perf_counter()
    os.write(fd, b"\r")
    buf = wait_screen(fd, g, "QQQQQQQQ", timeout=120)
    took = time.perf_counter() - t
    tui_t.append(took)
    tui_cpu.append(cpu(pid) - c0)
    rates.append(buf.count(END) / took)
    os.kill(pid, 15); os.waitpid(pid, 0); os.close(fd)
print("a 400 KB reply in 20 000 events: processor time vxm tui %.3f s, vxm -p %.3f s, ratio %.2f (goal 3); "
      "last piece on screen %s, vxm -p printed it %s, ratio %.2f (goal 1.2); %.0f frames a second (goal 125)"
      % (statistics.median(tui_cpu), statistics.median(p_cpu), statistics.median(tui_cpu) / statistics.median(p_cpu),
         ms(statistics.median(tui_t)), ms(statistics.median(p_t)), statistics.median(tui_t) / statistics.median(p_t),
         max(rates)))
row("vxm tui: a 400 KB reply to its last piece (vs vxm -p)", statistics.median(tui_t), statistics.median(p_t))
os.kill(fpid, 15)
PY
