"""Two devices of one group for the remote-control benches: the devservice on loopback, devices
A ("alpha") and B ("beta") signed in with their own folders and machine ids, B's connector
running. Children are ended and the folder removed by close()."""
import json, os, subprocess, tempfile, urllib.request


class Pair:
    def __init__(self, bin_dir, prefix):
        self.vxm, self.probe, self.devsvc = (os.path.join(bin_dir, n) for n in ("vxm", "rc-probe", "vxm-devservice"))
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.env = dict(os.environ, HOME=self.work + "/home", VEXMOOR_REMOTE_NO_AUTOSTART="1",
                        VEXMOOR_KEYCHAIN_NONE="1", VXM_LOGIN_NO_READY="1", VXM_NO_BROWSER="1",
                        VEXMOOR_REMOTE_NO_POPUP="1", VEXMOOR_XD_PUSH="0", VXM_NO_GIT_SETUP="1")
        self.env.pop("VXM_AGENT_CONTEXT", None)
        os.makedirs(self.env["HOME"])
        self.procs = []
        self.dirs = {}

    def start(self, args, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", self.env), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True, **kw)
        self.procs.append(p)
        return p

    def run(self, args, dev=None, **kw):
        e = dict(self.env, VXM_MACHINE_ID="m-" + dev) if dev else self.env
        return subprocess.run(args, env=e, capture_output=True, **kw)

    def post(self, path, body):
        req = urllib.request.Request(self.url + path, json.dumps(body).encode(), {"Content-Type": "application/json"})
        return urllib.request.urlopen(req, timeout=30).read()

    def probe_ok(self, dev, *args):
        return self.run([self.probe, "--config-dir", self.dirs[dev], *args], dev, text=True, check=True).stdout.strip()

    def up(self):
        svc = self.start([self.devsvc, "--listen", "127.0.0.1:0", "--state", self.work + "/devservice"])
        self.url = svc.stdout.readline().strip().split(" ", 1)[1]
        self.env["VEXMOOR_URL"] = self.url
        for name in ("a", "b"):
            d = self.dirs[name] = f"{self.work}/{name}"
            p = self.start([self.vxm, "--config-dir", d, "login", "--device", "--json", "--no-remote"],
                           env=dict(self.env, VXM_MACHINE_ID="m-" + name))
            code = json.loads(p.stdout.readline())["user_code"]
            self.post("/_dev/device/approve", {"user_code": code})
            p.wait(60)
        self.probe_ok("a", "keys", "--new")
        self.probe_ok("a", "genesis", "alpha", "cli")
        self.probe_ok("b", "keys", "--new")
        self.probe_ok("a", "add", self.probe_ok("b", "join", "beta", "cli"))
        self.probe_ok("b", "enter")
        self.start([self.vxm, "--config-dir", self.dirs["b"], "remote", "daemon"], env=dict(self.env, VXM_MACHINE_ID="m-b"))

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        import shutil
        shutil.rmtree(self.work, ignore_errors=True)
