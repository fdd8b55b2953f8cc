#!/usr/bin/env python3
"""fw: build firmware for a microcontroller board and say what was built.

The same file runs as `vxm fw` on a person's computer, as `fw` in a chat
sandbox and on the firmware builder, so one commit gives one firmware image
everywhere. It needs nothing but the Python 3 standard library; the
toolchain (arduino-cli, the board core and its libraries) is pinned below
and installed by `setup` into the person's own folder.

Exit codes: 0 did its work, 1 a compile or a step failed (emu passes its
build script's code on), 2 usage error or missing toolchain.
"""

import configparser
import errno
import fcntl
import hashlib
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import urllib.error
import urllib.request

# ---------------------------------------------------------------------------
# Pinned toolchain. Changing any of these changes the firmware, so they move
# together and only on purpose.

ARDUINO_CLI_VERSION = "1.6.0"
CORE = ("m5stack:esp32", "3.3.10")
LIBS = (  # the board's own libraries
    ("M5Cardputer", "1.1.1"),
    ("M5Unified", "0.3.0"),
    ("M5GFX", "0.3.0"),
)
EXTRA_LIBS = (  # libraries sketches commonly need beyond the board's own
    ("WebSockets", "2.7.2"),
)
PIN_GROUPS = ("libs", "extra", "all", "core", "arduino-cli")

# ---------------------------------------------------------------------------
# Boards. "app" is the app partition size in bytes: the ceiling an image
# must stay under for the layout.

BOARDS = {
    "cardputer": {
        "name": "M5Stack Cardputer",
        "fqbn": "m5stack:esp32:m5stack_cardputer",
        "layout": "default_8MB",
        "other": "default",
        "layouts": {
            "default_8MB": {"app": 0x330000, "text": "3 MB app with OTA, 8 MB flash"},
            "default": {"app": 0x140000, "text": "1.25 MB app with OTA, 4 MB layout"},
        },
    },
}
DEFAULT_BOARD = "cardputer"
WARN_SHARE = 0.90

# Core tools a Cardputer (ESP32-S3, Xtensa) build never runs: the RISC-V
# compiler for the other chips, debuggers and the DFU uploader. They are the
# bulk of the core's download, so setup leaves placeholder folders in their
# place unless --all-chips asks for them.
UNUSED_TOOLS = (
    "esp-rv32",
    "riscv32-esp-elf-gcc",
    "riscv32-esp-elf-gdb",
    "xtensa-esp-elf-gdb",
    "openocd-esp32",
    "dfu-util",
)
PLACEHOLDER_MARK = ".fw-placeholder"

# ---------------------------------------------------------------------------
# Addresses. Settings, not facts: each can be pointed elsewhere (a local
# mirror, a file:// folder on a machine without internet).

MIRROR = os.environ.get("VXM_FW_MIRROR") or "https://vexmoor.com/dl/fw/"
ARDUINO_CLI_URL = os.environ.get("VXM_FW_CLI_URL") or "https://downloads.arduino.cc/arduino-cli/"
VENDOR_INDEX_URL = (os.environ.get("VXM_FW_INDEX_URL")
                    or "https://static-cdn.m5stack.com/resource/arduino/package_m5stack_index.json")

# The sandbox's page publisher; its presence is what marks a chat sandbox.
PUBLISH_CMD = "publish"

# ---------------------------------------------------------------------------
# Time limits. Nothing here may hang: every child and every fetch has one.

NET_TIMEOUT = 30            # seconds of silence on a connection
FETCH_DEADLINE = 30 * 60    # a whole download
CLI_STEP_TIMEOUT = 20 * 60  # one arduino-cli setup step
COMPILE_TIMEOUT = 30 * 60
QUICK_TIMEOUT = 60          # version and list queries
GIT_TIMEOUT = 120
EMU_TIMEOUT = 30 * 60
PUBLISH_TIMEOUT = 5 * 60
LOCK_WAIT = 30 * 60
STEP_RETRY_PAUSE = 2

MAX_HEADER_INSTALLS = 3
SKETCH_DEPTH = 3
SKIP_DIRS = ("build", "node_modules", "libraries")

EXIT_OK, EXIT_FAIL, EXIT_USAGE = 0, 1, 2


def prog_name():
    # vxm runs the script from its cache as fw.py; elsewhere it is `fw`.
    base = os.path.basename(sys.argv[0] or "fw")
    return "vxm fw" if base.endswith(".py") else base


PROG = prog_name()


class Fail(Exception):
    """A failure to report as one "fw: " line and end with code."""

    def __init__(self, code, msg):
        super().__init__(msg)
        self.code = code
        self.msg = msg


def usage_error(msg):
    return Fail(EXIT_USAGE, msg)


def step_failed(msg):
    return Fail(EXIT_FAIL, msg)


def say(text=""):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def note_err(text):
    sys.stderr.write("fw: " + text + "\n")
    sys.stderr.flush()


def human_bytes(n):
    return "{:,}".format(n)


def short_home(path):
    home = os.path.expanduser("~")
    if home and home != "/" and (path == home or path.startswith(home + os.sep)):
        return "~" + path[len(home):]
    return path


USAGE = """usage: {p} COMMAND [ARGS]

  build [DIR] [--board cardputer] [--partition SCHEME] [--no-pull] [--no-emu]
        build the sketch in DIR (default here) into DIR's build/NAME.bin
  setup [--all-chips]
        install the pinned toolchain into ~/.vexmoor/fw
  boards
        list the boards with their fqbn and flash layouts
  pins [libs|extra|all|core|arduino-cli]
        print the pinned versions (default all)
  where
        say where a build here runs and which toolchain it uses
  emu PAGE_DIR [SKETCH] [--lib DIR]...
        build the emulator page in PAGE_DIR (unit.js, unit.wasm) with emcc
  emu-follow [SKETCH_DIR]
        in a chat sandbox: rebuild and publish every emulator page of a sketch
  help
        this text

A sketch is a folder holding platformio.ini or NAME.ino named after the
folder; build looks up to three levels below DIR for one.
Exit codes: 0 done, 1 a compile or step failed, 2 usage or missing toolchain."""


def cmd_help(_args):
    say(USAGE.format(p=PROG))
    return EXIT_OK


# ---------------------------------------------------------------------------
# Folders of the own install. Everything setup writes lives below one folder
# so that removing it undoes setup completely.

def fw_root():
    return os.path.join(os.path.expanduser("~"), ".vexmoor", "fw")


def own_cli_path():
    return os.path.join(fw_root(), "bin", "arduino-cli")


def cli_config_path():
    return os.path.join(fw_root(), "arduino-cli.yaml")


def data_dir():
    return os.path.join(fw_root(), "data")


def staging_dir():
    return os.path.join(data_dir(), "staging")


def user_dir():
    return os.path.join(fw_root(), "user")


def cache_dir():
    return os.path.join(fw_root(), "cache")


