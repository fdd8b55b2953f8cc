#!/usr/bin/env bash
# Direct messages and mail in `vxm tui` on a pseudo terminal against the devservice, 200x60,
# each beside its floor in the same run:
# - a 1500-message thread, Enter to drawn, against curl's GET of the same thread (goal: at most
#   2x); Page Up in it against the same in a 15-message thread (goal: at most 1.5x);
# - a key in a direct-message tab with 2000 messages against tui_floor's key (goal: at most 1.5x);
# - a message added on the service to its line on screen, against a curl long poll of the same
#   route woken by the same add (goal: at most that plus 50 ms).
# Medians over ROUNDS (5 unless set) rounds. Reports only; never fails.
set -uo pipefail
bin="${1:-$(dirname "$0")/../build/bin}"
. "$(dirname "$0")/tuienv.sh"

python3 - "$bin" "$url" "${ROUNDS:-5}" <<'PY' || echo "tui views benchmark failed" >&2
import json, os, statistics, subprocess, sys, threading, time, urllib.request
sys.path.insert(0, os.environ["BENCH_DIR"])
from tuipty import END, Grid, spawn, read_until, wait_screen, drain, ms
bin, url, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
DOWN, PGUP = b"\x1b[B", b"\x1b[5~"
AUTH = {"Authorization": "Bearer bench", "Content-Type": "application/json"}

def row(workload, ours, floor):
    print("bench-row: %s | %s | %s | %.2fx" % (workload, ms(ours), ms(floor), floor / ours))

def post(path, body):
    req = urllib.request.Request(url + path, json.dumps(body).encode(), AUTH, method="POST")
    return json.loads(urllib.request.urlopen(req).read() or b"{}")

def thread(tid, n, last):
    msgs = [{"id": "%s-%d" % (tid, i), "dir": "in", "from": {"n": "Ada", "a": "ada@x.test"}, "at": 1741079100 + i,
             "text": "message %d of the thread, a line of ordinary words\nand a second line\n" % i} for i in range(n)]
    msgs[-1]["text"] += last + "\n"
    return {"id": tid, "subject": tid, "messages": msgs}

now = time.time()
post("/_dev/tui", {"pods": [{"people": [{"id": "p1", "name": "Ada", "online": True, "active": True}]}],
                   "mail": {"on": True, "address": "me@x.test",
                            "boxes": {"inbox": [{"id": "big", "subject": "bigthread", "people": ["Ada"], "at": now},
                                                {"id": "small", "subject": "smallthread", "people": ["Ada"], "at": now}]},
                            "threads": {"big": thread("big", 1500, "ZZZZZZZZ"), "small": thread("small", 15, "WWWWWWWW")}}})

def start(label):
    pid, fd = spawn([bin + "/vxm", "tui"])
    g = Grid()
    wait_screen(fd, g, label)
    g.feed(drain(fd, 0.5))
    return pid, fd, g

def select(fd, g, label):
    """Down until the marked sidebar row shows `label`."""
    for _ in range(60):
        if any(r and r[0] == "\u258c" and label in "".join(r) for r in g.cells):
            return
        os.write(fd, DOWN)
        g.feed(read_until(fd, END))
        g.feed(drain(fd, 0.05))
    raise SystemExit("no sidebar row " + label)

def stop(pid, fd):
    os.kill(pid, 15); os.waitpid(pid, 0); os.close(fd)

def open_thread(downs, marker):
    pid, fd, g = start("smallthread")
    select(fd, g, "Inbox")
    os.write(fd, b"\r")
    g.feed(drain(fd, 0.5))
    for _ in range(downs):
        os.write(fd, DOWN); g.feed(read_until(fd, END))
    g.feed(drain(fd, 0.1))
    t = time.perf_counter()
    os.write(fd, b"\r")
    wait_screen(fd, g, marker)
    took = time.perf_counter() - t
    g.feed(drain(fd, 0.3))
    return pid, fd, took

opens, curls = [], []
for _ in range(rounds):
    t = time.perf_counter()
    subprocess.run(["curl", "-s", "-H", "Authorization: Bearer bench", url + "/api/mail/thread/big?html=0"],
                   capture_output=True)
    curls.append(time.perf_counter() - t)
    pid, fd, took = open_thread(0, "ZZZZZZZZ")
    opens.append(took)
    stop(pid, fd)
