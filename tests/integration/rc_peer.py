#!/usr/bin/env python3
"""A device of the group written from the wire formats alone: it makes its own keys, signs
group-log entries (good ones and hostile ones) and seals mail with Noise X, so the client's
checks are tried against bytes our own code did not make.

  rc_peer.py new KEYFILE NAME KIND          keys into KEYFILE; prints the join request
  rc_peer.py log SCENARIO                   prints a whole log (JSON array of records)
  rc_peer.py post URL KEYFILE OP SUBJECT    signs an entry on the service's log and posts it
  rc_peer.py seal URL KEYFILE RCPT_NOISE TO TOPIC VER DATA [MAILBOX]
                                            seals one message and posts it to the service, for
                                            MAILBOX (default TO)
"""
import base64
import hashlib
import hmac
import json
import os
import sys
import time
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

RAW = serialization.Encoding.Raw
PUB = serialization.PublicFormat.Raw
PRIV = serialization.PrivateFormat.Raw
NOENC = serialization.NoEncryption()


def b64(b):
    return base64.b64encode(b).decode()


def uid(pub):
    return base64.urlsafe_b64encode(pub).decode().rstrip("=")


class Dev:
    def __init__(self, seeds=None):
        seeds = seeds or [os.urandom(32) for _ in range(3)]
        self.seeds = seeds
        self.sign = Ed25519PrivateKey.from_private_bytes(seeds[0])
        self.noise = X25519PrivateKey.from_private_bytes(seeds[1])
        self.ssh = Ed25519PrivateKey.from_private_bytes(seeds[2])
        self.pub = self.sign.public_key().public_bytes(RAW, PUB)
        self.id = uid(self.pub)
        self.noise_pub = self.noise.public_key().public_bytes(RAW, PUB)
        self.ssh_pub = self.ssh.public_key().public_bytes(RAW, PUB)

    def pop(self, name, kind, noise=None):
        proof = b"vxm-rc-join-v1\n" + (noise or self.noise_pub) + self.ssh_pub + name.encode() + b"\n" + kind.encode()
        return self.sign.sign(proof)


def body(seq, prev, op, subject, by, name="", kind="", noise=b"", ssh=b"", pop=b""):
    e = {"v": 1, "seq": seq, "prev": prev, "op": op, "subject": subject, "by": by, "ts": int(time.time())}
    if noise:
        e["noise"] = b64(noise)
    if ssh:
        e["ssh"] = b64(ssh)
    if name:
        e["name"] = name
    if kind:
        e["kind"] = kind
    if pop:
        e["pop"] = b64(pop)
    return json.dumps(e, separators=(",", ":")).encode()


class Log:
    def __init__(self):
        self.records = []

    def head(self):
        return hashlib.sha256(self.records[-1][0]).hexdigest() if self.records else ""

    def add(self, signer, op, subject, name="", kind="", noise=b"", ssh=b"", pop=b"", seq=None, prev=None,
            sig_by=None):
        b = body(len(self.records) if seq is None else seq, self.head() if prev is None else prev, op, subject,
                 signer.id, name, kind, noise, ssh, pop)
        self.records.append((b, (sig_by or signer).sign.sign(b)))

    def member(self, signer, dev, op="add", name="dev", kind="cli", noise=None, pop_by=None):
        noise = noise or dev.noise_pub
        pop = (pop_by or dev).pop(name, kind, noise)
        self.add(signer, op, dev.id, name, kind, noise, dev.ssh_pub, pop)

    def json(self):
        return [{"body": b64(b), "sig": b64(s)} for b, s in self.records]


def scenario(name):
    a, b, c = Dev(), Dev(), Dev()
    log = Log()
    if name == "misplaced-genesis":
        log.member(a, b, op="genesis")
        return log
    if name == "no-genesis":
        log.member(a, a, op="add")
        return log
    log.member(a, a, op="genesis", name="alpha")
    if name == "bad-signature":
        log.add(a, "update", a.id, name="x", sig_by=b)
    elif name == "bad-prev":
        log.add(a, "update", a.id, name="x", prev="0" * 64)
    elif name == "unknown-op":
        log.add(a, "merge", a.id)
    elif name == "bad-pop":
        log.member(a, b, pop_by=c)
    elif name in ("readd", "reuse-noise", "revoked-signer"):
        log.member(a, b, name="beta")
        log.add(a, "revoke", b.id)
        if name == "readd":
            log.member(a, b, name="beta")
        elif name == "reuse-noise":
            log.member(a, c, noise=b.noise_pub)
        else:
            log.add(b, "update", a.id, name="taken")
    elif name == "good":
        log.member(a, b, name="beta")
        log.add(b, "update", b.id, name="beta\u202eevil")
    elif name.startswith("long-"):
        for _ in range(int(name[5:]) - 1):
            log.member(a, Dev())
    else:
        raise SystemExit("unknown scenario " + name)
    return log


