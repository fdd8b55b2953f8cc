#!/usr/bin/env python3
"""Tests of fw.py, run as a real child process against real folders.

The toolchain is replaced by small fake programs on a temporary PATH (an
arduino-cli, emcc, a page build script) that do what the real ones would do
to the file system, so the tests run offline in a few seconds.

Run: python3 fw_test.py
"""

import fcntl
import hashlib
import json
import os
import select
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FW = os.path.join(HERE, "fw.py")

# One fake arduino-cli for builds and for setup. It reads its config file
# (as the own install passes one) to find its folders, and keeps what it
# "installed" in $FAKE_STATE.
FAKE_CLI = r'''#!@PYTHON@
import json, os, sys

args = sys.argv[1:]
state = os.environ.get("FAKE_STATE", "/nonexistent")
cfg = {}
if args[:1] == ["--config-file"]:
    for line in open(args[1]):
        line = line.strip()
        if ":" in line and not line.startswith("-"):
            k, v = line.split(":", 1)
            cfg[k.strip()] = v.strip()
    args = args[2:]
fmt_json = "--format" in args
words = [a for a in args if not a.startswith("--")]
with open(os.path.join(state, "calls.log"), "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\n")

def opt(name):
    return args[args.index(name) + 1] if name in args else None

def mark(name):
    return os.path.exists(os.path.join(state, name))

if words[:1] == ["version"]:
    print("arduino-cli  Version: " + os.environ.get("FAKE_VERSION", "1.6.0") + " Commit: fake Date: today")
elif words[:2] == ["core", "list"]:
    plats = []
    if mark("core-installed") or os.environ.get("FAKE_CORE_PRESENT"):
        plats.append({"id": "m5stack:esp32", "installed_version": "3.3.10"})
    print(json.dumps({"platforms": plats}))
elif words[:2] == ["lib", "list"]:
    print(json.dumps({"installed_libraries": []}))
elif words[:2] == ["core", "update-index"]:
    if mark("index-fails-once") and not mark("index-failed"):
        open(os.path.join(state, "index-failed"), "w").close()
        print("Error updating index: connection reset"); sys.exit(1)
    src = os.environ["FAKE_INDEX"]
    dst = os.path.join(cfg["data"], os.path.basename(src))
    open(dst, "w").write(open(src).read())
elif words[:2] == ["core", "install"]:
    archive = os.path.join(cfg["downloads"], "packages", os.environ["FAKE_ARCHIVE"])
    if not os.path.isfile(archive):
        print("would download " + archive); sys.exit(1)
    tools = os.path.join(cfg["data"], "packages", "m5stack", "tools")
    for name, ver in (("esptool_py", "5.0"), ("esp-x32", "2507"), ("esp-rv32", "2507"), ("openocd-esp32", "0.12")):
        d = os.path.join(tools, name, ver)
        if not os.path.isdir(d):
            os.makedirs(d)
            open(os.path.join(d, "real-tool"), "w").close()
    open(os.path.join(state, "core-installed"), "w").close()
elif words[:2] == ["lib", "update-index"]:
    pass
elif words[:2] == ["lib", "search"]:
    header = words[2].split(":", 1)[1]
    libs = []
    if header == "Foo.h":
        libs = [{"name": "FooLib", "latest": {"version": "1.0.0", "provides_includes": ["Foo.h"]}}]
    print(json.dumps({"libraries": libs, "status": "success"}))
elif words[:2] == ["lib", "install"]:
    for spec in words[2:]:
        name, _, ver = spec.partition("@")
        open(os.path.join(state, "lib-" + name), "w").close()
        if cfg.get("user"):
            d = os.path.join(cfg["user"], "libraries", name)
            os.makedirs(d, exist_ok=True)
            open(os.path.join(d, "library.properties"), "w").write("name=%s\nversion=%s\n" % (name, ver or "9.9.9"))
elif words[:1] == ["compile"]:
    sketch = words[-1]
    name = os.path.basename(sketch.rstrip("/"))
    mode = os.environ.get("FAKE_MODE", "ok")
    if mode == "fail":
        print(sketch + "/" + name + ".ino:3:1: error: 'nope' was not declared in this scope")
        print("Error during build: exit status 1")
        sys.exit(1)
    if mode == "header" and not mark("lib-FooLib"):
        print(sketch + "/" + name + ".ino:1:10: fatal error: Foo.h: No such file or directory")
        print("compilation terminated.")
        sys.exit(1)
    size = int(os.environ.get("FAKE_SIZE", "1000000"))
    layout = opt("--fqbn").rsplit("PartitionScheme=", 1)[-1]
    cap = {"default_8MB": 3342336, "default": 1310720}[layout]
    pct = size * 100 // cap
    print("Sketch uses %d bytes (%d%%) of program storage space. Maximum is %d bytes." % (size, pct, cap))
    print("Global variables use 40000 bytes (12%) of dynamic memory, leaving 287680 bytes for local variables. Maximum is 327680 bytes.")
    if size > cap:
        print("Sketch too big; see https://support.arduino.cc/hc/en-us/articles/360013825179 for tips on reducing it.")
        print("Error during build: text section exceeds available space in board")
        sys.exit(1)
    out = opt("--output-dir")
    for suffix, n in ((".ino.bin", size), (".ino.merged.bin", size + 65536),
                      (".ino.bootloader.bin", 15000), (".ino.partitions.bin", 3072)):
        with open(os.path.join(out, name + suffix), "wb") as f:
            f.write(b"\xe9" * n)
else:
    print("fake arduino-cli: unhandled " + " ".join(args)); sys.exit(3)
'''