print("a 1500-message thread, Enter to drawn: median %s; curl GET %s; ratio %.2f (goal 2)"
      % (ms(statistics.median(opens)), ms(statistics.median(curls)), statistics.median(opens) / statistics.median(curls)))
row("vxm tui: open a 1500-message thread (vs curl GET)", statistics.median(opens), statistics.median(curls))

def key_times(fd, keys, n=200, floor_fd=None):
    ours, floor = [], []
    for i in range(n):
        k = keys[i % len(keys)]
        if floor_fd is not None:
            t = time.perf_counter(); os.write(floor_fd, k); read_until(floor_fd, k); floor.append(time.perf_counter() - t)
        t = time.perf_counter(); os.write(fd, k); read_until(fd, END); ours.append(time.perf_counter() - t)
        drain(fd, 0.012)
    return ours, floor

bpid, bfd, _ = open_thread(0, "ZZZZZZZZ")
spid, sfd, _ = open_thread(1, "WWWWWWWW")
# Page Up from the end, then back to the end with Page Down, so every key moves the thread.
big, _ = key_times(bfd, [PGUP, PGUP, b"\x1b[6~", b"\x1b[6~"])
small, _ = key_times(sfd, [PGUP, b"\x1b[6~"])
print("Page Up/Down in a thread: 1500 messages median %s; 15 messages %s; ratio %.2f (goal 1.5)"
      % (ms(statistics.median(big)), ms(statistics.median(small)), statistics.median(big) / statistics.median(small)))
row("vxm tui: Page Up/Down in 1500 messages (vs 15)", statistics.median(big), statistics.median(small))
stop(bpid, bfd); stop(spid, sfd)

# The direct chat, filled with 2000 messages before the tab opens.
chat = post("/api/pod/dm", {"with": "p1"})["chat"]
last = 0
for i in range(2000):
    last = post("/_dev/social/add", {"chat": chat, "name": "Ada", "kind": "user", "body": "message %d in the chat" % i,
                              "created": int(now)}).get("seq", last)
fpid, ffd = spawn([bin + "/tui_floor"])
time.sleep(0.2)
pid, fd, g = start("Ada")
select(fd, g, "Ada")
os.write(fd, b"\r")
wait_screen(fd, g, "message 1999 in the chat")
g.feed(drain(fd, 0.3))
typed, fl = key_times(fd, [b"a", b"\x7f"], floor_fd=ffd)
print("a key in a direct-message tab of 2000 messages: median %s; floor %s; ratio %.2f (goal 1.5)"
      % (ms(statistics.median(typed)), ms(statistics.median(fl)), statistics.median(typed) / statistics.median(fl)))
row("vxm tui: a key in a 2000-message direct chat (vs tui_floor)", statistics.median(typed), statistics.median(fl))
os.kill(fpid, 15)

shown, polled = [], []
for r in range(rounds):
    res = {}
    def longpoll(after=last):
        subprocess.run(["curl", "-s", "-H", "Authorization: Bearer bench",
                        "%s/api/social/chats/%s/messages?after=%d&wait=25" % (url, chat, after)], capture_output=True)
        res["end"] = time.perf_counter()
    th = threading.Thread(target=longpoll); th.start()
    time.sleep(0.3)  # both polls waiting
    marker = "ADDED%05d" % r
    t = time.perf_counter()
    last = post("/_dev/social/add", {"chat": chat, "name": "Ada", "kind": "user", "body": marker,
                                     "created": int(now)}).get("seq", last)
    wait_screen(fd, g, marker)
    shown.append(time.perf_counter() - t)
    th.join()
    polled.append(res["end"] - t)
    g.feed(drain(fd, 0.2))
print("a message added, to on screen: median %s; curl long poll woken by it %s; difference %s (goal 50 ms)"
      % (ms(statistics.median(shown)), ms(statistics.median(polled)),
         ms(statistics.median(shown) - statistics.median(polled))))
row("vxm tui: an added message on screen (vs a curl long poll)", statistics.median(shown), statistics.median(polled))
stop(pid, fd)
PY
