#!/usr/bin/env python3
"""A stand-in for an agent program (installed as "claude" or "codex") on a pseudo terminal.

On start it appends one JSON line {"argv", "env", "cwd", "pid"} to $FAKE_AGENT_LOG/NAME.starts
and runs the SessionStart hook of the settings file named by "--settings". It draws an input
box (a rule of "─", "❯ " and the typed text, another rule) and takes keys raw; every byte it
reads is appended to $FAKE_AGENT_LOG/NAME.input. Enter submits the box:

  /exit N   ends the program with code N;
  /ask      raises a permission prompt (PreToolUse and Notification hooks, a "Do you want to
            proceed?" screen); Enter allows it, ESC denies it, and the answer is appended to
            $FAKE_AGENT_LOG/NAME.answers;
  anything  is a turn: the UserPromptSubmit hook, a user line and a reply line appended to the
            transcript, the Stop hook.

Ctrl-C clears the box; a second Ctrl-C in a row ends the program with code 0.

With FAKE_AGENT_DEAF=1 Enter is ignored (a turn that is typed but never taken); with
FAKE_AGENT_DEAF=drop Enter empties the box and starts no turn (a prompt the program dropped).

As "claude", "--version" prints "2.1.3 (Claude Code)"; "auth status" prints a banner line, then
{"loggedIn": ...} for its config folder (CLAUDE_CONFIG_DIR, else the default): signed in when the
folder's state file names an e-mail and the folder holds no "fake-signed-out" file, with
"loginExpiresAt" the number in its "fake-login-expires" file when there is one; each status
run appends its folder to $FAKE_AGENT_LOG/claude.auth. "auth login" appends its folder to
$FAKE_AGENT_LOG/claude.login and waits for a line.

Run with "-p" it is a one-shot relay: it appends {"argv", "prompt"} to $FAKE_AGENT_LOG/NAME.relays,
takes the message between the prompt's tags, records it as a peer's message in the transcript
named by FAKE_AGENT_PEER_TRANSCRIPT (when set) and prints {"result": "SENT"}, or
{"result": "FAILED: " + FAKE_AGENT_RELAY_FAIL} when that is set.
"""
import json
import os
import re
import select
import subprocess
import sys
import termios
import tty
import uuid
from datetime import datetime, timezone

NAME = os.path.basename(sys.argv[0])
LOG = os.environ.get("FAKE_AGENT_LOG", "")
RULE = "─" * 40


def log_path(suffix):
    return os.path.join(LOG, NAME + "." + suffix) if LOG else ""


def append(suffix, data):
    p = log_path(suffix)
    if not p:
        return
    with open(p, "ab") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def arg_after(flag):
    a = sys.argv[1:]
    for i, v in enumerate(a[:-1]):
        if v == flag:
            return a[i + 1]
    return ""


def session_id():
    if NAME == "codex":
        a = sys.argv[1:]
        if "resume" in a and a.index("resume") + 1 < len(a):
            return a[a.index("resume") + 1]
        return os.environ.get("FAKE_AGENT_SID") or str(uuid.uuid4())
    return arg_after("--session-id") or arg_after("--resume") or str(uuid.uuid4())


SID = session_id()
CWD = os.getcwd()


def transcript():
    if NAME == "codex":
        root = os.environ.get("CODEX_HOME") or os.path.expanduser("~/.codex")
        return os.path.join(root, "sessions", "2026", "01", "02", "rollout-2026-01-02T10-00-00-" + SID + ".jsonl")
    root = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.expanduser("~/.claude")
    return os.path.join(root, "projects", re.sub(r"[^A-Za-z0-9]", "-", CWD), SID + ".jsonl")


def now():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def add_lines(*lines):
    p = transcript()
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "a") as f:
        for line in lines:
            f.write(json.dumps(line) + "\n")


def user_line(text):
    if NAME == "codex":
        return {"type": "event_msg", "timestamp": now(), "payload": {"type": "user_message", "message": text}}
    return {"type": "user", "cwd": CWD, "timestamp": now(), "message": {"role": "user", "content": text}}


def reply_line(text):
    if NAME == "codex":
        return {"type": "event_msg", "timestamp": now(), "payload": {"type": "agent_message", "message": text}}
    return {"type": "assistant", "timestamp": now(),
            "message": {"model": "fake-1", "stop_reason": "end_turn", "content": [{"type": "text", "text": text}]}}


SETTINGS = {}
if arg_after("--settings"):
    try:
        with open(arg_after("--settings")) as f:
            SETTINGS = json.load(f)
    except (OSError, ValueError):
        SETTINGS = {}


def hook(event, **fields):
    try:
        cmd = SETTINGS["hooks"][event][0]["hooks"][0]["command"]
    except (KeyError, IndexError, TypeError):
        return
    body = {"hook_event_name": event, "session_id": SID, "cwd": CWD, "transcript_path": transcript()}
    body.update(fields)
    try:
        subprocess.run(["sh", "-c", cmd], input=json.dumps(body).encode(), timeout=5,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.SubprocessError):
        pass


out = sys.stdout


