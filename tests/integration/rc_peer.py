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
  rc_peer.py serve URL KEYFILE [NOISE_KEYFILE]
                                            keeps a control link on the relay and answers every
                                            dial (Noise XX as responder, with the Noise key of
                                            NOISE_KEYFILE when given) as the "ping" service
  rc_peer.py pair URL KEYFILE CODE MODE      pairs by code (Noise XXpsk3 through "pair"): MODE
                                            "other-key" joins with a request whose Noise key is
                                            not the handshake's, "long-line" sends a request line
                                            of 9000 bytes, "approve-big" waits as the member and
                                            answers the joining device with 33 MiB and no line end
  rc_peer.py grant URL KEYFILE CODE MODE     takes a share by its code (Noise XXpsk3 in the code's
                                            room) as a grantee that misbehaves: MODE "other-key"
                                            proves a Noise key that is not the handshake's,
                                            "bad-pop" signs another name than it sends,
                                            "long-line" sends a request line of 9000 bytes
  rc_peer.py junk URL EMAIL TO GRANT CLAIM N [--together]
                                            signed in as EMAIL, dials TO through the share GRANT
                                            N times claiming to be CLAIM ("random": a made-up id
                                            each time), one after another or all at once; each
                                            sends one 32-byte frame of junk as its handshake and
                                            waits for the end; prints what each dial got
  rc_peer.py dial URL KEYFILE TO TO_NOISE SVC [--hold] [--key NOISE_KEYFILE]
                                            dials TO (Noise XX as initiator), sends the request
                                            and prints what came back; the sign-in is made at
                                            the first dial of KEYFILE and kept in KEYFILE.login
"""
import base64
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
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


def sign_in(url, email=None):
    start = http(url, "POST", "/api/device/start", {})
    approve = {"user_code": start["user_code"]}
    if email:
        approve["email"] = email
    http(url, "POST", "/_dev/device/approve", approve)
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


# ---- Noise_XX_25519_ChaChaPoly_SHA256 and the device channel

PROLOGUE = b"vxm-rc-v1"


def H(x):
    return hashlib.sha256(x).digest()


class Cipher:
    def __init__(self, k=None):
        self.k, self.n = k, 0

    def _nonce(self):
        return b"\0\0\0\0" + self.n.to_bytes(8, "little")

    def enc(self, ad, p):
        if self.k is None:
            return p
        c = ChaCha20Poly1305(self.k).encrypt(self._nonce(), p, ad)
        self.n += 1
        return c

    def dec(self, ad, c):
        if self.k is None:
            return c
        p = ChaCha20Poly1305(self.k).decrypt(self._nonce(), c, ad)
        self.n += 1
        return p


class XX:
    """One side of Noise_XX_25519_ChaChaPoly_SHA256 with the channel's prologue."""

    def __init__(self, initiator, static, psk=None):
        self.init, self.s, self.psk = initiator, static, psk
        if psk is None:
            self.h = b"Noise_XX_25519_ChaChaPoly_SHA256".ljust(32, b"\0")
        else:
            self.h = H(b"Noise_XXpsk3_25519_ChaChaPoly_SHA256")
        self.ck = self.h
        self.cs = Cipher()
        self.h = H(self.h + PROLOGUE)
        self.e = X25519PrivateKey.generate()
        self.re = self.rs = None

    def mix_key(self, ikm):
        self.ck, k = hkdf(self.ck, ikm, 2)
        self.cs = Cipher(k)

    def eah(self, p):
        c = self.cs.enc(self.h, p)
        self.h = H(self.h + c)
        return c

    def dah(self, c):
        p = self.cs.dec(self.h, c)
        self.h = H(self.h + c)
        return p

    def pub(self, k):
        return k.public_key().public_bytes(RAW, PUB)

    def mix_e(self, e):
        self.h = H(self.h + e)
        if self.psk is not None:
            self.mix_key(e)

    def mix_psk(self):
        if self.psk is None:
            return
        self.ck, th, k = hkdf(self.ck, self.psk, 3)
        self.h = H(self.h + th)
        self.cs = Cipher(k)

    def dh(self, priv, pub):
        return priv.exchange(X25519PublicKey.from_public_bytes(pub))

    def msg1(self):
        e = self.pub(self.e)
        self.mix_e(e)
        return e + self.eah(b"")

    def read1(self, m):
        self.re = m[:32]
        self.mix_e(self.re)
        return self.dah(m[32:])

    def msg2(self, payload):
        e = self.pub(self.e)
        self.mix_e(e)
        self.mix_key(self.dh(self.e, self.re))
        s = self.eah(self.pub(self.s))
        self.mix_key(self.dh(self.s, self.re))
        return e + s + self.eah(payload)

    def read2(self, m):
        self.re = m[:32]
        self.mix_e(self.re)
        self.mix_key(self.dh(self.e, self.re))
        self.rs = self.dah(m[32:80])
        self.mix_key(self.dh(self.e, self.rs))
        return self.dah(m[80:])

    def msg3(self, payload):
        s = self.eah(self.pub(self.s))
        self.mix_key(self.dh(self.s, self.re))
        self.mix_psk()
        return s + self.eah(payload)

    def read3(self, m):
        self.rs = self.dah(m[:48])
        self.mix_key(self.dh(self.e, self.rs))
        self.mix_psk()
        return self.dah(m[48:])

    def split(self):
        k1, k2 = hkdf(self.ck, b"", 2)
        return (Cipher(k1), Cipher(k2)) if self.init else (Cipher(k2), Cipher(k1))


