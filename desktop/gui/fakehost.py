#!/usr/bin/env python3
# A desk host for the app's GUI tests, started by the app as its helper (VEXMOOR_VXM_CLI).
# It logs its argv and every line it reads to $FAKEHOST_DIR/log.jsonl, answers h.hello with
# h.shim, h.state and h.sessions as $FAKEHOST_DIR/mode.json says, and writes to the app the
# lines a test drops into $FAKEHOST_DIR/send or send-PID (each file taken whole, then removed).
# With "linger" in the mode it keeps writing for a while after its input ends, as a replaced
# helper still finishing would.
import json, os, sys, threading, time

D = os.environ["FAKEHOST_DIR"]
LOG = os.path.join(D, "log.jsonl")
lock = threading.Lock()


def log(o):
    o["pid"] = os.getpid()
    o["at"] = time.time()
    with lock, open(LOG, "a") as f:
        f.write(json.dumps(o) + "\n")


def send(text):
    with lock:
        sys.stdout.buffer.write(text if isinstance(text, bytes) else text.encode())
        sys.stdout.buffer.flush()


def mode():
    try:
        return json.load(open(os.path.join(D, "mode.json")))
    except (OSError, ValueError):
        return {}


def control():
    paths = [os.path.join(D, "send"), os.path.join(D, "send-%d" % os.getpid())]
    while True:
        for path in paths:
            try:
                taken = path + ".%d" % os.getpid()
                os.rename(path, taken)
                data = open(taken, "rb").read()
                os.unlink(taken)
                send(data)
                log({"sent": len(data)})
            except FileNotFoundError:
                pass
        time.sleep(0.05)


log({"argv": sys.argv})
threading.Thread(target=control, daemon=True).start()
for raw in sys.stdin.buffer:
    line = raw.decode("utf-8", "replace").rstrip("\n")
    log({"line": line})
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("t") == "h.hello":
        md = mode()
        shim = {"t": "h.shim", "pid": os.getpid(), "built": 1795189030}
        shim.update(md.get("shim", {}))
        send(json.dumps(shim) + "\n")
        # A helper of this build says "draft" 2; mode.json's "draft" (null: none) stands for another.
        state = {"t": "h.state", "hx": True, "tabs": md.get("tabs", []), "draft": md.get("draft", 2)}
        if state["draft"] is None:
            del state["draft"]
        send(json.dumps(state) + "\n")
        send(json.dumps({"t": "h.sessions", "sessions": md.get("sessions", [])}) + "\n")
log({"eof": True})
if mode().get("linger"):
    time.sleep(30)
