#!/usr/bin/env python3
"""A remote terminal driven from a pseudo terminal here, against OpenSSH to a local sshd in the
same run: a key's echo (`stty -icanon`, KEYS keys GAP ms apart, each written to the local pty
until its echo is read there) through `vxm remote new beta -- /bin/sh` against the same keys
through `ssh -t -p PORT 127.0.0.1 /bin/sh` (goal: median at most 1.0x, 90th percentile at most
1.2x), with a bare local pty beside them; and `cat` of 64 MiB the same two ways (goal: at least
1.0x the rate of `ssh -t`). The sshd is the bench's own: its own configuration, host key,
authorized key and loopback port, started here and stopped at the end; the system's sshd and
its files are never used. Two devices with their own folders and B's connector through the
devservice's relay, as connector.py pairs them; every byte on loopback. Reports only.
Usage: remote_keys.py BIN_DIR"""
import importlib.util
import os
import pty
import pwd
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
where = importlib.util.spec_from_file_location("connector_bench", os.path.join(HERE, "connector.py"))
rc = importlib.util.module_from_spec(where)
where.loader.exec_module(rc)
ROUNDS = int(os.environ.get("ROUNDS", "5"))
KEYS = int(os.environ.get("KEYS", "40"))
GAP = float(os.environ.get("GAP_MS", "20")) / 1000
SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Sshd:
    """An sshd of the bench's own on a loopback port: its own host key, configuration and
    authorized key in `root`, the person running the bench its only user."""

    def __init__(self, root, env):
        self.dir = os.path.join(root, "sshd")
        os.makedirs(self.dir, mode=0o700)
        d = self.dir
        for name in ("host", "id"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, name)], check=True,
                           env=env, stdout=subprocess.DEVNULL)
        shutil.copy(os.path.join(d, "id.pub"), os.path.join(d, "authorized_keys"))
        me = pwd.getpwuid(os.getuid()).pw_name
        self.port = free_port()
        with open(os.path.join(d, "sshd_config"), "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {d}/host
PidFile {d}/sshd.pid
AuthorizedKeysFile {d}/authorized_keys
AllowUsers {me}
PermitRootLogin {"prohibit-password" if os.getuid() == 0 else "no"}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PrintMotd no
PrintLastLog no
Banner none
X11Forwarding no
AllowTcpForwarding no
AcceptEnv LANG
LogLevel ERROR
""")
        with open(os.path.join(d, "known_hosts"), "w") as f, open(os.path.join(d, "host.pub")) as pub:
            f.write(f"[127.0.0.1]:{self.port} {pub.read()}")
        # Run as root, sshd wants its separation folder; it is made only where it is missing.
        if os.getuid() == 0 and not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.p = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(d, "sshd_config")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "sshd.log"), "w"))
        self.argv = ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", os.path.join(d, "id"),
                     "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=" + os.path.join(d, "known_hosts"),
                     "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                     "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", "ControlMaster=no",
                     "-o", "ControlPath=none", "-o", "ServerAliveInterval=0"]
        until = time.time() + 30
        while time.time() < until:
            if subprocess.run(self.argv + ["127.0.0.1", "true"], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60).returncode == 0:
                # An sshd not run as root gives a terminal only where the pseudo terminals are
                # made in the group it wants ("tty"), which it cannot change itself.
                t = subprocess.run(self.argv + ["-tt", "127.0.0.1", "true"], env=env, stdin=subprocess.PIPE,
                                   capture_output=True, text=True, timeout=60)
                if t.returncode != 0:
                    self.close()
                    raise RuntimeError("the bench's sshd gives no terminal here (run the bench as root): " +
                                       " ".join(open(os.path.join(d, "sshd.log")).read().split()[-12:]))
                return
            if self.p.poll() is not None:
                break
            time.sleep(0.1)
        with open(os.path.join(d, "sshd.log")) as f:
            raise RuntimeError("the bench's sshd does not answer: " + f.read()[-2000:])

    def close(self):
        self.p.terminate()
        self.p.wait(30)


class Pty:
    """A program on a pseudo terminal here, read from its master."""

    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.execve(argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0], path=env["PATH"]), argv, env)
            finally:
                os._exit(127)
        self.seen = b""

    def until(self, token, limit=60):
        """Reads until `token` (or, for a tuple, any of them) has come, and drops what came up to it."""
        tokens = token if isinstance(token, tuple) else (token,)
        end = time.time() + limit
        while not any(t in self.seen for t in tokens):
            left = end - time.time()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise RuntimeError("no %r on the terminal; it shows %r" % (token, self.seen[-400:]))
            try:
                b = os.read(self.fd, 1 << 16)
            except OSError:
                b = b""
            if not b:
                raise RuntimeError("the terminal ended before %r; it showed %r" % (token, self.seen[-400:]))
            self.seen += b
        at = min((self.seen.index(t) + len(t) for t in tokens if t in self.seen))
        self.seen = self.seen[at:]

    def keys(self):
        """Each key's echo time in ms: from its write to the master to its echo read there."""
        times = []
        for i in range(KEYS):
            k = b"%c" % (ord("a") + i % 26)
            time.sleep(GAP)
            t = time.perf_counter()
            os.write(self.fd, k)
            got = b""
            while k not in got:
                if not select.select([self.fd], [], [], 60)[0]:
                    raise RuntimeError("no echo of %r in 60 s; the terminal showed %r" % (k, got))
                got += os.read(self.fd, 4096)
            times.append((time.perf_counter() - t) * 1000)
        return times

    def drain(self):
        """MB/s from the first byte read to the end of the terminal's output, and the count."""
        got, start, buf = 0, None, bytearray(1 << 16)
        while True:
            try:
                n = os.readv(self.fd, [buf])
            except OSError:
                break
            if not n:
                break
            if start is None:
                start = time.perf_counter()
            got += n
        return got / (time.perf_counter() - start) / 1e6, got

    def close(self):
        # As a closed terminal window: its end first, then the hang-up, then, after a while,
        # the end of a program that took neither.
        os.close(self.fd)
        for sig, wait in ((signal.SIGHUP, 30), (signal.SIGKILL, 30)):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            end = time.time() + wait
            while time.time() < end:
                if os.waitpid(self.pid, os.WNOHANG)[0]:
                    return
                time.sleep(0.01)


def ssh_cat(argv, path, env):
    """MB/s of `ssh -tt HOST cat PATH` read from its output pipe, from the first byte to the end."""
    p = subprocess.Popen(argv[:-1] + ["-tt", argv[-1], "cat", path], env=env, stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
    got, start, buf = 0, None, bytearray(1 << 20)
    while True:
        n = os.readv(p.stdout.fileno(), [buf])
        if not n:
            break
        if start is None:
            start = time.perf_counter()
        got += n
    elapsed = time.perf_counter() - start
    p.stdin.close()
    p.wait(60)
    return got / elapsed / 1e6, got


def p90(v):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(0.9 * (len(v) - 1))))]


