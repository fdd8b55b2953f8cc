#!/usr/bin/env python3
"""Writes tools/vxm/startup.order: the functions vxm runs in its short commands, in the order
they first run, then the variables they touch, for the linker to place side by side
(docs/startup.md).

    scripts/startup-order.py [BUILD_DIR]      (default build-release; needs valgrind)

The short commands (version, help, __contain, token with a fresh stored token, the relay role)
run under callgrind in a private home, version and help also as a person's own shell runs them
(no config folder named); every function of the program that ran is listed once. A contained
command (`__contain -- /bin/true`) runs too, in an empty home and in one with a developer's tool
places: valgrind knows no Landlock, so under it the run stops where the sandbox is entered, and
the steps after that (the mounts, the namespace's init, the command's start) are taken from
perf's samples of real runs, where perf can record (root, or perf_event_paranoid <= 1).
A name that later leaves the program is skipped by the linker, so the file goes stale
harmlessly; run this again when the start-up path changes.
"""
import bisect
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
vxm = os.path.abspath(os.path.join(build, "bin", "vxm"))
out_path = os.path.join(root, "tools", "vxm", "startup.order")

COMMANDS = [["version"], ["help"], ["__contain"], ["token"], ["__git-cred-relay"]]
CONTAIN = ["__contain", "--", "/bin/true"]
# Rounds of the contained command sampled by perf, and the sampling frequency: every function
# the sandbox's steps run is hit in some round.
PERF_ROUNDS, PERF_HZ = 400, 40000
PLAIN_COMMANDS = [["version"], ["help"]]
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


def data_symbols(program):
    """The program's variables (sorted start addresses, and (start, size, name) rows) and the
    address of its entry, from its symbol table."""
    rows, entry = [], None
    listing = subprocess.run(["nm", "-nS", "--defined-only", program], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if parts and parts[-1] == "_start":
            entry = int(parts[0], 16)
        elif len(parts) == 4 and parts[2] in ("b", "B", "d", "D", "u", "V", "v"):
            rows.append((int(parts[0], 16), max(int(parts[1], 16), 1), parts[3]))
    rows.sort()
    return [r[0] for r in rows], rows, entry


def data_touched(trace, symbols):
    """The variables a lackey memory trace touched, in the order first touched. The program is
    found where its first instruction ran: the loader runs first, from far above it."""
    starts, rows, entry = symbols
    base, order, seen = None, [], set()
    if entry is None:
        return order
    for line in open(trace, errors="replace"):
        if base is None:
            if line.startswith("I  "):
                at = int(line[3:].split(",")[0], 16)
                if at < 0x4000000 and (at - entry) % 4096 == 0:
                    base = at - entry
            continue
        if line[:3] not in (" S ", " L ", " M "):
            continue
        at = int(line[3:].split(",")[0], 16) - base
        i = bisect.bisect_right(starts, at) - 1
        if i >= 0 and at < rows[i][0] + rows[i][1] and rows[i][2] not in seen:
            seen.add(rows[i][2])
            order.append(rows[i][2])
    return order


def lived_in(home):
    """A home with the tool places a developer has, whose settings the sandbox shows as copies."""
    for d in (".cargo/bin", ".npm", ".ssh/config.d", ".config/git", "go/pkg/mod", ".cache/pip"):
        os.makedirs(os.path.join(home, d), exist_ok=True)
    files = {".gitconfig": "[user]\n\tname = Order\n[include]\n\tpath = .gitconfig-local\n",
             ".gitconfig-local": "[alias]\n\tst = status\n", ".config/git/ignore": "*.o\n",
             ".ssh/config": "Host x\n  HostName x.example\nInclude config.d/*\n", ".ssh/config.d/y": "Host y\n",
             ".ssh/known_hosts": "example.com ssh-ed25519 AAAA\n", ".npmrc": "prefix=/nowhere\n"}
    for name, text in files.items():
        with open(os.path.join(home, name), "w") as f:
            f.write(text)


def sampled(program, runs, work):
    """The program's functions perf saw in `runs` (argv, env) pairs, in the order first seen."""
    if not shutil.which("perf"):
        return []
    data = os.path.join(work, "perf.data")
    order = []
    for argv, env in runs:
        loop = ["sh", "-c", f'i=0; while [ $i -lt {PERF_ROUNDS} ]; do "$@" >/dev/null 2>&1; i=$((i+1)); done', "sh"] + argv
        r = subprocess.run(["perf", "record", "-q", "-F", str(PERF_HZ), "-o", data, "--"] + loop, env=env,
                           cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            print("startup-order: perf could not record here; the sandbox's own steps stay unordered")
            return []
        listing = subprocess.run(["perf", "script", "-i", data, "--no-demangle", "-F", "ip,sym,dso"],
                                 capture_output=True, text=True).stdout
        for line in listing.splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[-1] == f"({program})":
                name = parts[1]
                if NAME.match(name):
                    order.append(name)
    return order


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
        # A person's own shell names no config folder: the account choice then takes another way.
        plain = {k: v for k, v in env.items() if not k.startswith("VEXMOOR_")}
        # The entry and the C runtime's start code run first of all; callgrind does not name
        # them as the program's.
        first = ["_start", "frame_dummy", "register_tm_clones", "deregister_tm_clones", "__do_global_dtors_aux"]
        seen, order = set(first), list(first)
        seen_data, data = set(), []
        program = os.path.realpath(vxm)
        symbols = data_symbols(program)
        lived = os.path.join(home, "lived")
        os.makedirs(lived)
        lived_in(lived)
        # The contained command works in a folder of its own, as a chat's does.
        work = os.path.join(home, "work")
        os.makedirs(work)
        run = os.path.join(home, "run")
        os.makedirs(run, mode=0o700)
        contained = [dict(env, XDG_RUNTIME_DIR=run), dict(env, HOME=lived, XDG_RUNTIME_DIR=run)]
        runs = [(plain, a) for a in PLAIN_COMMANDS] + [(env, a) for a in COMMANDS] + [(e, CONTAIN) for e in contained]
        for run_env, args in runs:
            profile = os.path.join(home, "callgrind.out")
            subprocess.run(["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={profile}",
                            vxm] + args, env=run_env, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            for name in functions_run(profile, program):
                if name not in seen:
                    seen.add(name)
                    order.append(name)
            # The variables too: a file's variables are placed together, so naming one it
            # touches brings them beside the others the start writes (its first writes are page
            # faults, as the code's first runs are).
            trace = os.path.join(home, "lackey.out")
            subprocess.run(["valgrind", "--tool=lackey", "--trace-mem=yes", f"--log-file={trace}", vxm] + args,
                           env=run_env, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            for name in data_touched(trace, symbols):
                if name not in seen_data:
                    seen_data.add(name)
                    data.append(name)
        for name in sampled(program, [([vxm] + CONTAIN, e) for e in contained], work):
            if name not in seen:
                seen.add(name)
                order.append(name)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if not order:
        sys.exit("startup-order: callgrind recorded no function of the program")
    with open(out_path, "w") as f:
        f.write("\n".join(order + data) + "\n")
    print(f"startup-order: {len(order)} functions and {len(data)} variables written to "
          f"{os.path.relpath(out_path, root)}")


if __name__ == "__main__":
    main()
