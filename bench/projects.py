#!/usr/bin/env python3
"""The shared projects' commands against the same requests made by hand, in the same run,
interleaved, medians, over loopback to the devservice, with a project token (no login):
- `vxm issue list` of 2000 issues against curl with the same token piped to jq printing the
  same lines (goal: within 1.5x);
- `vxm issue whatsapp --yes` of a 30 MB export against curl posting the file (goal: within 1.3x);
- `vxm propose` of a commit against `git push origin HEAD:refs/for/main/T` and curl posting
  by-topic, over HTTPS with a login (the world of git.py) (goal: within 1.2x).
Reports only.
Usage: projects.py BIN_DIR"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
VXM = os.path.abspath(os.path.join(BIN, "vxm"))
SVC = os.path.abspath(os.path.join(BIN, "vxm-devservice"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def post(url, path, body, token=None, method="POST"):
    req = urllib.request.Request(url + path, data=json.dumps(body).encode(), method=method,
                                 headers={"Content-Type": "application/json"})
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read() or b"{}")


def timed(argv, env, stdin=None):
    t = time.monotonic()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, stdin=stdin)
    return time.monotonic() - t


def main():
    if not shutil.which("curl") or not shutil.which("jq"):
        print("projects: curl and jq are needed")
        return
    root = tempfile.mkdtemp(prefix="vxm-projects-bench-")
    svc = subprocess.Popen([SVC, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, text=True)
    try:
        url = svc.stdout.readline().split()[-1]
        post(url, "/_dev/git/repos", {"owner": "alice", "name": "tools"})
        token = post(url, "/_dev/git/tokens", {"project": "alice/tools", "kind": "agent"})["token"]
        with open(root + "/token", "w") as f:
            f.write(token)
        for i in range(2000):
            post(url, "/api/git/alice/tools/issues", {"title": f"Issue {i}", "body": f"line {i}\nmore"}, token)
        env = dict(PATH=os.environ["PATH"], HOME=root, LANG="C.UTF-8", VEXMOOR_URL=url, TZ="UTC",
                   VEXMOOR_CONFIG_DIR=root + "/cfg", VXM_GIT_TOKEN_FILE=root + "/token")
        jq = ('"alice/tools: inbox \\(.counts.inbox), open \\(.counts.open), closed \\(.counts.closed)", '
              '(.issues[] | " #\\(.number)    \\(.state)   \\(.title)\\n        \\(.line)")')
        by_hand = ["sh", "-c", f"curl -s -H 'Authorization: Bearer {token}' '{url}/api/git/alice/tools/issues?filter=open'"
                   f" | jq -r '{jq}'"]
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(timed([VXM, "issue", "list", "-R", "alice/tools"], env))
            theirs.append(timed(by_hand, env))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"issue list, 2000 issues: vxm {a*1000:.0f} ms, curl|jq {b*1000:.0f} ms, {a/b:.2f}x (goal 1.5x)")

        day = "12/03/2025, 09:07 - Sam: "
        with open(root + "/chat.txt", "w") as f:
            line = day + "x" * 200 + "\n"
            for _ in range(30_000_000 // len(line)):
                f.write(line)
        ours, theirs = [], []
        for _ in range(ROUNDS):
            ours.append(timed([VXM, "issue", "whatsapp", "-R", "alice/tools", root + "/chat.txt", "--yes",
                               "--from", "2030-01-01"], env))
            theirs.append(timed(["curl", "-s", "-o", "/dev/null", "-H", "Authorization: Bearer " + token, "-H",
                                 "Content-Type: text/plain", "--data-binary", "@" + root + "/chat.txt",
                                 url + "/api/git/alice/tools/inbox/whatsapp?from=2030-01-01"], env))
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"whatsapp --yes, 30 MB: vxm {a*1000:.0f} ms, curl {b*1000:.0f} ms, {a/b:.2f}x (goal 1.3x)")
    finally:
        svc.terminate()
        svc.wait(20)
        shutil.rmtree(root, ignore_errors=True)


def bench_propose():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import git as gitbench  # the HTTPS world with a signed-in person
    w = gitbench.World()
    try:
        w.admin("/_dev/git/repos", {"owner": "alice", "name": "tools", "files": {"README": "tools\n"}})
        d = w.root + "/tools"
        w.git("clone", "-q", w.base + "/alice/tools.git", d)
        token = subprocess.run([VXM, "token"], env=w.env, capture_output=True, text=True, check=True).stdout.strip()
        ours, theirs = [], []
        for r in range(ROUNDS):
            for who in (("vxm", "hand") if r % 2 == 0 else ("hand", "vxm")):
                topic = f"{who}{r}"
                with open(d + "/f.txt", "w") as f:
                    f.write(topic)
                w.git("-C", d, "add", "f.txt")
                w.git("-C", d, "commit", "-qm", topic)
                if who == "vxm":
                    t = time.monotonic()
                    subprocess.run([VXM, "propose", "Change", topic, "--name", topic], cwd=d, env=w.env,
                                   capture_output=True, check=True)
                    ours.append(time.monotonic() - t)
                else:
                    t = time.monotonic()
                    w.git("-C", d, "push", "-q", "origin", "HEAD:refs/for/main/" + topic)
                    subprocess.run(["curl", "-s", "--cacert", w.root + "/cert.pem", "-o", "/dev/null", "-H",
                                    "Authorization: Bearer " + token, "-H", "Content-Type: application/json", "-d",
                                    json.dumps({"topic": topic, "title": "Change " + topic}),
                                    w.url + "/api/git/alice/tools/proposals/by-topic"], check=True)
                    theirs.append(time.monotonic() - t)
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"propose: vxm {a*1000:.0f} ms, git push + curl {b*1000:.0f} ms, {a/b:.2f}x (goal 1.2x)")
    finally:
        w.close()


if __name__ == "__main__":
    main()
    try:
        bench_propose()
    except Exception as e:  # a benchmark reports, never fails the run
        print("propose: %s" % e)