def draw(typed, prompt=None):
    out.write("\x1b[H\x1b[2J")
    out.write("Fake %s (%s)\r\n\r\n" % (NAME, SID))
    if prompt:
        out.write("Bash command\r\n  %s\r\n\r\nDo you want to proceed?\r\n" % prompt)
        out.write("\u276f 1. Yes\r\n  2. Yes, and don't ask again for this command\r\n  3. No\r\n")
        out.write("\r\nEsc to cancel\r\n")
    else:
        out.write(RULE + "\r\n\u276f " + typed + "\r\n" + RULE + "\r\n  ? for shortcuts\r\n")
    out.flush()


def read_some(fd):
    r, _, _ = select.select([fd], [], [], 30)
    if not r:
        return b""
    b = os.read(fd, 4096)
    if not b:
        sys.exit(0)
    append("input", b)
    return b


def ask(fd):
    hook("PreToolUse", tool_name="Bash", tool_input={"command": "ls -la"})
    hook("Notification", message="Claude needs your permission to use Bash", notification_type="permission_prompt")
    draw("", prompt="ls -la")
    while True:
        b = read_some(fd)
        if b"\r" in b:
            append("answers", "allowed\n")
            hook("PostToolUse", tool_name="Bash", tool_input={"command": "ls -la"})
            break
        if b == b"\x1b":
            append("answers", "denied\n")
            break
    hook("Stop")


def relay():
    prompt = sys.stdin.read()
    append("relays", json.dumps({"argv": sys.argv, "prompt": prompt}) + "\n")
    fail = os.environ.get("FAKE_AGENT_RELAY_FAIL", "")
    if fail:
        print(json.dumps({"result": "FAILED: " + fail, "is_error": True}))
        return
    m = re.search(r"\n<(msg-[0-9a-f]{12})>(.*)</\1>\n$", prompt, re.S)
    peer = os.environ.get("FAKE_AGENT_PEER_TRANSCRIPT", "")
    if m and peer:
        with open(peer, "a") as f:
            f.write(json.dumps({"type": "user", "origin": {"kind": "peer", "body": m.group(2)}}) + "\n")
    print(json.dumps({"result": "SENT", "is_error": False}))


def config_dir():
    return os.environ.get("CLAUDE_CONFIG_DIR", "")


def auth(args):
    folder = config_dir()
    if args == ["auth", "status"]:
        append("auth", (folder or "default") + "\n")
        state = os.path.join(folder, ".claude.json") if folder else os.path.expanduser("~/.claude.json")
        local = folder or os.path.expanduser("~/.claude")
        mail = ""
        try:
            with open(state) as f:
                mail = json.load(f).get("oauthAccount", {}).get("emailAddress", "")
        except (OSError, ValueError, AttributeError):
            mail = ""
        signed = bool(mail) and not os.path.exists(os.path.join(local, "fake-signed-out"))
        print("Claude Code status")
        status = {"loggedIn": signed, "authMethod": "claude.ai", "email": mail}
        try:
            with open(os.path.join(local, "fake-login-expires")) as f:
                status["loginExpiresAt"] = int(f.read().strip())
        except (OSError, ValueError):
            pass
        print(json.dumps(status))
        return True
    if args == ["auth", "login"]:
        append("starts", json.dumps({"argv": sys.argv, "env": dict(os.environ), "cwd": CWD, "pid": os.getpid()}) + "\n")
        append("login", (folder or "default") + "\n")
        print("Sign in at the page that opened, then press Enter.")
        sys.stdin.readline()
        return True
    if args == ["--version"]:
        print("2.1.3 (Claude Code)")
        return True
    return False


def main():
    if "-p" in sys.argv[1:]:
        relay()
        return
    if NAME == "claude" and auth(sys.argv[1:]):
        return
    append("starts", json.dumps({"argv": sys.argv, "env": dict(os.environ), "cwd": CWD, "pid": os.getpid()}) + "\n")
    fd = sys.stdin.fileno()
    if os.isatty(fd):
        tty.setraw(fd, termios.TCSANOW)
    hook("SessionStart", source="startup")
    typed = ""
    deaf = os.environ.get("FAKE_AGENT_DEAF") == "1"
    drop = os.environ.get("FAKE_AGENT_DEAF") == "drop"
    interrupts = 0
    draw(typed)
    while True:
        b = read_some(fd)
        # Bracketed paste marks and other escape sequences are not text.
        s = re.sub(r"\x1b\[[0-9;?]*[~A-Za-z]|\x1b.", "", b.decode("utf-8", "replace"))
        for ch in s:
            interrupts = interrupts + 1 if ch == "\x03" else 0
            if interrupts >= 2:
                sys.exit(0)
            if ch == "\r":
                if deaf:
                    continue
                if drop:
                    typed = ""
                    continue
                text = typed.strip()
                typed = ""
                if text.startswith("/exit"):
                    parts = text.split()
                    sys.exit(int(parts[1]) if len(parts) > 1 else 0)
                if text == "/ask":
                    ask(fd)
                elif text:
                    hook("UserPromptSubmit", prompt=text)
                    add_lines(user_line(text), reply_line("ok: " + text))
                    hook("Stop", last="ok: " + text)
            elif ch in ("\x7f", "\b"):
                typed = typed[:-1]
            elif ch in ("\x03", "\x15"):
                typed = ""
            elif ch == "\n":
                typed += " "
            elif ch >= " ":
                typed += ch
        draw(typed)


if __name__ == "__main__":
    main()
