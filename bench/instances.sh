#!/usr/bin/env bash
# Terminal instances under Xvfb (report only, never fails on a number):
#  - the live hand-over of 16 shell tabs holding 20000 history lines each: from "reload" to
#    the new window's first frame (the record's size and the time, from VEXMOOR_TERM_TRACE),
#    and the whole round trip of the command, against the old window's wait of about 15 s;
#  - one session save of 64 tabs whose screens hold 3000 lines each.
# usage: bench/instances.sh [build/bin]
set -uo pipefail
bin=$(cd "${1:-build/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../terminal/render/with_xvfb.sh" python3 - "$bin/vexmoor" <<'EOF'
import glob, os, re, shutil, socket, struct, subprocess, sys, tempfile, time

vexmoor = sys.argv[1]


def wait_for(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    raise SystemExit("timed out")


def send(sock, text):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(60)
    s.connect(sock)
    s.sendall(struct.pack("<I", 0x54510002) + text.encode())
    s.shutdown(socket.SHUT_WR)
    data = s.recv(4)
    s.close()
    return struct.unpack("<I", data)[0] if len(data) == 4 else None


def window(tabs, lines):
    root = tempfile.mkdtemp(prefix="vexmoor-inst-bench-")
    for d in ("home", "tmp", "cfg", "work"):
        os.makedirs(os.path.join(root, d))
    with open(os.path.join(root, "cfg", "config.ini"), "w") as f:
        f.write("width=720\nheight=400\n")
    env = {"PATH": os.environ["PATH"], "DISPLAY": os.environ["DISPLAY"], "HOME": root + "/home",
           "TMPDIR": root + "/tmp", "VEXMOOR_TERM_TEST_CONFIG": root + "/cfg", "VEXMOOR_APP": "0", "LANG": "C",
           "VEXMOOR_TERM_TRACE": "1", "LP_NUM_THREADS": "1"}
    p = subprocess.Popen([vexmoor], env=env, cwd=root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    sock = wait_for(lambda: (glob.glob(root + "/cfg/vexmoor-term-*/%d.sock" % p.pid) or [None])[0], 20)
    work = root + "/work"
    for i in range(tabs):
        cmd = "cd %s && seq 1 %d && echo > done%d" % (work, lines, i)
        send(sock, ("runhere " if i == 0 else "run ") + cmd)
    wait_for(lambda: len(glob.glob(work + "/done*")) == tabs, 300)
    return root, p, sock


def perf(root):
    with open(root + "/tmp/vexmoor-trace.txt", errors="replace") as f:
        return f.read()


root, p, sock = window(16, 20000)
time.sleep(1)
t0 = time.monotonic()
ok = send(sock, "reload")
took = (time.monotonic() - t0) * 1000
p.wait(30)
line = wait_for(lambda: re.search(r"reload: (\d+) tabs, (\d+) record bytes, the new window drew after ([\d.]+) ms",
                                  perf(root)), 10)
print("hand-over of %s tabs x 20000 lines: reply %s, record %.1f MB, first frame after %s ms, reply after %.0f ms"
      % (line.group(1), ok, int(line.group(2)) / 1e6, line.group(3), took))
print("bench-row: hand-over, 16 tabs x 20000 lines (ms to the first frame) | %s ms | 15000 ms wait | %.1fx"
      % (line.group(3), 15000 / max(float(line.group(3)), 0.1)))
new = [s for s in glob.glob(os.path.dirname(sock) + "/*.sock") if s != sock]
if new:
    send(new[0], "close")
time.sleep(1)
shutil.rmtree(root, ignore_errors=True)

root, p, sock = window(64, 3000)
before = len(re.findall(r"session save: 64 tabs", perf(root)))
saves = wait_for(lambda: [float(x) for x in re.findall(r"session save: 64 tabs, \d+ screens, ([\d.]+) ms", perf(root))]
                 if len(re.findall(r"session save: 64 tabs", perf(root))) > before else None, 20)
send(sock, "close")
p.wait(30)
saves += [float(x) for x in re.findall(r"session save: 64 tabs, \d+ screens, ([\d.]+) ms", perf(root))]
# The longest save wrote every screen; later ones write only the screens that changed.
full, quiet = max(saves), min(saves)
print("session save of 64 tabs with 3000-line screens: %.1f ms writing every screen, %.1f ms with none changed (%d saves)"
      % (full, quiet, len(saves)))
print("bench-row: session save, 64 tabs x 3000 lines (every screen) | %.1f ms | 2000 ms tick | %.1fx"
      % (full, 2000 / max(full, 0.1)))
shutil.rmtree(root, ignore_errors=True)
EOF
