"""What the usage reader knows of the person's Claude sign-ins: which there are, which are
signed in, their limit markers and their latest usage readings."""
import json
import os
import re
import time

WEEK = 7 * 24 * 3600
FULL = 0.9
_NAME = re.compile(r"[A-Za-z0-9._@-]{1,80}")


def _home():
    return os.path.expanduser("~")


def ai_state_dir():
    d = os.environ.get("AI_STATE_DIR", "")
    if d:
        return d
    scratch = os.path.join(_home(), ".cache", "vexmoor-si0", "root-scratch")
    if os.path.isdir(scratch):
        return scratch
    return os.path.join(_home(), ".config", "ai")


def accounts_root():
    return os.environ.get("FLEET_CLAUDE_DIRS", "") or os.path.join(_home(), ".claude-accounts")


def valid_name(name):
    return name not in (".", "..") and _NAME.fullmatch(name) is not None


def _read(path, limit):
    try:
        with open(path, "rb") as f:
            return f.read(limit + 1)[:limit] if limit else f.read()
    except OSError:
        return None


def state_file(folder):
    return os.path.join(folder, ".claude.json") if folder else os.path.join(_home(), ".claude.json")


def email(folder):
    raw = _read(state_file(folder), 64 << 20)
    if raw is None:
        return ""
    try:
        doc = json.loads(raw)
    except ValueError:
        return ""
    acct = doc.get("oauthAccount") if isinstance(doc, dict) else None
    mail = acct.get("emailAddress") if isinstance(acct, dict) else None
    return mail if isinstance(mail, str) else ""


def sign_ins():
    """The sign-ins as (name, folder): those ACCOUNTS lists, then the other signed-in folders of
    the sign-ins folder; the default sign-in alone when that gives none."""
    listed, hidden = [], set()
    raw = _read(os.path.join(ai_state_dir(), "ACCOUNTS"), 1 << 20) or b""
    for line in raw.decode("utf-8", "replace").split("\n"):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0].startswith("-"):
            hidden.add(f[0][1:])
        elif f[0] == "shared" and len(f) > 1:
            hidden.add(f[1])
        elif len(f) == 1 and valid_name(f[0]):
            listed.append(f[0])
    root = accounts_root()
    out, taken = [], set()
    for name in listed:
        if name in taken or name in hidden:
            continue
        taken.add(name)
        out.append((name, "" if name == "default" else os.path.join(root, name)))
    try:
        found = sorted(os.listdir(root))
    except OSError:
        found = []
    for name in found:
        folder = os.path.join(root, name)
        if name in taken or name in hidden or name.startswith("-") or not valid_name(name):
            continue
        if not os.path.isdir(folder) or not email(folder):
            continue
        taken.add(name)
        out.append((name, folder))
    return out or [("default", "")]


def limited_until(name):
    raw = _read(os.path.join(ai_state_dir(), "acct-limited", name), 64)
    text = (raw or b"").decode("ascii", "replace").strip()
    return int(text) if text.isdigit() and len(text) <= 18 else 0


def _window(doc, key, now):
    w = doc.get(key)
    if not isinstance(w, dict):
        return None
    use, reset = w.get("utilization"), w.get("resetsAt")
    if isinstance(use, bool) or not isinstance(use, (int, float)) or use != use:
        return None
    if isinstance(reset, bool) or not isinstance(reset, int):
        reset = 0
    if reset and reset <= now:
        use = 0.0
    return float(use), reset


def reading(name, now):
    """(5-hour window, weekly window) of the sign-in's latest reading, each (use, reset) or None."""
    raw = _read(os.path.join(ai_state_dir(), "acct-usage", name + ".json"), 1 << 20)
    if raw is None:
        return None, None
    try:
        doc = json.loads(raw)
    except ValueError:
        return None, None
    if not isinstance(doc, dict):
        return None, None
    return _window(doc, "five_hour", now), _window(doc, "seven_day", now)


def _unused(week, now):
    """The part of the weekly window that would go unused at the rate it was used so far."""
    use, reset = week
    left = reset - now
    if not reset or left <= 0 or left > WEEK:
        return None
    spent = WEEK - left
    rate = use / spent if spent > 0 else 0.0
    return max(0.0, 1.0 - use - rate * left)


def pick(now=None):
    now = int(time.time()) if now is None else now
    ready = []
    for name, folder in sign_ins():
        if not valid_name(name) or not email(folder) or limited_until(name) > now:
            continue
        five, week = reading(name, now)
        if any(w is not None and w[0] >= FULL for w in (five, week)):
            continue
        ready.append((name, five, week))
    if not ready:
        return ""
    ranked = []
    for name, five, week in ready:
        unused = _unused(week, now) if week is not None else None
        if unused is not None:
            ranked.append((-unused, week[0], five[0] if five else 0.0, name))
    if ranked:
        return min(ranked)[3]
    fuller = [(max(w[0] for w in (five, week) if w is not None), i, name)
              for i, (name, five, week) in enumerate(ready) if five is not None or week is not None]
    if fuller:
        return min(fuller)[2]
    return ready[0][0]
