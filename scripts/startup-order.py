#!/usr/bin/env python3
"""Writes tools/vxm/startup.order: the functions vxm runs in its short commands, in the order
they first run, for the linker to place side by side (docs/startup.md).

    scripts/startup-order.py [BUILD_DIR]      (default build-release; needs valgrind)

The short commands (version, help, __contain, token with a fresh stored token, the relay role)
run under callgrind in a private home; every function of the program that ran is listed once.
A name that later leaves the program is skipped by the linker, so the file goes stale
harmlessly; run this again when the start-up path changes.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(here)
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build-release")
vxm = os.path.join(build, "bin", "vxm")
out_path = os.path.join(root, "tools", "vxm", "startup.order")

COMMANDS = [["version"], ["help"], ["__contain"], ["token"], ["__git-cred-relay"]]
NAME = re.compile(r"^[A-Za-z_.$][\w.$]*$")


def functions_run(path, program):
    """The program's functions in a callgrind file, in the order they appear. Names are
    compressed: "(N) name" defines id N (in fn=, cfn=, ob= or cob= lines), "(N)" reuses it."""
    objects, names, order = {}, {}, []
    current = None
    for line in open(path, errors="replace"):
        m = re.match(r"^(c?ob|c?fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
        if not m:
            continue
        kind, ident, name = m.groups()
        table = objects if kind.endswith("ob") else names
        if name:
            table[ident] = name
        if kind == "ob":
            current = objects.get(ident)
        elif kind == "fn" and current == program:
            order.append(names.get(ident))
    return [n for n in order if n and NAME.match(n)]


def main():
    if not os.access(vxm, os.X_OK):
        sys.exit(f"startup-order: no vxm at {vxm} (cmake -B {build} -DCMAKE_BUILD_TYPE=Release, then build)")
    if not shutil.which("valgrind"):
        sys.exit("startup-order: needs valgrind (apt-get install valgrind)")
    home = tempfile.mkdtemp()
    try:
        server = "http://127.0.0.1:9"
        config = os.path.join(home, "config")
        os.makedirs(config, mode=0o700)
        creds = os.path.join(config, "credentials.json")
        with open(creds, "w") as f:
            json.dump({server: {"server": server, "refresh_token": "order-refresh", "access_token": "order-access",
                                "access_expires": int(time.time()) + 365 * 86400}}, f)
        os.chmod(creds, 0o600)
        env = dict(os.environ, HOME=home, VEXMOOR_CONFIG_DIR=config, VEXMOOR_CREDENTIALS="file",
                   VEXMOOR_URL=server, XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        seen, order = set(), []
        program = os.path.realpath(vxm)
        for args in COMMANDS:
            profile = os.path.join(home, "callgrind.out")
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={profile}",
                            vxm] + args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            for name in functions_run(profile, program):
                if name not in seen:
                    seen.add(name)
                    order.append(name)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if not order:
        sys.exit("startup-order: callgrind recorded no function of the program")
    with open(out_path, "w") as f:
        f.write("\n".join(order) + "\n")
    print(f"startup-order: {len(order)} functions written to {os.path.relpath(out_path, root)}")


if __name__ == "__main__":
    main()
