#!/usr/bin/env python3
"""The terminal window as a person uses it: a real vexmoor on the X server of this run (see
with_xvfb.sh), driven with xdotool and xclip, its tabs running real shells. Every run lives in
a temporary folder outside the source tree.

usage: window_test.py VEXMOOR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

VEXMOOR = None


def wait_for(what, pred, timeout=60.0, step=0.05):
    """Polls until `pred` gives something true. The deadline only matters when it fails, so it is
    one a loaded machine never reaches (a new window there takes seconds)."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = pred()
        if last:
            return last
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what + " (last: %r)" % (last,))


def living_in(root):
    """Pids of the processes (not only waiting to be reaped) whose environment or command line
    names the folder `root`: what a run started there, also what left its group (a browser's
    helpers, a daemon)."""
    mark = root.encode()
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == os.getpid():
            continue
        try:
            with open("/proc/%s/stat" % d, "rb") as f:
                if f.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                    continue
            with open("/proc/%s/environ" % d, "rb") as f:
                named = mark in f.read()
            if not named:
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    named = mark in f.read()
        except (OSError, IndexError):
            continue
        if named:
            found.append(int(d))
    return found


def remove_root(root):
    """Removes a run's folder once nothing runs in it any more: a process still ending (a
    browser's helper writing its profile) would make parts of it again after it went."""
    end = time.monotonic() + 30
    while time.monotonic() < end:
        left = living_in(root)
        if not left:
            break
        for pid in left:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        time.sleep(0.02)
    shutil.rmtree(root, ignore_errors=True)


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20).stdout.strip()


def clip_set(data, target=None):
    cmd = ["xclip", "-selection", "clipboard", "-i"]
    if target:
        cmd += ["-t", target]
    subprocess.run(cmd, input=data, timeout=10, check=True)


def clip_get(selection="clipboard"):
    r = subprocess.run(["xclip", "-o", "-selection", selection], capture_output=True, timeout=10)
    return r.stdout if r.returncode == 0 else None


def primary_set(data):
    subprocess.run(["xclip", "-selection", "primary", "-i"], input=data, timeout=10, check=True)


def settled_shot(wid, unlike=None):
    """The window's pixels once two looks in a row agree (and, with `unlike`, differ from that
    earlier look): what the window shows when it has stopped painting."""
    last = [None]

    def same():
        now = shot_rgb(wid)
        was, last[0] = last[0], now
        return now if now == was and (unlike is None or now[2] != unlike) else None

    return wait_for("the window to settle", same, step=0.1)


def shot_rgb(wid):
    """The window's pixels as (width, height, RGB bytes)."""
    geo = xdo("getwindowgeometry", "--shell", wid)
    w = int(re.search(r"WIDTH=(\d+)", geo).group(1))
    h = int(re.search(r"HEIGHT=(\d+)", geo).group(1))
    png = subprocess.run(["import", "-window", wid, "png:-"], capture_output=True, timeout=20, check=True).stdout
    out = os.environ.get("VEXMOOR_WINDOW_SHOT")
    if out:
        with open(out, "wb") as f:
            f.write(png)
    rgb = subprocess.run(["convert", "png:-", "-depth", "8", "rgb:-"], input=png, capture_output=True, timeout=20,
                         check=True).stdout
    return w, h, rgb