FAKE_EMCC = "#!/bin/sh\necho 'emcc (Emscripten gcc/clang-like replacement) 4.0.0'\n"

PAGE_SCRIPT = """#!/bin/sh
# a page build script: writes unit.js and unit.wasm, or fails on request
echo "page build: sketch=$1 emcc=$EMCC libs=$FW_LIBS"
[ -n "$PAGE_EXIT" ] && exit "$PAGE_EXIT"
echo 'var Module={};' > unit.js
printf '\\0asm\\1\\0\\0\\0' > unit.wasm
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def make_sketch(root, rel):
    d = os.path.join(root, rel)
    write(os.path.join(d, os.path.basename(rel) + ".ino"), "void setup() {}\nvoid loop() {}\n")
    return d


class FwCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="fw-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.bin = os.path.join(self.tmp, "bin")
        self.state = os.path.join(self.tmp, "state")
        for d in (self.home, self.bin, self.state):
            os.makedirs(d)
        git = shutil.which("git")
        if git:
            os.symlink(git, os.path.join(self.bin, "git"))

    def env(self, **extra):
        env = {"HOME": self.home, "PATH": self.bin, "FAKE_STATE": self.state,
               "LANG": "C.UTF-8", "GIT_CONFIG_NOSYSTEM": "1"}
        env.update(extra)
        return env

    def fw(self, *args, cwd=None, **extra):
        return subprocess.run([sys.executable, FW] + list(args), cwd=cwd or self.tmp,
                              env=self.env(**extra), capture_output=True, text=True, timeout=60)

    def fake_cli(self, where=None):
        path = os.path.join(where or self.bin, "arduino-cli")
        write(path, FAKE_CLI.replace("@PYTHON@", sys.executable), 0o755)
        return path

    def calls(self):
        try:
            with open(os.path.join(self.state, "calls.log")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def assertFails(self, r, code, *words):
        self.assertEqual(r.returncode, code, r.stdout + r.stderr)
        self.assertTrue(r.stderr.startswith("fw: "), r.stderr)
        for w in words:
            self.assertIn(w, r.stderr)


class CommandLineTest(FwCase):
    def test_usage(self):
        for args in ([], ["-h"], ["--help"], ["help"]):
            with self.subTest(args=args):
                r = self.fw(*args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("usage:", r.stdout)
                for cmd in ("build", "setup", "boards", "pins", "where", "emu", "emu-follow"):
                    self.assertIn(cmd, r.stdout)
                self.assertEqual(r.stderr, "")

    def test_usage_errors(self):
        cases = [
            (["frobnicate"], "unknown command"),
            (["pins", "nope"], "unknown pin group"),
            (["pins", "libs", "core"], "at most one group"),
            (["build", "--bogus"], "unknown option --bogus"),
            (["build", "--board", "uno"], "unknown board"),
            (["build", "--partition"], "--partition needs a value"),
            (["boards", "extra"], "no arguments"),
            (["setup", "--everything"], "unknown argument"),
            (["emu"], "needs PAGE_DIR"),
            (["build", os.path.join(self.tmp, "missing")], "no such folder"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                r = self.fw(*args)
                self.assertFails(r, 2, words)
                self.assertEqual(r.stdout, "")

    def test_boards(self):
        r = self.fw("boards")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("cardputer", r.stdout)
        self.assertIn("m5stack:esp32:m5stack_cardputer", r.stdout)
        self.assertRegex(r.stdout, r"layout default_8MB \(3 MB app with OTA")
        self.assertRegex(r.stdout, r"other +default \(")

    def test_pins(self):
        libs = ["M5Cardputer@1.1.1", "M5Unified@0.3.0", "M5GFX@0.3.0"]
        table = {
            "arduino-cli": ["arduino-cli@1.6.0"],
            "core": ["m5stack:esp32@3.3.10"],
            "libs": libs,
            "extra": ["WebSockets@2.7.2"],
            "all": ["arduino-cli@1.6.0", "m5stack:esp32@3.3.10"] + libs + ["WebSockets@2.7.2"],
        }
        for group, want in table.items():
            with self.subTest(group=group):
                r = self.fw("pins", group)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.splitlines(), want)
        self.assertEqual(self.fw("pins").stdout, self.fw("pins", "all").stdout)

    def test_where(self):
        r = self.fw("where")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("~/.vexmoor/fw", r.stdout)
        self.assertRegex(r.stdout, r"arduino-cli +none: .*setup")
        self.assertRegex(r.stdout, r"Emscripten +not found")
        self.fake_cli()
        r = self.fw("where", FAKE_CORE_PRESENT="1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("arduino-cli  1.6.0, %s (pinned 1.6.0)" % os.path.join(self.bin, "arduino-cli"), r.stdout)
        self.assertIn("m5stack:esp32 3.3.10 (pinned 3.3.10)", r.stdout)
        self.assertIn("M5Cardputer not installed (pinned 1.1.1)", r.stdout)

    def test_emu_follow_outside_sandbox(self):
        make_sketch(self.tmp, "blink")
        r = self.fw("emu-follow", os.path.join(self.tmp, "blink"))
        self.assertFails(r, 2, "sandbox", "publish")


class BuildTest(FwCase):
    def build(self, *args, **extra):
        extra.setdefault("FAKE_CORE_PRESENT", "1")
        return self.fw("build", *args, **extra)

    def test_no_toolchain_names_setup(self):
        sketch = make_sketch(self.tmp, "blink")
        r = self.build(sketch)
        self.assertFails(r, 2, "arduino-cli not found", "setup")
        self.assertFalse(os.path.exists(os.path.join(sketch, "build")))
        write(os.path.join(self.tmp, "pio", "platformio.ini"), "[env:cardputer]\nboard = m5stack-stamps3\n")
        r = self.build(os.path.join(self.tmp, "pio"))
        self.assertFails(r, 2, "pio is not on PATH")

    def test_sketch_finding(self):
        self.fake_cli()
        # Sketches in skipped folders, below three levels, or whose .ino is
        # not named after the folder do not count.
        root = os.path.join(self.tmp, "repo")
        make_sketch(root, ".hidden/ghost")
        make_sketch(root, "build/old")
        make_sketch(root, "node_modules/dep")
        make_sketch(root, "libraries/lib")
        make_sketch(root, "a/b/c/deep")
        write(os.path.join(root, "misnamed", "other.ino"), "")
        r = self.build(root, "--no-pull")
        self.assertFails(r, 2, "no sketch in " + root)

        found = make_sketch(root, "fw/blink")
        make_sketch(found, "examples/demo")  # inside a sketch: its own content
        r = self.build(root, "--no-pull")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(found, "build", "blink.bin")))

        make_sketch(root, "x/y/second")
        r = self.build(root, "--no-pull")
        self.assertFails(r, 2, "several sketches", "fw/blink", os.path.join("x", "y", "second"))

        # DIR itself wins when it is a sketch, whatever lies below it.
        r = self.build(found, "--no-pull")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_build_writes_out(self):
        self.fake_cli()
        sketch = make_sketch(self.tmp, "blink")
        have_git = shutil.which("git") is not None
        if have_git:
            for cmd in (["init", "-q"], ["add", "."],
                        ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"]):
                subprocess.run(["git"] + cmd, cwd=sketch, check=True, env=self.env())
        r = self.build(sketch, FAKE_SIZE="1000000")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = os.path.join(sketch, "build")
        image = os.path.join(out, "blink.bin")
        self.assertEqual(os.path.getsize(image), 1000000)
        for n in ("blink.merged.bin", "blink.bootloader.bin", "blink.partitions.bin"):
            self.assertTrue(os.path.isfile(os.path.join(out, n)), n)
        with open(os.path.join(out, ".gitignore")) as f:
            self.assertIn("*", f.read().splitlines())
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], "[attached %s]" % image)
        self.assertIn("image     1,000,000 bytes", lines)
        self.assertIn("app space 30% of 3,342,336 bytes", lines)
        self.assertIn("layout    default_8MB (3 MB app with OTA, 8 MB flash)", lines)
        self.assertRegex(r.stdout, r"toolchain arduino-cli 1\.6\.0, m5stack:esp32 3\.3\.10")
        self.assertRegex(r.stdout, r"built     .* sketch " + sketch)
        self.assertNotIn("warning", r.stdout)
        compile_call = [c for c in self.calls() if "compile" in c][-1]
        self.assertIn("m5stack:esp32:m5stack_cardputer:PartitionScheme=default_8MB", compile_call)
        if have_git:
            self.assertRegex(r.stdout, r"commit    [0-9a-f]{12} \(clean\)")
            with open(os.path.join(sketch, "blink.ino"), "a") as f:
                f.write("// edit\n")
            r = self.build(sketch, "--partition", "default", FAKE_SIZE="500000")
            self.assertRegex(r.stdout, r"commit    [0-9a-f]{12} \(dirty\)")
        else:
            self.assertIn("commit    none (", r.stdout)
            r = self.build(sketch, "--partition", "default", FAKE_SIZE="500000")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("layout    default (1.25 MB app with OTA, 4 MB layout)", r.stdout)
        self.assertEqual(os.path.getsize(image), 500000)
        compile_call = [c for c in self.calls() if "compile" in c][-1]
        self.assertIn("m5stack:esp32:m5stack_cardputer:PartitionScheme=default", compile_call)

    def test_size_limits(self):
        self.fake_cli()
        cases = [
            # (args, size, exit, text that must appear, where)
            ([], "3100000", 0, "warning: the image fills 93% of the app space", "stdout"),
            ([], "3000000", 0, None, "stdout"),
            ([], "3400000", 1, "no layout of M5Stack Cardputer has a bigger app", "stderr"),
            (["--partition", "default"], "1400000", 1, "fix: build with --partition default_8MB", "stderr"),
        ]
        for args, size, code, text, stream in cases:
            with self.subTest(args=args, size=size):
                sketch = make_sketch(tempfile.mkdtemp(dir=self.tmp), "big")
                r = self.build(sketch, "--no-pull", *args, FAKE_SIZE=size)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                image = os.path.join(sketch, "build", "big.bin")
                if code == 0:
                    self.assertTrue(r.stdout.rstrip().endswith("[attached %s]" % image))
                    if text:
                        self.assertIn(text, r.stdout)
                    else:
                        self.assertNotIn("warning", r.stdout)
                else:
                    self.assertFails(r, 1, "sketch too big", text)
                    self.assertFalse(os.path.exists(image))
                    self.assertNotIn("[attached", r.stdout)

    def test_compile_failure(self):
        self.fake_cli()
        sketch = make_sketch(self.tmp, "broken")
        r = self.build(sketch, FAKE_MODE="fail")
        self.assertFails(r, 1, "compile of broken failed")
        self.assertIn("'nope' was not declared", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(sketch, "build", "broken.bin")))

    def test_missing_header_is_installed(self):
        self.fake_cli()
        sketch = make_sketch(self.tmp, "needsfoo")
        r = self.build(sketch, FAKE_MODE="header")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("installing library FooLib for Foo.h", r.stdout)
        installs = [c for c in self.calls() if c[:2] == ["lib", "install"]]
        self.assertEqual(installs, [["lib", "install", "FooLib"]])
        self.assertEqual(sum(1 for c in self.calls() if "compile" in c), 2)

    def test_waits_for_build_of_same_layout(self):
        self.fake_cli()
        sketch = make_sketch(self.tmp, "blink")
        lock = os.path.join(self.home, ".vexmoor", "fw", "cache", "cardputer-default_8MB.lock")
        os.makedirs(os.path.dirname(lock))
        fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o644)
        fcntl.flock(fd, fcntl.LOCK_EX)
        proc = subprocess.Popen([sys.executable, FW, "build", sketch], env=self.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        said = b""
        try:
            # Once it says it waits, it has found the lock held.
            end = time.monotonic() + 60
            while b"waiting for another" not in said and time.monotonic() < end:
                if select.select([proc.stdout], [], [], 0.5)[0]:
                    piece = os.read(proc.stdout.fileno(), 4096)
                    if not piece:
                        break
                    said += piece
            self.assertIn(b"waiting for another", said)
            # Another layout has its own lock and goes ahead meanwhile.
            other = self.build(make_sketch(tempfile.mkdtemp(dir=self.tmp), "other"),
                               "--partition", "default", FAKE_SIZE="1000")
            self.assertEqual(other.returncode, 0, other.stdout + other.stderr)
            self.assertIsNone(proc.poll(), "build did not wait for the lock")
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)
        out, err = proc.communicate(timeout=30)
        out = said.decode() + out
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("waiting for another cardputer build with layout default_8MB", out)
        self.assertIn("[attached", out)


class EmuTest(FwCase):
    def test_emu(self):
        sketch = make_sketch(self.tmp, "blink")
        page = os.path.join(self.tmp, "page")
        write(os.path.join(page, "build.sh"), PAGE_SCRIPT, 0o755)
        r = self.fw("emu", page, sketch)
        self.assertFails(r, 2, "emcc")
        write(os.path.join(self.bin, "emcc"), FAKE_EMCC, 0o755)
        libdir = os.path.join(self.tmp, "mylib")
        os.makedirs(libdir)
        for exit_code in (0, 3):
            with self.subTest(exit_code=exit_code):
                extra = {"PAGE_EXIT": str(exit_code)} if exit_code else {}
                r = self.fw("emu", page, sketch, "--lib", libdir, **extra)
                self.assertEqual(r.returncode, exit_code, r.stdout + r.stderr)
                self.assertIn("page build: sketch=%s emcc=%s libs=%s" % (
                    sketch, os.path.join(self.bin, "emcc"), libdir), r.stdout)
        for n in ("unit.js", "unit.wasm"):
            self.assertTrue(os.path.isfile(os.path.join(page, n)))
        with open(os.path.join(self.home, ".vexmoor", "fw", "emu-pages.json")) as f:
            pages = json.load(f)["pages"]
        self.assertEqual([(p["page"], p["sketch"], p["libs"]) for p in pages], [(page, sketch, [libdir])])


class SetupTest(FwCase):
    """Setup against file:// addresses laid out like the real downloads."""

    def lay_out_downloads(self):
        dl = os.path.join(self.tmp, "downloads")
        # arduino-cli release folder: the archive and its checksum list.
        pkg = os.path.join(self.tmp, "pkg")
        self.fake_cli(pkg)
        asset = "arduino-cli_1.6.0_Linux_64bit.tar.gz"
        os.makedirs(dl)
        with tarfile.open(os.path.join(dl, asset), "w:gz") as tar:
            tar.add(os.path.join(pkg, "arduino-cli"), arcname="arduino-cli")
            tar.add(__file__, arcname="LICENSE.txt")
        with open(os.path.join(dl, asset), "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        write(os.path.join(dl, "arduino-cli_1.6.0_checksums.txt"), "%s  %s\n" % (sha, asset))
        # The core archive at the vendor, a corrupt copy at the mirror.
        archive = b"core archive bytes " * 1000
        name = "esp32-3.3.10.zip"
        with open(os.path.join(dl, name), "wb") as f:
            f.write(archive)
        mirror = os.path.join(self.tmp, "mirror")
        write(os.path.join(mirror, name), "tampered")
        index = {"packages": [{"name": "m5stack", "platforms": [{
            "architecture": "esp32", "version": "3.3.10", "archiveFileName": name,
            "url": "file://" + os.path.join(dl, name),
            "checksum": "SHA-256:" + hashlib.sha256(archive).hexdigest(), "size": str(len(archive)),
            "toolsDependencies": [
                {"packager": "m5stack", "name": n, "version": v}
                for n, v in (("esptool_py", "5.0"), ("esp-x32", "2507"), ("esp-rv32", "2507"),
                             ("openocd-esp32", "0.12"))]}]}]}
        index_path = os.path.join(self.tmp, "package_m5stack_index.json")
        write(index_path, json.dumps(index))
        return {
            "VXM_FW_CLI_URL": "file://" + dl + "/",
            "VXM_FW_MIRROR": "file://" + mirror + "/",
            "VXM_FW_INDEX_URL": "file://" + index_path,
            "FAKE_INDEX": index_path,
            "FAKE_ARCHIVE": name,
        }

    def test_setup(self):
        env = self.lay_out_downloads()
        open(os.path.join(self.state, "index-fails-once"), "w").close()
        r = self.fw("setup", **env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        root = os.path.join(self.home, ".vexmoor", "fw")
        self.assertTrue(os.access(os.path.join(root, "bin", "arduino-cli"), os.X_OK))
        self.assertIn("trying once more", r.stdout)
        self.assertIn("not usable: size", r.stdout)  # the mirror's copy was refused
        staged = os.path.join(root, "data", "staging", "packages", env["FAKE_ARCHIVE"])
        with open(staged, "rb") as f:
            self.assertTrue(f.read().startswith(b"core archive bytes"))
        tools = os.path.join(root, "data", "packages", "m5stack", "tools")
        self.assertTrue(os.path.isfile(os.path.join(tools, "esp-rv32", "2507", ".fw-placeholder")))
        self.assertTrue(os.path.isfile(os.path.join(tools, "openocd-esp32", "0.12", ".fw-placeholder")))
        self.assertTrue(os.path.isfile(os.path.join(tools, "esptool_py", "5.0", "real-tool")))
        installs = [c for c in self.calls() if "install" in c and "lib" in c]
        self.assertEqual(installs[-1][-5:], ["--no-deps", "M5Cardputer@1.1.1", "M5Unified@0.3.0",
                                             "M5GFX@0.3.0", "WebSockets@2.7.2"])
        self.assertIn("toolchain ready", r.stdout)

        # A second run keeps what is there; --all-chips swaps placeholders
        # for the real tools.
        r = self.fw("setup", **env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("arduino-cli 1.6.0 already in", r.stdout)
        self.assertIn("libraries already at their pinned versions", r.stdout)
        r = self.fw("setup", "--all-chips", **env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(tools, "esp-rv32", "2507", "real-tool")))

        # The own install is what builds and where use from now on.
        r = self.fw("where")
        self.assertIn("own install ~/.vexmoor/fw/bin/arduino-cli", r.stdout)
        self.assertIn("M5Cardputer 1.1.1 (pinned 1.1.1)", r.stdout)

    def test_setup_unreachable(self):
        r = self.fw("setup", VXM_FW_CLI_URL="file://" + os.path.join(self.tmp, "nowhere") + "/")
        self.assertFails(r, 1, "cannot fetch arduino-cli_1.6.0_checksums.txt")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vexmoor", "fw", "bin", "arduino-cli")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