def save(path, dev):
    with open(path, "w") as f:
        json.dump([b64(s) for s in dev.seeds], f)


def load(path):
    with open(path) as f:
        return Dev([base64.b64decode(s) for s in json.load(f)])


def http(url, method, path, body=None, token=None):
    req = urllib.request.Request(url + path, method=method, data=None if body is None else json.dumps(body).encode())
    req.add_header("Content-Type", "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    with urllib.request.urlopen(req, timeout=20) as r:
        text = r.read()
        return json.loads(text) if text else None


def sign_in(url):
    start = http(url, "POST", "/api/device/start", {})
    http(url, "POST", "/_dev/device/approve", {"user_code": start["user_code"]})
    grant = http(url, "POST", "/api/device/token", {"device_code": start["device_code"], "label": "peer"})
    return grant["access_token"]


# ---- Noise_X_25519_ChaChaPoly_SHA256, the initiator's one message

def hkdf(ck, ikm, n):
    prk = hmac.new(ck, ikm, hashlib.sha256).digest()
    out, t = [], b""
    for i in range(1, n + 1):
        t = hmac.new(prk, t + bytes([i]), hashlib.sha256).digest()
        out.append(t)
    return out


def seal_x(sender, rs, prologue, payload):
    h = b"Noise_X_25519_ChaChaPoly_SHA256".ljust(32, b"\0")
    ck = h
    H = lambda x: hashlib.sha256(x).digest()  # noqa: E731
    h = H(h + prologue)
    h = H(h + rs)
    e = X25519PrivateKey.generate()
    epub = e.public_key().public_bytes(RAW, PUB)
    h = H(h + epub)
    rpub = X25519PublicKey.from_public_bytes(rs)
    ck, k = hkdf(ck, e.exchange(rpub), 2)
    nonce = b"\0" * 12
    cs = ChaCha20Poly1305(k).encrypt(nonce, sender.noise_pub, h)
    h = H(h + cs)
    ck, k = hkdf(ck, sender.noise.exchange(rpub), 2)
    cp = ChaCha20Poly1305(k).encrypt(nonce, payload, h)
    return epub + cs + cp


def main(argv):
    cmd = argv[1]
    if cmd == "new":
        dev = Dev()
        save(argv[2], dev)
        name, kind = argv[3], argv[4]
        print(json.dumps({"subject": dev.id, "noise": b64(dev.noise_pub), "ssh": b64(dev.ssh_pub), "name": name,
                          "kind": kind, "pop": b64(dev.pop(name, kind)), "machine": ""}))
    elif cmd == "log":
        print(json.dumps(scenario(argv[2]).json()))
    elif cmd == "post":
        url, dev, op, subject = argv[2], load(argv[3]), argv[4], argv[5]
        token = sign_in(url)
        have = http(url, "GET", "/vxm/v1/remote/log", token=token)["entries"]
        log = Log()
        log.records = [(base64.b64decode(r["body"]), base64.b64decode(r["sig"])) for r in have]
        log.add(dev, op, subject, name="renamed" if op == "update" else "")
        rec = log.json()[-1]
        http(url, "POST", "/vxm/v1/remote/log", rec, token)
        print(json.dumps(rec))
    elif cmd == "seal":
        url, dev, rs, to, topic, ver, data = argv[2], load(argv[3]), base64.b64decode(argv[4]), argv[5], argv[6], \
            int(argv[7]), argv[8]
        plain = json.dumps({"to": to, "topic": topic, "ver": ver, "data": b64(data.encode())},
                           separators=(",", ":")).encode()
        blob = seal_x(dev, rs, b"vxm-rc-v1/mail", plain)
        token = sign_in(url)
        box = argv[9] if len(argv) > 9 else to
        http(url, "POST", "/vxm/v1/remote/mail", {"blob": b64(blob), "to": box}, token)
        print(len(blob))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