def red_box(w, h, rgb):
    """The bounding box (x0, y0, x1, y1) of the red pixels, None without any."""
    xs, ys = [], []
    for i in range(0, len(rgb) - 2, 3):
        r, g, b = rgb[i], rgb[i + 1], rgb[i + 2]
        if r > 150 and g < 90 and b < 90:
            p = i // 3
            xs.append(p % w)
            ys.append(p // w)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def tree_of(marker):
    """The processes whose command line holds `marker`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if marker in cmd:
            found.append((int(pid), cmd))
    return found


class Xlib:
    """The few Xlib calls the tests make themselves: a parent window to embed in and messages."""

    def __init__(self):
        import ctypes
        self.c = ctypes
        x = self.x = ctypes.cdll.LoadLibrary("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XCreateSimpleWindow.restype = ctypes.c_ulong
        x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = x.XOpenDisplay(None)

    def parent(self, w, h):
        win = self.x.XCreateSimpleWindow(self.dpy, self.x.XDefaultRootWindow(self.dpy), 0, 0, w, h, 0, 0, 0)
        self.x.XMapWindow(self.dpy, win)
        self.x.XSync(self.dpy, 0)
        return win

    def send(self, wid, type_name, value_name=None):
        c = self.c

        class ClientMessage(c.Structure):
            _fields_ = [("type", c.c_int), ("serial", c.c_ulong), ("send_event", c.c_int),
                        ("display", c.c_void_p), ("window", c.c_ulong), ("message_type", c.c_ulong),
                        ("format", c.c_int), ("l", c.c_long * 5)]

        class Event(c.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", c.c_long * 24)]

        e = Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = int(wid)
        e.xclient.message_type = self.x.XInternAtom(self.dpy, type_name.encode(), 0)
        e.xclient.format = 32
        if value_name:
            e.xclient.l[0] = self.x.XInternAtom(self.dpy, value_name.encode(), 0)
        self.x.XSendEvent(self.dpy, int(wid), 0, 0, c.byref(e))
        self.x.XFlush(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def send_reload(wid):
    x = Xlib()
    x.send(wid, "_VEXMOOR_RELOAD")
    x.close()


def terminal_env(root, extra=None):
    """The environment of a vexmoor (window or command) living in `root`."""
    e = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": os.environ["DISPLAY"],
        "HOME": os.path.join(root, "home"),
        # GL's shader cache goes by this, else by the password database's home, never by HOME.
        "XDG_CACHE_HOME": os.path.join(root, "home", ".cache"),
        "TMPDIR": os.path.join(root, "tmp"),
        "VEXMOOR_TERM_TEST_CONFIG": os.path.join(root, "cfg"),
        "VEXMOOR_APP": "0",
        "LANG": "C",
        # llvmpipe draws on one thread: the cases run side by side on a shared machine.
        "LP_NUM_THREADS": "1",
        # A restored music row fetches its feed: from loopback, where nothing answers.
        "VEXMOOR_TERM_MUSIC_FEED": "https://127.0.0.1:9",
        "VEXMOOR_TERM_MUSIC_AUDIO_HOST": "127.0.0.1:9",
    }
    # A sanitized build's options (halt on a UBSan report, the suppressions of outside libraries,
    # the preload that keeps outside libraries loaded for its leak check) reach the program as
    # they reach the test.
    # The test's own session bus goes along too: a program on a display with no bus starts one
    # of its own, and that one outlives the test with its socket in /tmp.
    for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LD_PRELOAD",
                 "DBUS_SESSION_BUS_ADDRESS"):
        if name in os.environ:
            e[name] = os.environ[name]
    e.update(extra or {})
    return e


# What a sanitizer writes when it finds a fault or cannot do its check: at a sanitized
# program's end any of them fails the test that ran the program.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "LeakSanitizer has encountered a fatal error",
                   "WARNING: ThreadSanitizer", "Sanitizer:DEADLYSIGNAL", "runtime error: ",
                   "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer", "SUMMARY: ThreadSanitizer")
# The one outside fault known to end the leak check (docs/sanitizers.md, "LeakSanitizer's
# tracer and dynamic TLS"): named when it comes, and it fails the test all the same, since it
# leaves the program's leaks unchecked.
TRACER_FAULT = ("Tracer caught signal 11", "LeakSanitizer has encountered a fatal error")

# The programs' ends that went wrong in the test now running; its last cleanup reports them.
ENDS_FAILED = []


def sanitized(program):
    """Whether `program` carries a sanitizer's runtime (the sanitized build's programs link it)."""
    r = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=60)
    return any(lib in r.stdout for lib in ("libasan.so", "libtsan.so", "libubsan.so"))


def end_failure(code, err, asked):
    """Why a sanitized program's end (exit `code`, standard error `err`) went wrong, or None.
    `asked`: the test asked it to end (SIGTERM), after which its exit code is 0."""
    if all(m in err for m in TRACER_FAULT):
        return ("LeakSanitizer's tracer died in the leak check at exit, the outside fault of GCC 12's "
                "__tls_get_addr interceptor and glibc's dynamic TLS (docs/sanitizers.md): this run's leaks went "
                "unchecked. ASAN_OPTIONS should hold intercept_tls_get_addr=0, as scripts/sanitize.sh sets it; "
                "stderr: %r" % err[-3000:])
    marks = [m for m in SANITIZER_MARKS if m in err]
    if marks:
        return "the sanitizer reported %s; stderr: %r" % (", ".join(marks), err[-3000:])
    if code is None:
        return "it did not end within a minute of SIGTERM and was killed: its check at exit never ran"
    if asked and code != 0:
        return "it ended with %d where SIGTERM ends it with 0; stderr: %r" % (code, err[-3000:])
    return None


def _report_failed_ends():
    failed, ENDS_FAILED[:] = list(ENDS_FAILED), []
    if failed:
        raise AssertionError("a sanitized vexmoor's end went wrong:\n" + "\n".join(failed))


# Every test's last cleanup, whatever its class: it runs after the class's tearDown has closed
# its windows, and fails the test whose program's end went wrong.
_run = unittest.TestCase.run


def _run_checking_ends(self, result=None):
    self.addCleanup(_report_failed_ends)
    return _run(self, result)


unittest.TestCase.run = _run_checking_ends


class Terminal:
    """One vexmoor window with its own home, config and temporary folders."""

    # Known once per run, when the first window ends.
    _sanitized = None

    def __init__(self, root, args=(), env=None):
        self.root = root
        for d in ("home", "tmp", "cfg", "work"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        e = terminal_env(root, env)
        # A small window: fewer pixels for llvmpipe to draw while other tests run.
        ini = os.path.join(root, "cfg", "config.ini")
        if not os.path.exists(ini):
            with open(ini, "w") as f:
                f.write("width=720\nheight=400\n")
        self.proc = subprocess.Popen([VEXMOOR, *args], env=e, cwd=root, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wid = wait_for("the window", lambda: self._find())
        xdo("windowfocus", "--sync", self.wid)

    def _find(self):
        if self.proc.poll() is not None:
            raise AssertionError("vexmoor ended: %r" % (self.proc.communicate(),))
        out = xdo("search", "--class", "vexmoor")
        return out.split()[0] if out else None

    def name(self):
        return xdo("getwindowname", self.wid)

    def wait_name(self, want, timeout=60):
        wait_for("title %r" % want, lambda: self.name() == want, timeout)

    def key(self, *keys):
        xdo("key", "--delay", "30", *keys)

    def type(self, text):
        xdo("type", "--delay", "15", text)

    def run(self, line):
        self.type(line)
        self.key("Return")

    def report(self):
        """How the process stands, with what it has written to stderr so far: for a failure's message."""
        fd = self.proc.stderr.fileno()
        os.set_blocking(fd, False)
        try:
            err = self.proc.stderr.read() or b""
        except OSError:
            err = b""
        code = self.proc.poll()
        return "vexmoor %s; stderr: %r" % ("running" if code is None else "ended with %d" % code, err[-4000:])

    def close(self):
        if Terminal._sanitized is None:
            Terminal._sanitized = sanitized(VEXMOOR)
        asked = self.proc.poll() is None
        code = self.proc.returncode
        if asked:
            self.proc.terminate()
            try:
                # A sanitized program's leak check at exit takes seconds on a busy machine.
                code = self.proc.wait(60 if Terminal._sanitized else 10)
            except subprocess.TimeoutExpired:
                code = None
                self.proc.kill()
                self.proc.wait()
        if Terminal._sanitized:
            # What is in the pipe now: a tab's program may still hold its other end.
            os.set_blocking(self.proc.stderr.fileno(), False)
            try:
                err = (self.proc.stderr.read() or b"").decode(errors="replace")
            except (OSError, ValueError):
                err = ""
            why = end_failure(code, err, asked)
            if why:
                print("\n*** vexmoor (pid %d): %s\n" % (self.proc.pid, why), file=sys.stderr, flush=True)
                ENDS_FAILED.append("vexmoor (pid %d): %s" % (self.proc.pid, why))
        self.proc.stdout.close()
        self.proc.stderr.close()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vexmoor-window-")
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        remove_root(self.root)

    def start(self, *args, env=None):
        self.term = Terminal(self.root, args, env)
        return self.term

    def recorder(self, cases):
        """Types a script into the tab that records each case's raw input in its own file. A
        case is (escape the script prints first, byte count); the script names each case in the
        tab's label once its escape reached the terminal, so a key is pressed only then."""
        lines = ["stty raw -echo"]
        for i, (prefix, n) in enumerate(cases):
            lines.append("printf '%s\\033]7700;cmd=case%d\\033\\\\'; head -c %d > out.%d" % (prefix, i, n, i))
        lines.append("stty sane")
        script = os.path.join(self.root, "work", "rec.sh")
        with open(script, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.term.run("cd %s && bash rec.sh" % os.path.join(self.root, "work"))

    def recorded(self, i, n):
        path = os.path.join(self.root, "work", "out.%d" % i)

        def full():
            try:
                with open(path, "rb") as f:
                    data = f.read()
                return data if len(data) >= n else None
            except FileNotFoundError:
                return None

        try:
            return wait_for("case %d's bytes" % i, full)
        except AssertionError:
            try:
                with open(path, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return b""

    def test_title_tabs_and_closing(self):
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        t.run("sleep 30")
        t.wait_name("work:sleep — vexmoor")
        t.key("ctrl+shift+t")
        t.wait_name("work:<new> — vexmoor")
        t.key("ctrl+shift+w")
        t.wait_name("work:sleep — vexmoor")
        t.key("ctrl+shift+w")
        self.assertEqual(t.proc.wait(15), 0)
        with open(os.path.join(self.root, "cfg", "config.ini")) as f:
            ini = f.read()
        self.assertIn("\nlast=%s\n" % os.path.join(self.root, "work"), ini)

    def test_keys_reach_the_program_as_bytes(self):
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        off, on = "\\033[?1l", "\\033[?1h"
        # (keys, escape printed first, bytes the program gets)
        cases = [
            (["Up"], off, b"\x1b[A"),
            (["Up"], on, b"\x1bOA"),
            (["shift+Up"], on, b"\x1b[1;2A"),
            (["shift+Up"], off, b"\x1b[1;2A"),
            (["ctrl+alt+Right"], off, b"\x1b[1;7C"),
            (["Home"], on, b"\x1bOH"),
            (["F1"], off, b"\x1bOP"),
            (["ctrl+F1"], off, b"\x1b[1;5P"),
            (["F5"], off, b"\x1b[15~"),
            (["shift+F5"], off, b"\x1b[15;2~"),
            (["F11"], off, b"\x1b[23~"),
            (["alt+Delete"], off, b"\x1bd"),
            (["ctrl+Delete"], off, b"\x1bd"),
            (["ctrl+shift+Delete"], off, b"\x1b[3;6~"),
            (["shift+Delete"], off, b"\x1b[3;2~"),
            (["ctrl+BackSpace"], off, b"\x17"),
            (["alt+BackSpace"], off, b"\x1b\x7f"),
            (["BackSpace"], off, b"\x7f"),
            (["shift+Tab"], off, b"\x1b[Z"),
            (["shift+Return"], off, b"\x1b\r"),
            (["Return"], off, b"\r"),
            (["alt+x"], off, b"\x1bx"),
            (["ctrl+c"], off, b"\x03"),
            (["ctrl+shift+a"], off, b"\x01"),
            (["ctrl+bracketleft"], off, b"\x1b"),
            (["ctrl+space"], off, b"\x00"),
            (["ctrl+slash"], off, b"\x1f"),
            (["shift+a"], off, b"A"),
        ]
        self.recorder([(prefix, len(want)) for _, prefix, want in cases])
        for i, (keys, prefix, want) in enumerate(cases):
            t.wait_name("work:case%d — vexmoor" % i)
            t.key(*keys)
            self.assertEqual(self.recorded(i, len(want)), want, "%s after %s" % (keys, prefix))

    def test_clipboard_both_ways(self):
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        # A program's clipboard write (OSC 52).
        t.run("printf '\\033]52;c;aGk=\\a'")
        wait_for("the clipboard", lambda: clip_get() == b"hi")

        listed = os.path.join(self.root, "work", "My File.txt")
        picture = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
        pasted_dir = os.path.join(self.root, "cfg", "pasted")
        picture_form = len(pasted_dir) + 1 + len("YYYYMMDD-HHMMSS-mmm.png") + 1
        cases = [
            ("text", b"a\nb", "\\033[?2004h", b"\x1b[200~a\rb\x1b[201~"),
            ("text", b"x\r\ny\x1b\x07z\xc2\x85!", "\\033[?2004l", b"x\ryz!"),
            ("text/uri-list", ("file://" + listed.replace(" ", "%20") + "\r\n").encode(), "", ("'%s' " % listed).encode()),
            ("image/png", picture, "", None),
        ]
        self.recorder([(prefix, len(want) if want else picture_form) for _, _, prefix, want in cases])
        for i, (target, data, prefix, want) in enumerate(cases):
            t.wait_name("work:case%d — vexmoor" % i)
            clip_set(data, None if target == "text" else target)
            t.key("ctrl+shift+v")
            got = self.recorded(i, len(want) if want else picture_form)
            if want is not None:
                self.assertEqual(got, want, target)
                continue
            saved = got.decode().rstrip(" ")
            self.assertRegex(saved, re.escape(pasted_dir) + r"/\d{8}-\d{6}-\d{3}\.png$")
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), picture)

    def test_perf_log_while_output_runs(self):
        t = self.start("--cd", os.path.join(self.root, "work"), env={"VEXMOOR_TERM_PERF": "1", "VEXMOOR_TERM_LAT": "1"})
        t.wait_name("work:<new> — vexmoor")
        # The loop runs once output shows in the label (the title comes before the first frame).
        t.run("printf '\\033]7700;cmd=ready\\033\\\\'; sleep 1")
        t.wait_name("work:ready — vexmoor")
        flag = os.path.join(self.root, "work", "done.flag")
        t.run("for i in 1 2 3 4 5 6; do seq 1 8000; sleep 0.3; done; : > " + flag)
        wait_for("the output's end", lambda: os.path.exists(flag), timeout=60)
        xdo("windowsize", "--sync", t.wid, "800", "500")
        log = os.path.join(self.root, "tmp", "vexmoor-perf.txt")
        line = re.compile(r"^ *\d+ ms +\d+\.\d\d MB/s +\d+ reads +\d+ fps  parse +\d+\.\d ms  build +\d+\.\d ms "
                          r"\(\d+\.\d\d/f\)  present +\d+\.\d ms \(\d+\.\d\d/f\)$")
        resize = re.compile(r"^resize 800x500: buffers \d+\.\d\d ms  terminal \d+\.\d\d ms  frame \d+\.\d\d ms  "
                            r"\(build \d+\.\d\d present \d+\.\d\d\)$")

        def lines():
            with open(log) as f:
                ls = f.read().splitlines()
            return ls if any(resize.match(x) for x in ls) else None

        got = wait_for("the resize line", lines)
        self.assertTrue(any(line.match(x) for x in got), got)
        self.assertTrue(all(line.match(x) or resize.match(x) for x in got), got)
        # Each typed key that the shell echoed: to output, to the frame's build and to its
        # present, then the unknown time on screen.
        with open(os.path.join(self.root, "tmp", "vexmoor-lat.txt")) as f:
            lat = f.read().splitlines()
        self.assertGreater(len(lat), 3, lat)
        for x in lat:
            self.assertRegex(x, r"^\d+\.\d\d \d+\.\d\d \d+\.\d\d -1\.00 -1$")

    def test_caption_buttons_and_signals(self):
        work = os.path.join(self.root, "work")
        os.makedirs(os.path.join(work, "sub"))
        t = self.start("--cd", work)
        t.wait_name("work:<new> — vexmoor")
        geo = xdo("getwindowgeometry", "--shell", t.wid)
        width = int(re.search(r"WIDTH=(\d+)", geo).group(1))
        # Pressed on close, released on maximise: nothing happens.
        xdo("mousemove", "--window", t.wid, str(width - 20), "8", "mousedown", "1")
        xdo("mousemove", "--window", t.wid, str(width - 70), "8", "mouseup", "1")
        # Keys typed after the release reach the tab only once the window took the release.
        t.run("sleep 1")
        t.wait_name("work:sleep — vexmoor")
        self.assertIsNone(t.proc.poll())
        t.wait_name("work:term — vexmoor")
        # Another window saved new settings and said so: this one reads them again, and its
        # own save at the end keeps them.
        ini = os.path.join(self.root, "cfg", "config.ini")
        with open(ini, "w") as f:
            f.write("width=720\nheight=400\nctrl_copy=0\n")
        send_reload(t.wid)
        t.run("cd sub")
        t.wait_name("sub:term — vexmoor")
        # The end of the session: the last folder and the settings are saved, then it closes.
        t.proc.terminate()
        self.assertEqual(t.proc.wait(15), 0)
        with open(ini) as f:
            text = f.read()
        self.assertIn("\nlast=%s\n" % os.path.join(work, "sub"), text)
        self.assertIn("\nctrl_copy=0\n", text)

    def test_close_button_closes(self):
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        geo = xdo("getwindowgeometry", "--shell", t.wid)
        width = int(re.search(r"WIDTH=(\d+)", geo).group(1))
        xdo("mousemove", "--window", t.wid, str(width - 20), "8", "click", "1")
        self.assertEqual(t.proc.wait(15), 0)
        self.assertTrue(os.path.exists(os.path.join(self.root, "cfg", "config.ini")))

    def test_focus_reports(self):
        x = Xlib()
        try:
            other = x.parent(100, 100)
            t = self.start("--cd", os.path.join(self.root, "work"))
            t.wait_name("work:<new> — vexmoor")
            xdo("windowfocus", "--sync", t.wid)
            # A program that asked for focus reports (mode 1004) hears the window lose and
            # regain the keyboard.
            self.recorder([("\\033[?1004h", 3), ("", 3)])
            t.wait_name("work:case0 — vexmoor")
            xdo("windowfocus", "--sync", str(other))
            self.assertEqual(self.recorded(0, 3), b"\x1b[O")
            t.wait_name("work:case1 — vexmoor")
            xdo("windowfocus", "--sync", t.wid)
            self.assertEqual(self.recorded(1, 3), b"\x1b[I")
        finally:
            x.close()

    def test_embedded_pane(self):
        x = Xlib()
        try:
            parent = x.parent(640, 360)
            work = os.path.join(self.root, "work")
            t = self.start("--embed", str(parent), "7", "wsl", env={"VEXMOOR_EMBED_DIR": work})
            t.wait_name("work:<new> — vexmoor")
            geo = xdo("getwindowgeometry", "--shell", t.wid)
            self.assertIn("WIDTH=640", geo)
            self.assertIn("HEIGHT=360", geo)
            # The window's own tab keys are the program's in a pane.
            self.recorder([("", 1), ("", 1)])
            t.wait_name("work:case0 — vexmoor")
            t.key("ctrl+shift+t")
            self.assertEqual(self.recorded(0, 1), b"\x14")
            t.wait_name("work:case1 — vexmoor")
            t.key("ctrl+shift+w")
            self.assertEqual(self.recorded(1, 1), b"\x17")
            # The app closes the pane; a pane saves no settings.
            x.send(t.wid, "WM_PROTOCOLS", "WM_DELETE_WINDOW")
            self.assertEqual(t.proc.wait(15), 0)
            with open(os.path.join(self.root, "cfg", "config.ini")) as f:
                self.assertEqual(f.read(), "width=720\nheight=400\n")
        finally:
            x.close()

    def test_mouse_reports_selection_wheel_and_links(self):
        # A stand-in opener first on the tabs' search path records what a Ctrl+click opens.
        bindir = os.path.join(self.root, "bin")
        os.makedirs(bindir)
        opened = os.path.join(self.root, "opened")
        with open(os.path.join(bindir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$#" "$@" >> %s\n' % opened)
        os.chmod(os.path.join(bindir, "xdg-open"), 0o755)
        # Terminus 12 x 24 at scale 1: the text starts 5 pixels in (one resize zone) and below the
        # 24-pixel caption row, so cell (c, r) is at (5 + 12c + 6, 24 + 24r + 12).
        os.makedirs(os.path.join(self.root, "cfg"))
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=720\nheight=400\nfont=t\n")
        t = self.start("--cd", os.path.join(self.root, "work"),
                       env={"PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        t.wait_name("work:<new> — vexmoor")

        def at(col, row):
            return [str(5 + 12 * col + 6), str(24 + 24 * row + 12)]

        def click(col, row, *opts):
            xdo("mousemove", "--window", t.wid, *at(col, row))
            xdo("click", *opts, "1")

        word_line = "\\033[H\\033[2J\\033[3;1Hhello world"
        link_line = "\\033[H\\033[2J\\033[3;1Hhttps://a.example/x)."
        cases = [
            ("\\033[?1000h\\033[?1006h", b"\x1b[<0;1;3M\x1b[<0;1;3m"),
            (word_line, b"z"),
            ("\\033[?1000l\\033[?1006l\\033[?1049h", b"\x1b[A" * 3),
            ("\\033[?1049l" + link_line, b"z"),
        ]
        self.recorder([(prefix, len(want)) for prefix, want in cases])
        # A click on cell (0, 2) is reported in the SGR form, press then release.
        t.wait_name("work:case0 — vexmoor")
        click(0, 2)
        self.assertEqual(self.recorded(0, len(cases[0][1])), cases[0][1])
        # With Shift the mouse is the terminal's: a double click selects the word, nothing is sent.
        t.wait_name("work:case1 — vexmoor")
        # Clicks this close to the last one in time would count on from it (a third click).
        time.sleep(0.6)
        xdo("mousemove", "--window", t.wid, *at(2, 2))
        xdo("keydown", "shift")
        xdo("click", "--repeat", "2", "--delay", "40", "1")
        xdo("keyup", "shift")
        t.key("ctrl+shift+c")
        wait_for("the selected word", lambda: clip_get() == b"hello")
        t.type("z")
        self.assertEqual(self.recorded(1, 1), b"z")
        # The wheel on the alternate screen without mouse mode: three Up keys per notch.
        t.wait_name("work:case2 — vexmoor")
        xdo("mousemove", "--window", t.wid, *at(4, 4))
        xdo("click", "4")
        self.assertEqual(self.recorded(2, 9), cases[2][1])
        # Ctrl+click on an address opens it without the closing parenthesis and full stop.
        t.wait_name("work:case3 — vexmoor")
        xdo("mousemove", "--window", t.wid, *at(5, 2))
        xdo("keydown", "ctrl")
        xdo("click", "1")
        xdo("keyup", "ctrl")
        wait_for("the opener", lambda: os.path.exists(opened) and open(opened).read() == "1\nhttps://a.example/x\n")
        t.type("z")
        self.assertEqual(self.recorded(3, 1), b"z")

    def font_t(self):
        os.makedirs(os.path.join(self.root, "cfg"))
        with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
            f.write("width=720\nheight=400\nfont=t\n")

    def test_text_keeps_clear_of_the_edges_and_buttons(self):
        self.font_t()
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        # Red cells at both ends of the first row and at the start of the last one.
        t.run("clear; printf '\\033[41m \\033[1;%dH \\033[%d;1H \\033[0m\\033]7700;cmd=shown\\033\\\\' "
              "$(tput cols) $(tput lines); sleep 30")
        t.wait_name("work:shown — vexmoor")
        w, h, rgb = wait_for("the red cells drawn", lambda: (lambda s: s if red_box(*s) else None)(shot_rgb(t.wid)))
        box = red_box(w, h, rgb)
        self.assertIsNotNone(box)
        x0, y0, x1, y1 = box
        # One 5-pixel resize zone of margin on every side, and the first row below the caption
        # row that holds the buttons (24 pixels: one cell of the font).
        self.assertGreaterEqual(x0, 5, box)
        self.assertGreaterEqual(y0, 24, box)
        self.assertLessEqual(x1, w - 1 - 5, box)
        self.assertLessEqual(y1, h - 1 - 5, box)
        # A press just inside the text is the text's, not a resize: the program hears cell (1, 1).
        t.key("ctrl+c")
        self.recorder([("\\033[?1000h\\033[?1006h", 18)])
        t.wait_name("work:case0 — vexmoor")
        xdo("mousemove", "--window", t.wid, str(x0 + 1), str(y0 + 1))
        xdo("click", "1")
        self.assertEqual(self.recorded(0, 18), b"\x1b[<0;1;1M\x1b[<0;1;1m")
        self.assertEqual(shot_rgb(t.wid)[:2], (w, h))

    def test_primary_selection_and_middle_click(self):
        self.font_t()
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        self.recorder([("\\033[H\\033[2J\\033[3;1Hhello world\\033[?2004h", 16)])
        t.wait_name("work:case0 — vexmoor")
        # A drag over "hello" is the PRIMARY selection.
        xdo("mousemove", "--window", t.wid, str(5 + 6), str(24 + 24 * 2 + 12))
        xdo("mousedown", "1")
        xdo("mousemove", "--window", t.wid, str(5 + 12 * 4 + 6), str(24 + 24 * 2 + 12))
        xdo("mouseup", "1")
        wait_for("the PRIMARY selection", lambda: clip_get("primary") == b"hello")
        # A middle click pastes PRIMARY like any paste: bracketed, control bytes left out.
        primary_set(b"a\nb\x07c")
        xdo("click", "2")
        self.assertEqual(self.recorded(0, 16), b"\x1b[200~a\rbc\x1b[201~")

    def test_help_screen_keys_repaint(self):
        t = self.start("--cd", os.path.join(self.root, "work"), env={"VEXMOOR_TERM_PRETEND_NO_WSL": "1"})
        # The no-distribution screen, then nothing else that would paint.
        before = settled_shot(t.wid)[2]
        t.type("i")
        after_i = settled_shot(t.wid, unlike=before)[2]
        t.type("p")
        ini = os.path.join(self.root, "cfg", "config.ini")
        wait_for("the PowerShell choice", lambda: "\nshell=powershell\n" in open(ini).read())
        settled_shot(t.wid, unlike=after_i)

    def test_ending_the_window_ends_every_tab(self):
        marker = "vexmoor-end-%d" % os.getpid()
        sleep = "sleep 600.%d" % os.getpid()  # this run's own
        work = os.path.join(self.root, "work")
        # Something in the session, something left in the background, something nohup keeps and
        # something in a session of its own: all of it ends with the window.
        os.makedirs(work)
        script = os.path.join(work, "%s.sh" % marker)
        with open(script, "w") as f:
            f.write("(S &)\nnohup S >/dev/null 2>&1 &\nsetsid S &\nexec S\n".replace("S", sleep))
        for how in ("terminate", "kill"):
            t = self.start("--cd", work)
            t.wait_name("work:<new> — vexmoor")
            t.run("bash %s" % script)
            t.key("ctrl+shift+t")
            t.wait_name("work:<new> — vexmoor")
            wait_for("the tab's processes", lambda: len(tree_of(sleep)) >= 4)
            hosts = [p for p, cmd in tree_of("--pty-host") if os.path.join(self.root, "cfg") in cmd]
            self.assertGreaterEqual(len(hosts), 2, how)
            getattr(t.proc, how)()
            t.proc.wait(15)
            wait_for("the end of every tab (%s)" % how,
                     lambda: not tree_of(sleep) and not any(os.path.exists("/proc/%d" % p) for p in hosts))
            t.close()
            self.term = None

    def test_the_window_ends_with_its_display(self):
        # An X server of this case's own, killed under the window as a logout would.
        r, w = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-nolisten", "unix",
             "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        try:
            number = b""
            end = time.monotonic() + 20
            while not number.endswith(b"\n") and time.monotonic() < end:
                chunk = os.read(r, 16)
                if not chunk:
                    break
                number += chunk
            os.close(r)
            display = ":" + number.decode().strip()
            self.assertNotEqual(display, ":", "Xvfb did not start")
            on = dict(os.environ, DISPLAY=display)

            def xdo_there(*args):
                return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=20,
                                      env=on).stdout.strip()

            work = os.path.join(self.root, "work")
            for d in ("home", "tmp", "cfg", "work"):
                os.makedirs(os.path.join(self.root, d), exist_ok=True)
            with open(os.path.join(self.root, "cfg", "config.ini"), "w") as f:
                f.write("width=720\nheight=400\n")
            proc = subprocess.Popen([VEXMOOR, "--terminal", "--cd", work],
                                    env=terminal_env(self.root, {"DISPLAY": display}), cwd=self.root,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wid = wait_for("the window", lambda: (xdo_there("search", "--class", "vexmoor").split() or [None])[0])
                wait_for("the title", lambda: xdo_there("getwindowname", wid) == "work:<new> — vexmoor")
                sleep = "sleep 600.%d" % os.getpid()
                xdo_there("windowfocus", "--sync", wid)
                xdo_there("type", "--delay", "15", sleep)
                xdo_there("key", "Return")
                wait_for("the tab's program", lambda: tree_of(sleep))
                hosts = [p for p, cmd in tree_of("--pty-host") if os.path.join(self.root, "cfg") in cmd]
                self.assertTrue(hosts)
                xvfb.kill()
                xvfb.wait(10)
                # The window goes, and its tabs with it, without a signal of its own.
                wait_for("the window's end", lambda: proc.poll() is not None)
                wait_for("the end of its tabs", lambda: not tree_of(sleep) and not any(
                    os.path.exists("/proc/%d" % p) for p in hosts))
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        finally:
            if xvfb.poll() is None:
                xvfb.kill()
                xvfb.wait()

    def test_screenshot_shows_the_shell(self):
        t = self.start("--cd", os.path.join(self.root, "work"))
        t.wait_name("work:<new> — vexmoor")
        # The label holds "shown" until the prompt comes back.
        t.run("printf '\\033[41m    \\033[0m\\033]7700;cmd=shown\\033\\\\'; sleep 5")
        t.wait_name("work:shown — vexmoor")
        settled_shot(t.wid)
        shot = os.path.join(self.root, "shot.png")
        subprocess.run(["import", "-window", t.wid, shot], check=True, timeout=20)
        out = os.environ.get("VEXMOOR_WINDOW_SHOT")
        if out:
            shutil.copy(shot, out)
        # The red cells the shell printed are on screen, and the frame is not empty.
        r = subprocess.run(["convert", shot, "-format", "%c", "histogram:info:-"], capture_output=True, text=True,
                           timeout=20)
        colours = [tuple(int(v) for v in m.groups()) for m in re.finditer(r"\(\s*(\d+),\s*(\d+),\s*(\d+)", r.stdout)]
        self.assertTrue(any(c[0] > 150 and c[1] < 90 and c[2] < 90 for c in colours), r.stdout)
        self.assertGreater(len(colours), 3, r.stdout)

    def test_without_opengl_33_says_so_and_exits(self):
        # An X server whose OpenGL stops below 3.3, and no window manager: the reason on
        # stderr and exit 1, never a box that nobody can close.
        e = terminal_env(self.root, {"TMPDIR": self.root, "MESA_GL_VERSION_OVERRIDE": "2.1"})
        os.makedirs(e["HOME"])
        r = subprocess.run([VEXMOOR, "--cd", self.root], env=e, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("\nCouldn't start OpenGL 3.3.\n", "\n" + r.stderr)


if __name__ == "__main__":
    VEXMOOR = sys.argv.pop(1)
    unittest.main(verbosity=2)
