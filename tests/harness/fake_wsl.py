#!/usr/bin/env python3
"""A stand-in for the WSL launcher (wsl.exe) on a computer without WSL.

Each folder in $VEXMOOR_WSL_ROOT (else $FAKE_WSL_ROOT) is a distribution's root file system;
one holding a file ".stopped" is installed but not running. The distribution's home folder inside Linux is the
text of its ".wsl-home" file, else /home/me. Listings are printed as the real launcher prints
them: UTF-16LE with a byte-order mark and CRLF line ends. A command runs on this computer with
HOME set to that home, its program and --cd folder taken from the distribution's root when
they are absolute paths that exist there; "sh -c" or "sh -lc" with a script "exec PROGRAM ARGS"
runs PROGRAM the same way, and a variable that WSLENV shares whose value is an absolute path
that exists there is given that path on this computer. With $FAKE_WSL_LOG set, each run appends its arguments to that
file as one JSON line.
"""
import json
import os
import shlex
import subprocess
import sys

# Agent tabs start their programs without our own variables; FAKE_WSL_ROOT reaches them.
root = os.environ.get("VEXMOOR_WSL_ROOT") or os.environ.get("FAKE_WSL_ROOT", "")


def distros(running):
    if not root or not os.path.isdir(root):
        return []
    names = sorted(n for n in os.listdir(root) if not n.startswith(".") and os.path.isdir(os.path.join(root, n)))
    if running:
        names = [n for n in names if not os.path.exists(os.path.join(root, n, ".stopped"))]
    return names


def out16(text):
    sys.stdout.buffer.write(b"\xff\xfe" + text.encode("utf-16-le"))
    sys.stdout.buffer.flush()


args = sys.argv[1:]
if os.environ.get("FAKE_WSL_LOG"):
    with open(os.environ["FAKE_WSL_LOG"], "a") as f:
        f.write(json.dumps(sys.argv) + "\n")
if args and args[0] in ("-l", "--list"):
    out16("".join(n + "\r\n" for n in distros("--running" in args)))
    sys.exit(0)

distro, cd, i = None, None, 0
while i < len(args):
    a = args[i]
    if a in ("-d", "--distribution") and i + 1 < len(args):
        distro, i = args[i + 1], i + 2
    elif a == "--cd" and i + 1 < len(args):
        cd, i = args[i + 1], i + 2
    elif a in ("--", "-e", "--exec"):
        i += 1
        break
    else:
        break
cmd = args[i:]
running = distros(True)
if distro is None:
    distro = running[0] if running else None
if distro not in running:
    out16("There is no distribution with the supplied name.\r\n")
    sys.exit(1)

base = os.path.join(root, distro)
home = "/home/me"
try:
    with open(os.path.join(base, ".wsl-home")) as f:
        home = f.read().strip() or home
except OSError:
    pass


def local(p):
    return base + p if p.startswith("/") else p


env = dict(os.environ, HOME=home, WSL_DISTRO_NAME=distro)
# A variable shared through WSLENV that names a folder of the distribution means that folder.
for name in os.environ.get("WSLENV", "").split(":"):
    name = name.split("/")[0]
    value = env.get(name, "")
    if name and value.startswith("/") and os.path.exists(local(value)):
        env[name] = local(value)
cwd = local(home) if cd in (None, "~") else local(cd)
if not os.path.isdir(cwd):
    cwd = None
if not cmd:
    sys.exit(0)
if len(cmd) == 3 and cmd[0] == "sh" and cmd[1] in ("-c", "-lc") and cmd[2].startswith("exec "):
    cmd = shlex.split(cmd[2][len("exec "):])
if cmd[0].startswith("/") and os.path.exists(local(cmd[0])):
    cmd[0] = local(cmd[0])
try:
    sys.exit(subprocess.run(cmd, env=env, cwd=cwd).returncode)
except OSError as e:
    sys.stderr.write(f"wsl: {cmd[0]}: {e}\n")
    sys.exit(1)