def main():
    for exe in (rc.VXM, rc.PROBE, rc.DEVSVC):
        if not os.access(exe, os.X_OK):
            print(f"no {exe} (build first)")
            return
    if not os.access(SSHD, os.X_OK) or not shutil.which("ssh"):
        print("no sshd or ssh (scripts/install-deps.sh --bench installs openssh-server)")
        return
    w = rc.World()
    sshd = None
    try:
        env = dict(w.env, TERM="xterm-256color")
        try:
            sshd = Sshd(w.root, env)
        except RuntimeError as e:
            print(e)
            return
        ours_argv = [rc.VXM, "--config-dir", w.a, "remote", "new", "beta", "--cwd", w.root, "--"]
        theirs_argv = sshd.argv + ["-t", "127.0.0.1"]
        aenv = dict(w.denv(w.a), TERM="xterm-256color")
        ready = b"stty -icanon; echo re''ady\n"

        def keys_of(side):
            if side == "local":
                t = Pty(["/bin/sh"], aenv)
            elif side == "ours":
                t = Pty(ours_argv + ["/bin/sh"], aenv)
            else:
                t = Pty(theirs_argv + ["/bin/sh"], aenv)
            os.write(t.fd, ready)
            t.until(b"ready")
            t.until((b"$ ", b"# "))  # the prompt: the shell now waits for keys
            times = t.keys()
            t.close()
            return times

        sides = ["ours", "ssh", "local"]
        keys = {s: [] for s in sides}
        for r in range(ROUNDS):
            for s in (sides if r % 2 == 0 else sides[::-1]):
                keys[s] += keys_of(s)
        med = {s: statistics.median(v) for s, v in keys.items()}
        hi = {s: p90(v) for s, v in keys.items()}
        rc.row(f"key echo in a remote terminal ({KEYS} keys {GAP * 1000:.0f} ms apart a round, local pty to echo "
               f"read) against `ssh -t` to the bench's sshd (goal: median at most 1.0x, p90 at most 1.2x); a bare "
               f"local pty {med['local']:.3f} ms, p90 {hi['local']:.3f}",
               f"{med['ours']:.3f} ms, p90 {hi['ours']:.3f}", f"{med['ssh']:.3f} ms, p90 {hi['ssh']:.3f}",
               f"{med['ours'] / med['ssh']:.2f}x, p90 {hi['ours'] / hi['ssh']:.2f}x")

        big = os.path.join(w.root, "big.txt")
        with open(big, "wb") as f:
            line = b"".join(b"%05d the quick brown fox jumps over the lazy dog\n" % i for i in range(1024))
            while f.tell() < rc.BIG:
                f.write(line)
        # The file on the far side's pseudo terminal, read here from each client's output pipe:
        # rc-probe's typed frames for ours (a person's slow terminal is no part of it: the
        # connector lets go a sole viewer that falls a whole queue behind, where sshd would hold
        # the program), `ssh -tt`'s bytes for theirs.
        # A reader here that falls a whole queue behind (a loaded machine) is let go by the
        # connector: such a run is counted, not timed, and the round tries again.
        rates, dropped = {"ours": [], "ssh": []}, {"ours": 0, "ssh": 0}
        for r in range(max(3, ROUNDS // 2)):
            for s in (("ours", "ssh") if r % 2 == 0 else ("ssh", "ours")):
                for _ in range(3):
                    if s == "ours":
                        rate, got = rc.remote_cat(w, big, "term")
                    else:
                        rate, got = ssh_cat(theirs_argv, big, aenv)
                    if got >= rc.BIG:
                        rates[s].append(rate)
                        break
                    dropped[s] += 1
        # The same file through a pseudo terminal here, as a person's terminal shows it.
        for r in range(max(3, ROUNDS // 2)):
            for s in (("ours", "ssh") if r % 2 == 0 else ("ssh", "ours")):
                for _ in range(3):
                    t = Pty((ours_argv if s == "ours" else theirs_argv) + ["cat", big], aenv)
                    rate, got = t.drain()
                    t.close()
                    if got >= rc.BIG:
                        rates[s + "-pty"] = rates.get(s + "-pty", []) + [rate]
                        break
                    dropped[s] += 1
        print(f"64 MiB runs let go before their end: ours {dropped['ours']}, ssh {dropped['ssh']}")
        if rates.get("ours-pty") and rates.get("ssh-pty"):
            o, s = statistics.median(rates["ours-pty"]), statistics.median(rates["ssh-pty"])
            rc.row("remote terminal `cat` 64 MiB on a pty here against `ssh -t` to the bench's sshd (goal at least 1.0x)",
                   f"{o:.1f} MB/s", f"{s:.1f} MB/s", f"{o / s:.2f}x")
        if not rates["ours"] or not rates["ssh"]:
            return
        o, s = statistics.median(rates["ours"]), statistics.median(rates["ssh"])
        rc.row("remote terminal `cat` 64 MiB, read from the client's output, against `ssh -tt` to the bench's sshd "
               "(goal at least 1.0x)",
               f"{o:.1f} MB/s", f"{s:.1f} MB/s", f"{o / s:.2f}x")
    finally:
        if sshd:
            sshd.close()
        w.close()


if __name__ == "__main__":
    main()