def emu_registry_path():
    return os.path.join(fw_root(), "emu-pages.json")


def ensure_dir(path):
    os.makedirs(path, mode=0o755, exist_ok=True)
    return path


def write_atomic(path, data, mode=0o644):
    d = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=d)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def copy_atomic(src, dst):
    tmp = dst + ".tmp"
    shutil.copyfile(src, tmp)
    os.replace(tmp, dst)


# ---------------------------------------------------------------------------
# Child processes. Each runs in a session of its own so that a timeout or
# Ctrl-C ends its whole tree (compilers start many children), and only ours.

def child_env(extra=None):
    env = dict(os.environ)
    env["ARDUINO_UPDATER_ENABLE_NOTIFICATION"] = "false"
    env["GIT_TERMINAL_PROMPT"] = "0"
    if extra:
        env.update(extra)
    return env


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except OSError:
        return
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
        proc.wait()


def run(cmd, timeout, cwd=None, env=None, tee=False):
    """Run cmd; return (exit code, combined output). With tee the output is
    also shown as it arrives, for long steps a person watches. A program
    that is missing gives code 127, a timeout 124, as a shell would."""
    try:
        proc = subprocess.Popen(cmd, cwd=cwd, env=env or child_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
    except OSError as e:
        return 127, "%s: %s\n" % (cmd[0], e.strerror or e)
    chunks = []

    def pump():
        for raw in iter(proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace")
            chunks.append(line)
            if tee:
                sys.stdout.write(line)
                sys.stdout.flush()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    try:
        code = proc.wait(timeout)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        reader.join(5)
        chunks.append("%s: stopped after %d s\n" % (os.path.basename(cmd[0]), timeout))
        return 124, "".join(chunks)
    except KeyboardInterrupt:
        _kill_group(proc)
        raise
    reader.join(10)
    proc.stdout.close()
    return code, "".join(chunks)


def tail(text, lines=20):
    rows = [r for r in text.rstrip("\n").split("\n") if r.strip()]
    return "\n".join(rows[-lines:])


def which(name):
    return shutil.which(name)


# ---------------------------------------------------------------------------
# Locks. Builds of one board and layout share the core's compile cache, and
# two writers there corrupt each other's objects; so they take turns. Other
# boards and layouts build side by side.

class FileLock:
    def __init__(self, path, what):
        self.path = path
        self.what = what
        self.fd = None

    def __enter__(self):
        ensure_dir(os.path.dirname(self.path))
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return self
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                raise
        say("waiting for another %s to finish..." % self.what)
        deadline = time.monotonic() + LOCK_WAIT
        while True:
            time.sleep(0.5)
            try:
                fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                    raise
            if time.monotonic() > deadline:
                os.close(self.fd)
                self.fd = None
                raise step_failed("another %s still holds %s after %d minutes"
                                  % (self.what, self.path, LOCK_WAIT // 60))

    def __exit__(self, *exc):
        if self.fd is not None:
            try:
                fcntl.flock(self.fd, fcntl.LOCK_UN)
            finally:
                os.close(self.fd)
                self.fd = None
        return False


# ---------------------------------------------------------------------------
# arduino-cli: the own install from setup comes first, with its own config
# so that nothing of a person's other Arduino setup leaks into the build.

class Cli:
    def __init__(self, path, own):
        self.path = path
        self.own = own

    def argv(self, *args):
        if self.own:
            return [self.path, "--config-file", cli_config_path()] + list(args)
        return [self.path] + list(args)

    def run(self, args, timeout, tee=False, cwd=None):
        return run(self.argv(*args), timeout, cwd=cwd, tee=tee)

    def json(self, args, timeout=QUICK_TIMEOUT):
        code, out = self.run(list(args) + ["--format", "json"], timeout)
        if code != 0:
            return None
        try:
            return json.loads(out[out.find("{"):] if "{" in out else out)
        except ValueError:
            return None

    def version(self):
        code, out = self.run(["version"], QUICK_TIMEOUT)
        if code != 0:
            return None
        m = re.search(r"Version:\s*v?([0-9][\w.+-]*)", out) or re.search(r"\b(\d+\.\d+\.\d+)\b", out)
        return m.group(1) if m else None

    def core_version(self, core_id=CORE[0]):
        data = self.json(["core", "list"])
        if data is None:
            return None
        items = data.get("platforms", []) if isinstance(data, dict) else data
        for p in items or []:
            pid = p.get("id") or p.get("ID")
            if pid == core_id:
                return p.get("installed_version") or p.get("installed") or p.get("Installed")
        return None

    def lib_versions(self):
        data = self.json(["lib", "list"])
        found = {}
        if data is None:
            return found
        items = data.get("installed_libraries", []) if isinstance(data, dict) else data
        for item in items or []:
            lib = item.get("library", item)
            if lib.get("name"):
                found[lib["name"]] = lib.get("version", "?")
        return found

    def describe(self):
        return ("own install " + short_home(self.path)) if self.own else self.path


def find_cli():
    own = own_cli_path()
    if os.path.isfile(own) and os.access(own, os.X_OK):
        return Cli(own, True)
    on_path = which("arduino-cli")
    if on_path:
        return Cli(on_path, False)
    return None


def missing_cli_error():
    return usage_error("arduino-cli not found: run `%s setup` to install the pinned toolchain "
                       "(arduino-cli %s, %s %s) into %s, or put arduino-cli on PATH"
                       % (PROG, ARDUINO_CLI_VERSION, CORE[0], CORE[1], short_home(fw_root())))


# ---------------------------------------------------------------------------
# git: the report names the commit an image came from, so a person can tell
# two images of one sketch apart.

def git_ok():
    return which("git") is not None


def git(args, cwd, timeout=QUICK_TIMEOUT):
    return run(["git"] + list(args), timeout, cwd=cwd)


def git_toplevel(path):
    if not git_ok():
        return None
    code, out = git(["rev-parse", "--show-toplevel"], path)
    return out.strip() if code == 0 else None


def git_pull(path):
    """Fast-forward DIR from its upstream, when it has one. Only a fast
    forward: a build must never create a merge the person did not make."""
    if git_toplevel(path) is None:
        return
    code, upstream = git(["rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"], path)
    if code != 0:
        return
    upstream = upstream.strip()
    _, before = git(["rev-parse", "HEAD"], path)
    code, out = git(["pull", "--ff-only", "--quiet"], path, timeout=GIT_TIMEOUT)
    if code != 0:
        raise step_failed("git pull --ff-only from %s failed in %s: %s (settle it, or build with --no-pull)"
                          % (upstream, path, tail(out, 3).replace("\n", "; ") or "exit %d" % code))
    _, after = git(["rev-parse", "HEAD"], path)
    if before.strip() != after.strip():
        say("pulled    %s: %s -> %s" % (upstream, before.strip()[:12], after.strip()[:12]))


def git_commit_state(path):
    """(commit, state) of the checkout holding path; state is clean or
    dirty; (None, reason) outside git."""
    if not git_ok():
        return None, "git not installed"
    if git_toplevel(path) is None:
        return None, "not a git checkout"
    code, head = git(["rev-parse", "--short=12", "HEAD"], path)
    if code != 0:
        return None, "no commit yet"
    code, status = git(["status", "--porcelain", "--untracked-files=normal", "--", "."], path)
    state = "dirty" if code != 0 or status.strip() else "clean"
    return head.strip(), state


# ---------------------------------------------------------------------------
# Finding the sketch.

def is_sketch(path):
    if os.path.isfile(os.path.join(path, "platformio.ini")):
        return True
    name = os.path.basename(os.path.normpath(path))
    return os.path.isfile(os.path.join(path, name + ".ino"))


def find_sketch(start):
    """DIR itself when it is a sketch, else the one sketch folder up to
    three levels below it. A sketch's own subfolders are not searched: its
    examples and tests are not separate firmware."""
    start = os.path.abspath(start)
    if not os.path.isdir(start):
        raise usage_error("no such folder: %s" % start)
    if is_sketch(start):
        return start
    found = []
    level = [start]
    for _depth in range(SKETCH_DEPTH):
        nxt = []
        for folder in level:
            try:
                names = sorted(os.listdir(folder))
            except OSError:
                continue
            for n in names:
                if n.startswith(".") or n in SKIP_DIRS:
                    continue
                p = os.path.join(folder, n)
                if not os.path.isdir(p) or os.path.islink(p):
                    continue
                if is_sketch(p):
                    found.append(p)
                else:
                    nxt.append(p)
        level = nxt
    if not found:
        raise usage_error("no sketch in %s: a sketch is a folder holding platformio.ini or NAME.ino "
                          "with NAME the folder's own name (looked up to %d levels below)"
                          % (start, SKETCH_DEPTH))
    if len(found) > 1:
        rel = [os.path.relpath(p, start) for p in found]
        raise usage_error("several sketches in %s: %s; name one, as in `%s build %s`"
                          % (start, ", ".join(rel), PROG, found[0]))
    return found[0]


def sketch_arg(path):
    """A sketch given by its folder or by its .ino file."""
    path = os.path.abspath(path)
    if os.path.isfile(path) and path.endswith(".ino"):
        path = os.path.dirname(path)
    return find_sketch(path)


# ---------------------------------------------------------------------------
# Argument parsing, small and strict: an unknown option is a usage error,
# never silently a folder name.

def take_value(args, i, opt):
    if i + 1 >= len(args) or args[i + 1].startswith("--"):
        raise usage_error("%s needs a value" % opt)
    return args[i + 1]


def wants_help(args):
    return any(a in ("-h", "--help") for a in args)


# ---------------------------------------------------------------------------
# build

def board_of(name):
    board = BOARDS.get(name)
    if board is None:
        raise usage_error("unknown board %r: the boards are %s (`%s boards`)"
                          % (name, ", ".join(sorted(BOARDS)), PROG))
    return board


def layout_text(board, layout):
    info = board["layouts"].get(layout)
    return "%s (%s)" % (layout, info["text"]) if info else layout


def parse_build_args(args):
    opts = {"dir": None, "board": DEFAULT_BOARD, "partition": None, "pull": True, "emu": True}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--board":
            opts["board"] = take_value(args, i, a)
            i += 2
        elif a.startswith("--board="):
            opts["board"] = a.split("=", 1)[1]
            i += 1
        elif a == "--partition":
            opts["partition"] = take_value(args, i, a)
            i += 2
        elif a.startswith("--partition="):
            opts["partition"] = a.split("=", 1)[1]
            i += 1
        elif a == "--no-pull":
            opts["pull"] = False
            i += 1
        elif a == "--no-emu":
            opts["emu"] = False
            i += 1
        elif a.startswith("-"):
            raise usage_error("build: unknown option %s" % a)
        elif opts["dir"] is None:
            opts["dir"] = a
            i += 1
        else:
            raise usage_error("build takes one DIR, got %s and %s" % (opts["dir"], a))
    board_of(opts["board"])
    if opts["partition"] is not None and not re.match(r"^[A-Za-z0-9_.-]+$", opts["partition"]):
        raise usage_error("--partition takes a layout name such as %s, not %r"
                          % (BOARDS[opts["board"]]["other"], opts["partition"]))
    return opts


SIZE_RE = re.compile(r"Sketch uses (\d+) bytes \((\d+)%\) of program storage space\. Maximum is (\d+) bytes")
PIO_SIZE_RE = re.compile(r"Flash:.*?\(used (\d+) bytes from (\d+) bytes\)")
PIO_TOO_BIG_RE = re.compile(r"program size \((\d+) bytes\) is greater than maximum allowed \((\d+) bytes\)")
HEADER_RE = re.compile(r"fatal error: ([\w./+-]+\.(?:h|hpp|hh)): No such file or directory")
TOO_BIG_MARKS = ("Sketch too big", "text section exceeds available space",
                 "section exceeds available space", "is greater than maximum allowed")


def bigger_layouts(board, layout, need):
    """Layouts of the board whose app space holds need bytes, smallest
    first, so the fix asks for no more flash than it must."""
    out = []
    for name, info in board["layouts"].items():
        if name != layout and info["app"] >= need:
            out.append((info["app"], name))
    return [n for _, n in sorted(out)]


def too_big_error(board, layout, size, cap, pio=False):
    head = "sketch too big for layout %s: %s bytes, the app space holds %s" % (
        layout or "of platformio.ini", human_bytes(size) if size else "?", human_bytes(cap) if cap else "?")
    if pio:
        fix = "set board_build.partitions in platformio.ini to a layout with a bigger app"
        if layout != board["layout"]:
            fix += " (such as %s.csv)" % board["layout"]
        fix += ", or make the sketch smaller"
    else:
        bigger = bigger_layouts(board, layout, size or 0) if size else []
        if bigger:
            fix = "build with --partition %s (%s)" % (bigger[0], board["layouts"][bigger[0]]["text"])
        else:
            fix = ("no layout of %s has a bigger app; make the sketch smaller (drop unused libraries, "
                   "fonts and images, or move data to the SD card)" % board["name"])
    return step_failed(head + "; fix: " + fix)


def share_lines(size, cap):
    """The app-space line and, above the warning mark, the warning."""
    if not cap:
        return "app space unknown", None
    share = size / cap
    line = "%d%% of %s bytes" % (round(share * 100), human_bytes(cap))
    warn = None
    if share > WARN_SHARE:
        warn = ("warning: the image fills %d%% of the app space; the next features may not fit "
                "(a layout with a bigger app, or a smaller sketch)" % round(share * 100))
    return line, warn


def lookup_header(cli, header):
    """The library of arduino-cli's index that provides header, or None."""
    query = ["lib", "search", "provides:" + header, "--omit-releases-details"]
    data = cli.json(query, timeout=CLI_STEP_TIMEOUT)
    if data is None:
        # A fresh install may lack the library index: fetch it once.
        cli.run(["lib", "update-index"], CLI_STEP_TIMEOUT)
        data = cli.json(query, timeout=CLI_STEP_TIMEOUT)
    if not isinstance(data, dict):
        return None
    libs = data.get("libraries") or []
    stem = os.path.splitext(os.path.basename(header))[0]
    providing = []
    for lib in libs:
        latest = lib.get("latest") or {}
        if header in (latest.get("provides_includes") or []):
            providing.append(lib.get("name"))
    candidates = [n for n in providing if n] or [lib.get("name") for lib in libs if lib.get("name")]
    if not candidates:
        return None
    for n in candidates:
        if n == stem:
            return n
    return candidates[0]


def compile_arduino(cli, sketch, board, layout, out_dir, build_path, core_cache):
    """Compile, installing libraries for missing headers as they show up.
    Gives (code, output) of the last compile."""
    fqbn = "%s:PartitionScheme=%s" % (board["fqbn"], layout)
    tried = []
    while True:
        if os.path.isdir(out_dir):
            shutil.rmtree(out_dir)
        ensure_dir(out_dir)
        say("compiling %s for %s (%s)..." % (os.path.basename(sketch), board["name"], layout))
        code, out = cli.run(["compile", "--fqbn", fqbn, "--build-path", build_path,
                             "--build-cache-path", core_cache, "--output-dir", out_dir, sketch],
                            COMPILE_TIMEOUT, tee=True)
        if code == 0:
            return code, out
        m = HEADER_RE.search(out)
        if not m:
            return code, out
        header = m.group(1)
        if header in tried:
            raise step_failed("%s is still missing after installing a library for it" % header)
        if len(tried) >= MAX_HEADER_INSTALLS:
            raise step_failed("%s is missing, and %d libraries were already installed for this build "
                              "(%s); install the rest by hand" % (header, len(tried), ", ".join(tried)))
        lib = lookup_header(cli, header)
        if lib is None:
            raise step_failed("no installed library provides %s, and arduino-cli's library index "
                              "has none that does" % header)
        say("installing library %s for %s..." % (lib, header))
        icode, iout = cli.run(["lib", "install", lib], CLI_STEP_TIMEOUT, tee=True)
        if icode != 0:
            raise step_failed("arduino-cli lib install %s failed (exit %d): %s"
                              % (lib, icode, tail(iout, 3).replace("\n", "; ")))
        tried.append(header)


def core_missing(out):
    return re.search(r"[Pp]latform '?%s'? (?:is )?not (?:found|installed)" % re.escape(CORE[0]), out) \
        or "Error during build: Platform" in out


def images_of(out_dir, name, ino=True):
    """The images a compile left, by role. arduino-cli names them after the
    sketch's .ino file."""
    base = name + ".ino" if ino else name
    return {
        "app": os.path.join(out_dir, base + ".bin"),
        "merged": os.path.join(out_dir, base + ".merged.bin"),
        "bootloader": os.path.join(out_dir, base + ".bootloader.bin"),
        "partitions": os.path.join(out_dir, base + ".partitions.bin"),
    }


def write_out(sketch, name, images):
    """Copy the images into build/ of the sketch; the folder ignores itself
    so built images never end up in a commit."""
    out = ensure_dir(os.path.join(sketch, "build"))
    targets = {
        "app": os.path.join(out, name + ".bin"),
        "merged": os.path.join(out, name + ".merged.bin"),
        "bootloader": os.path.join(out, name + ".bootloader.bin"),
        "partitions": os.path.join(out, name + ".partitions.bin"),
    }
    for role, dst in targets.items():
        src = images.get(role)
        if src and os.path.isfile(src):
            copy_atomic(src, dst)
        elif os.path.exists(dst):
            # A stale image from an earlier build would not match this one.
            os.unlink(dst)
    gi = os.path.join(out, ".gitignore")
    want = "# fw build output\n*\n"
    try:
        with open(gi, encoding="utf-8") as f:
            same = f.read() == want
    except OSError:
        same = False
    if not same:
        write_atomic(gi, want)
    return targets["app"]


def where_here():
    host = socket.gethostname() or "localhost"
    kind = "chat sandbox" if which(PUBLISH_CMD) else "this computer"
    return "%s %s (%s %s)" % (kind, host, platform.system().lower(), platform.machine() or "?")


def build_arduino(opts, sketch, board, layout):
    cli = find_cli()
    if cli is None:
        raise missing_cli_error()
    name = os.path.basename(sketch)
    key = "%s-%s" % (opts["board"], layout)
    work = os.path.join(cache_dir(), key)
    sketch_key = hashlib.sha1(sketch.encode("utf-8")).hexdigest()[:12]
    build_path = os.path.join(work, "sketch-" + sketch_key)
    out_dir = os.path.join(work, "out-" + sketch_key)
    core_cache = os.path.join(work, "core")
    with FileLock(os.path.join(cache_dir(), key + ".lock"), "%s build with layout %s" % (opts["board"], layout)):
        code, out = compile_arduino(cli, sketch, board, layout, out_dir, build_path, core_cache)
        m = None
        for m in SIZE_RE.finditer(out):
            pass
        size = int(m.group(1)) if m else None
        cap = int(m.group(3)) if m else None
        if cap is None and layout in board["layouts"]:
            cap = board["layouts"][layout]["app"]
        if code != 0:
            if any(mark in out for mark in TOO_BIG_MARKS) or (size and cap and size > cap):
                raise too_big_error(board, layout, size, cap)
            if core_missing(out):
                raise usage_error("arduino-cli (%s) has no board core %s: run `%s setup`"
                                  % (cli.describe(), CORE[0], PROG))
            raise step_failed("compile of %s failed (arduino-cli exit %d)" % (name, code))
        images = images_of(out_dir, name)
        if not os.path.isfile(images["app"]):
            raise step_failed("arduino-cli reported success but left no %s" % os.path.basename(images["app"]))
        real = os.path.getsize(images["app"])
        if cap and real > cap:
            raise too_big_error(board, layout, real, cap)
        image = write_out(sketch, name, images)
    ver = cli.version() or "?"
    core_ver = cli.core_version() or "?"
    toolchain = "arduino-cli %s, %s %s (%s)" % (ver, CORE[0], core_ver, cli.describe())
    if ver != ARDUINO_CLI_VERSION or core_ver != CORE[1]:
        toolchain += "; pinned are arduino-cli %s and %s %s" % (ARDUINO_CLI_VERSION, CORE[0], CORE[1])
    return image, real, cap, layout_text(board, layout), toolchain


def pio_env(sketch):
    """The one PlatformIO environment to build, from platformio.ini."""
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        ini.read(os.path.join(sketch, "platformio.ini"), encoding="utf-8")
    except configparser.Error as e:
        raise usage_error("platformio.ini of %s cannot be read: %s" % (sketch, e))
    envs = [s[4:] for s in ini.sections() if s.startswith("env:")]
    default = []
    if ini.has_option("platformio", "default_envs"):
        default = [e for e in re.split(r"[\s,]+", ini.get("platformio", "default_envs")) if e]
    pick = default or envs
    if len(pick) > 1:
        boardy = [e for e in pick if "cardputer" in e.lower()
                  or "cardputer" in ini.get("env:" + e, "board", fallback="").lower()]
        pick = boardy if boardy else pick
    if not pick:
        raise usage_error("platformio.ini of %s names no [env:...] to build" % sketch)
    if len(pick) > 1:
        raise usage_error("platformio.ini of %s has several environments (%s): set default_envs"
                          % (sketch, ", ".join(pick)))
    env = pick[0]
    parts = ini.get("env:" + env, "board_build.partitions", fallback="").strip()
    return env, parts


def build_pio(opts, sketch, board):
    pio = which("pio") or which("platformio")
    if pio is None:
        raise usage_error("%s is a PlatformIO sketch (platformio.ini) but pio is not on PATH: install "
                          "PlatformIO (pipx install platformio), or use an Arduino sketch and `%s setup`"
                          % (sketch, PROG))
    if opts["partition"]:
        raise usage_error("--partition applies to arduino-cli builds; a PlatformIO sketch sets "
                          "board_build.partitions in platformio.ini")
    env, parts = pio_env(sketch)
    name = os.path.basename(sketch)
    layout = os.path.splitext(os.path.basename(parts))[0] if parts else "board default"
    key = "%s-pio-%s" % (opts["board"], re.sub(r"[^\w.-]", "_", layout))
    with FileLock(os.path.join(cache_dir(), key + ".lock"), "%s build with layout %s" % (opts["board"], layout)):
        say("building %s (PlatformIO env %s)..." % (name, env))
        code, out = run([pio, "run", "-d", sketch, "-e", env], COMPILE_TIMEOUT, tee=True)
        big = PIO_TOO_BIG_RE.search(out)
        if code != 0:
            if big or any(mark in out for mark in TOO_BIG_MARKS):
                raise too_big_error(board, layout, int(big.group(1)) if big else None,
                                    int(big.group(2)) if big else None, pio=True)
            raise step_failed("PlatformIO build of %s failed (exit %d)" % (name, code))
        m = None
        for m in PIO_SIZE_RE.finditer(out):
            pass
        cap = int(m.group(2)) if m else None
        built = os.path.join(sketch, ".pio", "build", env)
        images = {
            "app": os.path.join(built, "firmware.bin"),
            "merged": os.path.join(built, "firmware.factory.bin"),
            "bootloader": os.path.join(built, "bootloader.bin"),
            "partitions": os.path.join(built, "partitions.bin"),
        }
        if not os.path.isfile(images["app"]):
            raise step_failed("PlatformIO reported success but left no %s" % images["app"])
        image = write_out(sketch, name, images)
    real = os.path.getsize(image)
    _, ver = run([pio, "--version"], QUICK_TIMEOUT)
    ver = ver.strip().splitlines()[-1] if ver.strip() else "PlatformIO"
    return image, real, cap, layout + " (platformio.ini env %s)" % env, ver


def cmd_build(args):
    if wants_help(args):
        return cmd_help(args)
    opts = parse_build_args(args)
    board = BOARDS[opts["board"]]
    start = os.path.abspath(opts["dir"] or os.getcwd())
    if not os.path.isdir(start):
        raise usage_error("no such folder: %s" % start)
    if opts["pull"]:
        git_pull(start)
    sketch = find_sketch(start)
    if os.path.isfile(os.path.join(sketch, "platformio.ini")):
        image, size, cap, layout_line, toolchain = build_pio(opts, sketch, board)
    else:
        layout = opts["partition"] or board["layout"]
        image, size, cap, layout_line, toolchain = build_arduino(opts, sketch, board, layout)
    commit, state = git_commit_state(sketch)
    share, warn = share_lines(size, cap)
    say("built     %s, sketch %s" % (where_here(), sketch))
    say("commit    %s (%s)" % (commit, state) if commit else "commit    none (%s)" % state)
    say("image     %s bytes" % human_bytes(size))
    say("app space %s" % share)
    say("layout    %s" % layout_line)
    say("toolchain %s" % toolchain)
    if warn:
        say(warn)
    say("[attached %s]" % image)
    if opts["emu"]:
        return refresh_pages(sketch, publish=which(PUBLISH_CMD) is not None, quiet_if_none=True)
    return EXIT_OK


# ---------------------------------------------------------------------------
# setup

def cli_asset_name():
    system = platform.system()
    machine = platform.machine().lower()
    if system == "Linux":
        arch = {"x86_64": "64bit", "amd64": "64bit", "aarch64": "ARM64", "arm64": "ARM64",
                "armv7l": "ARMv7", "armv6l": "ARMv6", "i686": "32bit", "i386": "32bit"}.get(machine)
        osname = "Linux"
    elif system == "Darwin":
        arch = "ARM64" if machine in ("arm64", "aarch64") else "64bit"
        osname = "macOS"
    else:
        arch, osname = None, system
    if arch is None:
        raise usage_error("no arduino-cli %s build for %s %s" % (ARDUINO_CLI_VERSION, system, machine))
    return "arduino-cli_%s_%s_%s.tar.gz" % (ARDUINO_CLI_VERSION, osname, arch)


def join_url(base, name):
    return base if base.endswith(name) else base.rstrip("/") + "/" + name


def fetch(url, dest, sha256=None, size=None):
    """Download url to dest; with sha256/size the file is kept only when
    both match. Gives None on success, else the reason."""
    tmp = dest + ".part"
    ensure_dir(os.path.dirname(dest))
    digest = hashlib.sha256()
    got = 0
    deadline = time.monotonic() + FETCH_DEADLINE
    try:
        req = urllib.request.Request(url, headers={"User-Agent": "vexmoor-fw/1"})
        with urllib.request.urlopen(req, timeout=NET_TIMEOUT) as resp, open(tmp, "wb") as f:
            while True:
                if time.monotonic() > deadline:
                    raise OSError("took longer than %d minutes" % (FETCH_DEADLINE // 60))
                block = resp.read(1 << 16)
                if not block:
                    break
                digest.update(block)
                got += len(block)
                f.write(block)
    except (urllib.error.URLError, OSError, ValueError) as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        reason = getattr(e, "reason", None) or e
        return str(reason)
    if size is not None and got != size:
        os.unlink(tmp)
        return "size %d, expected %d" % (got, size)
    if sha256 is not None and digest.hexdigest().lower() != sha256.lower():
        os.unlink(tmp)
        return "SHA-256 %s, expected %s" % (digest.hexdigest(), sha256)
    os.replace(tmp, dest)
    return None


def file_matches(path, sha256, size):
    try:
        if os.path.getsize(path) != size:
            return False
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
        return h.hexdigest().lower() == sha256.lower()
    except OSError:
        return False


def install_cli():
    """The pinned arduino-cli into bin/, verified against the release's own
    checksum list; an installed copy of the right version stays."""
    path = own_cli_path()
    if os.path.isfile(path):
        have = Cli(path, True).version()
        if have == ARDUINO_CLI_VERSION:
            say("arduino-cli %s already in %s" % (have, short_home(path)))
            return
    asset = cli_asset_name()
    sums_name = "arduino-cli_%s_checksums.txt" % ARDUINO_CLI_VERSION
    tmpdir = tempfile.mkdtemp(prefix="cli-", dir=ensure_dir(os.path.join(fw_root(), "tmp")))
    try:
        sums_path = os.path.join(tmpdir, sums_name)
        err = fetch(join_url(ARDUINO_CLI_URL, sums_name), sums_path)
        if err:
            raise step_failed("cannot fetch %s from %s: %s" % (sums_name, ARDUINO_CLI_URL, err))
        want = None
        with open(sums_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2 and parts[1].lstrip("*") == asset:
                    want = parts[0]
        if want is None:
            raise step_failed("%s does not list %s" % (sums_name, asset))
        say("fetching %s..." % asset)
        archive = os.path.join(tmpdir, asset)
        err = fetch(join_url(ARDUINO_CLI_URL, asset), archive, sha256=want)
        if err:
            raise step_failed("cannot fetch %s: %s" % (asset, err))
        with tarfile.open(archive, "r:gz") as tar:
            member = None
            for m in tar.getmembers():
                if os.path.basename(m.name) == "arduino-cli" and m.isfile():
                    member = m
                    break
            if member is None:
                raise step_failed("%s holds no arduino-cli program" % asset)
            src = tar.extractfile(member)
            ensure_dir(os.path.dirname(path))
            write_atomic(path, src.read(), mode=0o755)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    have = Cli(path, True).version()
    if have != ARDUINO_CLI_VERSION:
        raise step_failed("the installed arduino-cli says version %s, expected %s" % (have, ARDUINO_CLI_VERSION))
    say("arduino-cli %s installed in %s" % (have, short_home(path)))


def write_cli_config():
    text = (
        "# written by fw setup; the own install reads only this file\n"
        "board_manager:\n"
        "  additional_urls:\n"
        "    - %s\n"
        "directories:\n"
        "  data: %s\n"
        "  downloads: %s\n"
        "  user: %s\n"
        "updater:\n"
        "  enable_notification: false\n"
    ) % (VENDOR_INDEX_URL, data_dir(), staging_dir(), user_dir())
    for d in (data_dir(), staging_dir(), user_dir()):
        ensure_dir(d)
    write_atomic(cli_config_path(), text)


def cli_step(cli, label, args):
    """An arduino-cli setup step with one retry: the vendor's servers drop
    the odd connection, and a second try settles most of them."""
    for attempt in (1, 2):
        say("%s..." % label)
        code, out = cli.run(args, CLI_STEP_TIMEOUT, tee=True)
        if code == 0:
            return
        if attempt == 1:
            say("%s failed (exit %d), trying once more" % (label, code))
            time.sleep(STEP_RETRY_PAUSE)
    raise step_failed("%s failed twice (arduino-cli %s, exit %d)" % (label, " ".join(args), code))


def vendor_platform():
    """The pinned core's entry of the vendor's package index, which
    arduino-cli fetched into the data folder on update-index."""
    path = os.path.join(data_dir(), os.path.basename(VENDOR_INDEX_URL.split("?")[0]))
    if not os.path.isfile(path):
        err = fetch(VENDOR_INDEX_URL, path)
        if err:
            raise step_failed("cannot fetch the package index %s: %s" % (VENDOR_INDEX_URL, err))
    try:
        with open(path, encoding="utf-8") as f:
            index = json.load(f)
    except (OSError, ValueError) as e:
        raise step_failed("cannot read the package index %s: %s" % (path, e))
    packager, arch = CORE[0].split(":")
    for pkg in index.get("packages", []):
        if pkg.get("name") != packager:
            continue
        for plat in pkg.get("platforms", []):
            if plat.get("architecture") == arch and plat.get("version") == CORE[1]:
                return plat
    raise step_failed("the package index %s has no %s %s" % (VENDOR_INDEX_URL, CORE[0], CORE[1]))


def stage_core_archive(plat):
    """Put the core archive where arduino-cli looks before downloading.
    The mirror comes first; both sources are held to the vendor index's
    checksum and size, so a mirror can speed things up but never change
    what gets installed."""
    name = plat.get("archiveFileName")
    checksum = plat.get("checksum", "")
    size = plat.get("size")
    if not name or not checksum.upper().startswith("SHA-256:") or size is None:
        raise step_failed("the package index gives no SHA-256 and size for %s %s" % (CORE[0], CORE[1]))
    sha = checksum.split(":", 1)[1]
    size = int(size)
    dest = os.path.join(staging_dir(), "packages", name)
    if file_matches(dest, sha, size):
        say("core archive %s already fetched" % name)
        return
    reasons = []
    sources = []
    if MIRROR:
        sources.append(join_url(MIRROR, name))
    if plat.get("url"):
        sources.append(plat["url"])
    for url in sources:
        say("fetching %s (%.0f MB) from %s..." % (name, size / 1e6, url))
        err = fetch(url, dest, sha256=sha, size=size)
        if err is None:
            return
        reasons.append("%s: %s" % (url, err))
        say("  not usable: %s" % err)
    raise step_failed("cannot fetch %s: %s" % (name, "; ".join(reasons)))


def tools_dir(packager, name, version):
    return os.path.join(data_dir(), "packages", packager, "tools", name, version)


def is_placeholder(path):
    return os.path.isfile(os.path.join(path, PLACEHOLDER_MARK))


def place_tool_placeholders(plat, all_chips):
    """arduino-cli counts a tool as installed when its version folder
    exists, so an empty folder stands in for a tool the board never runs.
    With all_chips the placeholders go and the core install fetches the
    real tools."""
    made, removed = [], []
    for dep in plat.get("toolsDependencies", []):
        name = dep.get("name")
        if name not in UNUSED_TOOLS:
            continue
        path = tools_dir(dep.get("packager", CORE[0].split(":")[0]), name, dep.get("version", ""))
        if all_chips:
            if is_placeholder(path):
                shutil.rmtree(path)
                removed.append(name)
        elif not os.path.exists(path):
            ensure_dir(path)
            with open(os.path.join(path, PLACEHOLDER_MARK), "w", encoding="utf-8") as f:
                f.write("not used by %s builds; `%s setup --all-chips` installs it\n"
                        % (BOARDS[DEFAULT_BOARD]["name"], PROG))
            made.append(name)
    if made:
        say("placeholders for tools a %s build does not use: %s"
            % (BOARDS[DEFAULT_BOARD]["name"], ", ".join(made)))
    if removed:
        say("placeholders removed, installing: %s" % ", ".join(removed))


def installed_lib_versions():
    """name -> version of the libraries in the own install's sketchbook."""
    found = {}
    libdir = os.path.join(user_dir(), "libraries")
    try:
        names = os.listdir(libdir)
    except OSError:
        return found
    for n in names:
        props = os.path.join(libdir, n, "library.properties")
        try:
            with open(props, encoding="utf-8", errors="replace") as f:
                kv = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        except OSError:
            continue
        found[kv.get("name", n).strip()] = kv.get("version", "?").strip()
    return found


def cmd_setup(args):
    if wants_help(args):
        return cmd_help(args)
    all_chips = False
    for a in args:
        if a == "--all-chips":
            all_chips = True
        else:
            raise usage_error("setup: unknown argument %s (setup takes only --all-chips)" % a)
    root = ensure_dir(fw_root())
    with FileLock(os.path.join(root, "setup.lock"), "setup"):
        say("installing the pinned toolchain into %s" % short_home(root))
        # The config first: the own arduino-cli is always run with it.
        write_cli_config()
        install_cli()
        cli = Cli(own_cli_path(), True)
        cli_step(cli, "updating the board index", ["core", "update-index"])
        plat = vendor_platform()
        if cli.core_version() == CORE[1] and not all_chips:
            say("core %s %s already installed" % CORE)
        else:
            stage_core_archive(plat)
            place_tool_placeholders(plat, all_chips)
            cli_step(cli, "installing core %s@%s" % CORE, ["core", "install", "%s@%s" % CORE])
        have = installed_lib_versions()
        wanted = [(n, v) for n, v in LIBS + EXTRA_LIBS if have.get(n) != v]
        if wanted:
            cli_step(cli, "updating the library index", ["lib", "update-index"])
            # --no-deps: the pins are the whole set; a dependency's latest
            # release must not slip in beside them.
            cli_step(cli, "installing libraries " + ", ".join("%s@%s" % p for p in wanted),
                     ["lib", "install", "--no-deps"] + ["%s@%s" % p for p in wanted])
        else:
            say("libraries already at their pinned versions")
    say("toolchain ready in %s: arduino-cli %s, %s %s, %s"
        % (short_home(root), ARDUINO_CLI_VERSION, CORE[0], CORE[1],
           ", ".join("%s %s" % p for p in LIBS + EXTRA_LIBS)))
    say("next: %s build DIR" % PROG)
    return EXIT_OK


# ---------------------------------------------------------------------------
# boards, pins, where

def cmd_boards(args):
    if wants_help(args):
        return cmd_help(args)
    if args:
        raise usage_error("boards takes no arguments")
    for key, b in BOARDS.items():
        say("%-10s %s" % (key, b["name"]))
        say("           fqbn   %s" % b["fqbn"])
        say("           layout %s" % layout_text(b, b["layout"]))
        say("           other  %s (--partition %s)" % (layout_text(b, b["other"]), b["other"]))
    return EXIT_OK


def pins_of(group):
    core = ["%s@%s" % CORE]
    libs = ["%s@%s" % p for p in LIBS]
    extra = ["%s@%s" % p for p in EXTRA_LIBS]
    cli = ["arduino-cli@%s" % ARDUINO_CLI_VERSION]
    return {
        "arduino-cli": cli,
        "core": core,
        "libs": libs,
        "extra": extra,
        "all": cli + core + libs + extra,
    }[group]


def cmd_pins(args):
    if wants_help(args):
        return cmd_help(args)
    if len(args) > 1:
        raise usage_error("pins takes at most one group: %s" % ", ".join(PIN_GROUPS))
    group = args[0] if args else "all"
    if group not in PIN_GROUPS:
        raise usage_error("unknown pin group %r: the groups are %s" % (group, ", ".join(PIN_GROUPS)))
    for line in pins_of(group):
        say(line)
    return EXIT_OK


def cmd_where(args):
    if wants_help(args):
        return cmd_help(args)
    if args:
        raise usage_error("where takes no arguments")
    say("%-12s %s" % ("here", where_here()))
    say("%-12s %s (toolchain and build cache)" % ("folder", short_home(fw_root())))
    cli = find_cli()
    if cli is None:
        say("arduino-cli  none: `%s setup` installs arduino-cli %s" % (PROG, ARDUINO_CLI_VERSION))
    else:
        ver = cli.version() or "unknown version"
        say("arduino-cli  %s, %s (pinned %s)" % (ver, cli.describe(), ARDUINO_CLI_VERSION))
        core = cli.core_version()
        say("core         %s %s (pinned %s)" % (CORE[0], core or "not installed", CORE[1]))
        have = installed_lib_versions() if cli.own else cli.lib_versions()
        for n, v in LIBS + EXTRA_LIBS:
            say("library      %s %s (pinned %s)" % (n, have.get(n, "not installed"), v))
    for label, names in (("PlatformIO", ("pio", "platformio")), ("Emscripten", ("emcc",))):
        path = next((p for p in map(which, names) if p), None)
        say("%-12s %s" % (label, path or "not found"))
    say("%-12s %s: %s, layout %s" % ("board", DEFAULT_BOARD, BOARDS[DEFAULT_BOARD]["fqbn"],
                                          BOARDS[DEFAULT_BOARD]["layout"]))
    return EXIT_OK


# ---------------------------------------------------------------------------
# Emulator pages. A page folder carries its own build script; fw supplies
# the sketch, the library folders and emcc, and records which sketch each
# page was made from so that emu-follow (and build) can refresh them.

EMU_SCRIPTS = ("build.sh", "build.py")
EMU_OUTPUTS = ("unit.js", "unit.wasm")


def load_registry():
    try:
        with open(emu_registry_path(), encoding="utf-8") as f:
            data = json.load(f)
        return data if isinstance(data, dict) and isinstance(data.get("pages"), list) else {"pages": []}
    except (OSError, ValueError):
        return {"pages": []}


def record_page(page, sketch, libs):
    ensure_dir(fw_root())
    with FileLock(os.path.join(fw_root(), "emu-pages.lock"), "emulator page update"):
        reg = load_registry()
        reg["pages"] = [p for p in reg["pages"] if p.get("page") != page]
        reg["pages"].append({"page": page, "sketch": sketch, "libs": libs, "built": int(time.time())})
        write_atomic(emu_registry_path(), json.dumps(reg, indent=1, sort_keys=True) + "\n")


def pages_of(sketch):
    return [p for p in load_registry()["pages"] if p.get("sketch") == sketch and os.path.isdir(p.get("page", ""))]


def page_script(page):
    for n in EMU_SCRIPTS:
        p = os.path.join(page, n)
        if os.path.isfile(p):
            if n.endswith(".py"):
                return [sys.executable, p]
            return [p] if os.access(p, os.X_OK) else ["sh", p]
    return None


def find_emcc():
    emcc = which("emcc")
    if emcc is None:
        raise usage_error("emcc (Emscripten) is not on PATH: install emsdk and run "
                          "`source emsdk_env.sh` (emsdk install latest && emsdk activate latest)")
    return emcc


def build_page(page, sketch, libs, emcc):
    """Run the page's build script; gives its exit code, 1 when it ended
    with 0 but left no page behind."""
    script = page_script(page)
    if script is None:
        raise usage_error("%s has no build script (%s)" % (page, " or ".join(EMU_SCRIPTS)))
    argv = list(script)
    if sketch:
        argv.append(sketch)
    for d in libs:
        argv += ["--lib", d]
    env = child_env({"EMCC": emcc, "FW_SKETCH": sketch or "", "FW_LIBS": os.pathsep.join(libs)})
    started = time.time()
    say("building emulator page %s%s..." % (page, " from " + sketch if sketch else ""))
    code, _out = run(argv, EMU_TIMEOUT, cwd=page, env=env, tee=True)
    if code != 0:
        note_err("%s ended with exit %d" % (os.path.basename(script[-1]), code))
        return code
    stale = []
    for n in EMU_OUTPUTS:
        p = os.path.join(page, n)
        if not os.path.isfile(p) or os.path.getmtime(p) < started - 2:
            stale.append(n)
    if stale:
        note_err("%s ended with 0 but did not write %s" % (os.path.basename(script[-1]), " and ".join(stale)))
        return EXIT_FAIL
    sizes = ", ".join("%s %s bytes" % (n, human_bytes(os.path.getsize(os.path.join(page, n))))
                      for n in EMU_OUTPUTS)
    say("emulator page %s (%s)" % (page, sizes))
    return EXIT_OK


def parse_emu_args(args):
    page, sketch, libs = None, None, []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--lib":
            libs.append(take_value(args, i, a))
            i += 2
        elif a.startswith("--lib="):
            libs.append(a.split("=", 1)[1])
            i += 1
        elif a.startswith("-"):
            raise usage_error("emu: unknown option %s" % a)
        elif page is None:
            page = a
            i += 1
        elif sketch is None:
            sketch = a
            i += 1
        else:
            raise usage_error("emu takes PAGE_DIR [SKETCH], got also %s" % a)
    if page is None:
        raise usage_error("emu needs PAGE_DIR: `%s emu PAGE_DIR [SKETCH] [--lib DIR]...`" % PROG)
    page = os.path.abspath(page)
    if not os.path.isdir(page):
        raise usage_error("no such page folder: %s" % page)
    libs = [os.path.abspath(d) for d in libs]
    for d in libs:
        if not os.path.isdir(d):
            raise usage_error("no such library folder: %s" % d)
    return page, (sketch_arg(sketch) if sketch else None), libs


def cmd_emu(args):
    if wants_help(args):
        return cmd_help(args)
    page, sketch, libs = parse_emu_args(args)
    emcc = find_emcc()
    code = build_page(page, sketch, libs, emcc)
    if code == 0 and sketch:
        record_page(page, sketch, libs)
    return code


def page_name(page):
    # The published name follows the page folder, in the form page names
    # take: lower case letters, digits, ".", "_" and "-".
    n = re.sub(r"[^a-z0-9._-]+", "-", os.path.basename(page).lower()).strip("._-")
    return n[:64] or "emulator"


def publish_page(page):
    name = page_name(page)
    say("publishing %s as %s..." % (page, name))
    code, out = run([which(PUBLISH_CMD) or PUBLISH_CMD, page, name], PUBLISH_TIMEOUT, tee=True)
    if code != 0:
        note_err("publishing %s failed (exit %d)" % (page, code))
        return EXIT_FAIL
    return EXIT_OK


def refresh_pages(sketch, publish, quiet_if_none=False):
    """Rebuild (and publish) every page made from sketch. The first
    failing build script's code is the result, so it reaches the caller."""
    pages = pages_of(sketch)
    if not pages:
        if quiet_if_none:
            return EXIT_OK
        raise usage_error("no emulator page was built from %s: build one with `%s emu PAGE_DIR %s`"
                          % (sketch, PROG, sketch))
    emcc = which("emcc")
    if emcc is None:
        if quiet_if_none:
            say("emulator pages of this sketch not rebuilt: emcc not on PATH (--no-emu skips this)")
            return EXIT_OK
        find_emcc()
    result = EXIT_OK
    for rec in pages:
        libs = [d for d in rec.get("libs", []) if os.path.isdir(d)]
        code = build_page(rec["page"], sketch, libs, emcc)
        if code == 0:
            record_page(rec["page"], sketch, libs)
            if publish:
                code = publish_page(rec["page"])
        if code != 0 and result == EXIT_OK:
            result = code
    return result


def cmd_emu_follow(args):
    if wants_help(args):
        return cmd_help(args)
    if len(args) > 1:
        raise usage_error("emu-follow takes at most one SKETCH_DIR")
    if which(PUBLISH_CMD) is None:
        raise usage_error("emu-follow runs only inside a chat sandbox: it needs the sandbox's "
                          "publish command (%s), which is not on PATH here" % PUBLISH_CMD)
    sketch = sketch_arg(args[0] if args else os.getcwd())
    return refresh_pages(sketch, publish=True)


# ---------------------------------------------------------------------------

COMMANDS = {
    "help": cmd_help,
    "build": cmd_build,
    "setup": cmd_setup,
    "boards": cmd_boards,
    "pins": cmd_pins,
    "where": cmd_where,
    "emu": cmd_emu,
    "emu-follow": cmd_emu_follow,
}


def main(argv):
    if hasattr(signal, "SIGPIPE"):
        # A closed pipe is an error to report, not a silent death.
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    if not argv or argv[0] in ("-h", "--help", "help"):
        return cmd_help(argv[1:])
    cmd = COMMANDS.get(argv[0])
    try:
        if cmd is None:
            raise usage_error("unknown command %r: `%s help` lists the commands" % (argv[0], PROG))
        return cmd(argv[1:])
    except Fail as f:
        note_err(f.msg)
        return f.code
    except KeyboardInterrupt:
        note_err("interrupted")
        return EXIT_FAIL
    except BrokenPipeError:
        return EXIT_FAIL
    except OSError as e:
        note_err("%s%s" % (e.strerror or e, ": " + e.filename if getattr(e, "filename", None) else ""))
        return EXIT_FAIL


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