class Relay:
    """An upgraded relay stream on a plain TCP connection."""

    def __init__(self, url, token, path):
        host = url.split("://", 1)[1].split("/", 1)[0]
        name, port = host.rsplit(":", 1)
        self.sock = socket.create_connection((name, int(port)), timeout=30)
        req = ("GET /vxm/v1/remote/%s HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nConnection: Upgrade\r\n"
               "Upgrade: vxm-remote/1\r\nUser-Agent: rc-peer/1 (linux/amd64)\r\n\r\n") % (path, host, token)
        self.sock.sendall(req.encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            got = self.sock.recv(4096)
            if not got:
                raise EOFError("the relay closed before answering")
            self.buf += got
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        self.status = int(head.split(b" ")[1])
        self.sock.settimeout(None)

    def exact(self, n):
        while len(self.buf) < n:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("the stream ended")
            self.buf += got
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def line(self):
        while b"\n" not in self.buf:
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("the stream ended")
            self.buf += got
        out, self.buf = self.buf.split(b"\n", 1)
        return json.loads(out)

    def frame(self):
        n = int.from_bytes(self.exact(2), "big")
        return self.exact(n)

    def send_frame(self, b):
        self.sock.sendall(len(b).to_bytes(2, "big") + b)


class Channel:
    def __init__(self, relay, send, recv, rs):
        self.r, self.send_c, self.recv_c, self.rs = relay, send, recv, rs
        self.plain, self.eof = b"", False

    def write(self, data):
        for i in range(0, len(data), 16384):
            self.r.send_frame(self.send_c.enc(b"", data[i:i + 16384]))

    def close_write(self):
        self.r.send_frame(self.send_c.enc(b"", b""))

    def read(self):
        """The next decrypted piece; b"" at the peer's end of stream."""
        p = self.recv_c.dec(b"", self.r.frame())
        if not p:
            self.eof = True
        return p

    def line(self):
        while b"\n" not in self.plain:
            p = self.read()
            if not p:
                raise EOFError("the channel ended before a whole line")
            self.plain += p
        out, self.plain = self.plain.split(b"\n", 1)
        return json.loads(out)


def hello(log_len=0, head=""):
    return json.dumps({"len": log_len, "head": head}, separators=(",", ":")).encode()


def initiate(relay, static, psk=None):
    hs = XX(True, static, psk)
    relay.send_frame(hs.msg1())
    theirs = json.loads(hs.read2(relay.frame()) or b"{}")
    relay.send_frame(hs.msg3(hello()))
    send, recv = hs.split()
    return Channel(relay, send, recv, hs.rs), theirs


def respond(relay, static, psk=None):
    hs = XX(False, static, psk)
    hs.read1(relay.frame())
    relay.send_frame(hs.msg2(hello()))
    theirs = json.loads(hs.read3(relay.frame()) or b"{}")
    send, recv = hs.split()
    return Channel(relay, send, recv, hs.rs), theirs


def say(v):
    print(json.dumps(v), flush=True)


def kept_sign_in(url, keyfile):
    """The device's own sign-in, made at its first dial and kept beside its keys: the relay
    vouches for a dial by the sign-in that made it."""
    path = keyfile + ".login"
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        token = sign_in(url)
        with open(path, "w") as f:
            f.write(token)
        return token


def dial(url, dev, to, noise, svc, hold, static, token):
    relay = Relay(url, token, "dial?to=%s&from=%s" % (to, dev.id))
    if relay.status != 101:
        say({"status": relay.status})
        return
    try:
        ch, theirs = initiate(relay, static)
    except (EOFError, OSError, ValueError) as e:
        say({"status": 101, "handshake": str(e) or type(e).__name__})
        return
    out = {"status": 101, "hello": theirs, "key_ok": ch.rs == noise}
    try:
        ch.write((json.dumps({"svc": svc}) + "\n").encode())
        out["reply"] = ch.line()
        if hold:
            say(out)
            while ch.read():
                pass
            say({"closed": "end of stream"})
            return
        ch.write(b"hello through the relay")
        ch.close_write()
        got = ch.plain
        while not ch.eof:
            got += ch.read()
        out["echo"] = got.decode()
    except (EOFError, OSError, ValueError) as e:
        if hold:
            say({"closed": str(e) or type(e).__name__})
            return
        out["ended"] = str(e) or type(e).__name__
    say(out)


def junk(url, email, to, grant, claim, n, together):
    token = sign_in(url, email)
    got = [None] * n

    def one(i):
        name = uid(os.urandom(32)) if claim == "random" else claim
        try:
            relay = Relay(url, token, "dial?to=%s&from=%s&grant=%s" % (to, name, grant))
            if relay.status == 101:
                relay.send_frame(os.urandom(32))
                relay.sock.shutdown(socket.SHUT_WR)
                while relay.sock.recv(65536):
                    pass
            got[i] = relay.status
        except (EOFError, OSError) as e:
            got[i] = str(e) or type(e).__name__

    if together:
        threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    else:
        for i in range(n):
            one(i)
    say(got)


def serve_one(url, token, conn, static):
    relay = Relay(url, token, "accept?conn=" + conn)
    if relay.status != 101:
        return
    ch, _ = respond(relay, static)
    req = ch.line()
    ch.write((json.dumps({"ok": True}) + "\n").encode())
    if req.get("svc") == "ping":
        while True:
            p = ch.read()
            if not p:
                break
            ch.write(p)
    ch.close_write()
    relay.sock.close()


def serve(url, dev, static):
    """A connector of the wire format: the control link, and every dial answered as "ping"."""
    token = sign_in(url)
    relay = Relay(url, token, "control")
    first = relay.line()
    nonce = base64.b64decode(first["nonce"])
    sig = dev.sign.sign(b"vxm-rc-presence-v1\n" + nonce)
    relay.sock.sendall((json.dumps({"device": dev.id, "sig": b64(sig)}) + "\n").encode())
    while True:
        line = relay.line()
        if line.get("t") == "ok":
            say({"ready": True})
        elif line.get("t") == "dial":
            threading.Thread(target=serve_one, args=(url, token, line["conn"], static), daemon=True).start()
        elif line.get("t") == "bye":
            say({"bye": line.get("why", "")})
            return


def pair_key(code):
    prk = hmac.new(b"\0" * 32, code.encode(), hashlib.sha256).digest()
    return hmac.new(prk, b"vxm-rc-pair-v1\x01", hashlib.sha256).digest()


def pair(url, dev, code, mode):
    token = sign_in(url)
    psk = pair_key(code.replace("-", "").upper())
    relay = Relay(url, token, "pair?role=" + ("approve" if mode == "approve-big" else "join"))
    if relay.status != 101:
        say({"status": relay.status})
        return
    if mode == "approve-big":
        say({"waiting": True})
        ch, _ = respond(relay, dev.noise, psk)
        ch.line()
        try:
            ch.write(b"x" * (33 << 20))
        except OSError as e:
            say({"ended": str(e)})
            return
        say({"sent": 33 << 20})
        # Held open until the joining side has read its fill and gone, so that its end, not
        # this one's, closes the channel.
        relay.sock.settimeout(60)
        try:
            while ch.read():
                pass
        except Exception:
            pass
        return
    try:
        ch, _ = initiate(relay, dev.noise, psk)
        if mode == "long-line":
            ch.write(b"{" + b" " * 9000 + b"}\n")
        else:
            other = Dev()
            req = {"id": dev.id, "noise": b64(other.noise_pub), "ssh": b64(dev.ssh_pub), "name": "peer", "kind": "cli",
                   "pop": b64(dev.pop("peer", "cli", other.noise_pub))}
            ch.write((json.dumps(req) + "\n").encode())
        say({"reply": ch.line()})
    except (EOFError, OSError, ValueError) as e:
        say({"ended": str(e) or type(e).__name__})


def grant_room(code):
    prk = hmac.new(b"\0" * 32, code.encode(), hashlib.sha256).digest()
    return hmac.new(prk, b"vxm-rc-room-v1\x01", hashlib.sha256).digest()[:16].hex()


def grantee(url, dev, code, mode):
    token = sign_in(url)
    norm = code.replace("-", "").replace(" ", "").upper()
    relay = Relay(url, token, "pair?role=join&room=" + grant_room(norm))
    if relay.status != 101:
        say({"status": relay.status})
        return
    try:
        ch, _ = initiate(relay, dev.noise, pair_key(norm))
        if mode == "long-line":
            ch.write(b"{" + b" " * 9000 + b"}\n")
        else:
            noise = dev.noise_pub
            signed = "peer"
            if mode == "other-key":
                noise = Dev().noise_pub
            elif mode == "bad-pop":
                signed = "someone else"
            proof = dev.sign.sign(b"vxm-rc-join-v1\n" + noise + signed.encode() + b"\ngrantee")
            req = {"id": dev.id, "noise": b64(noise), "name": "peer", "pop": b64(proof)}
            ch.write((json.dumps(req) + "\n").encode())
        say({"reply": ch.line()})
    except (EOFError, OSError, ValueError) as e:
        say({"ended": str(e) or type(e).__name__})


def main(argv):
    cmd = argv[1]
    if cmd == "new":
        dev = Dev()
        save(argv[2], dev)
        name, kind = argv[3], argv[4]
        print(json.dumps({"subject": dev.id, "noise": b64(dev.noise_pub), "ssh": b64(dev.ssh_pub), "name": name,
                          "kind": kind, "pop": b64(dev.pop(name, kind)), "machine": ""}))
    elif cmd == "pair":
        pair(argv[2], load(argv[3]), argv[4], argv[5])
    elif cmd == "grant":
        grantee(argv[2], load(argv[3]), argv[4], argv[5])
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
    elif cmd == "serve":
        dev = load(argv[3])
        static = load(argv[4]).noise if len(argv) > 4 else dev.noise
        serve(argv[2], dev, static)
    elif cmd == "junk":
        junk(argv[2], argv[3], argv[4], argv[5], argv[6], int(argv[7]), "--together" in argv[8:])
    elif cmd == "dial":
        dev = load(argv[3])
        rest = argv[7:]
        static = load(rest[rest.index("--key") + 1]).noise if "--key" in rest else dev.noise
        dial(argv[2], dev, argv[4], base64.b64decode(argv[5]), argv[6], "--hold" in rest, static,
             kept_sign_in(argv[2], argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
