"""Reads how much of each agent account's usage windows is used, and says where each number
came from. Only programs found on the search path get cards. Tokens are read from the
programs' own login files, sent only as the bearer of their provider's usage request, and
never printed, logged or refreshed."""
import json
import os
import re
import subprocess
import time
import urllib.request
from datetime import datetime

FRESH = 1800  # seconds a cached reading counts as fresh
HTTP_LIMIT = 20


def home():
    return os.path.expanduser("~")


def which(name):
    for d in os.environ.get("PATH", "").split(os.pathsep):
        p = os.path.join(d, name)
        if d and os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return ""


def read_json(path):
    try:
        with open(path, "rb") as f:
            v = json.loads(f.read(4 << 20).decode("utf-8", "replace"))
        return v if isinstance(v, dict) else None
    except (OSError, ValueError):
        return None


def unofficial():
    return os.environ.get("AI_UNOFFICIAL") == "1"


def endpoint(real, stand_in):
    base = os.environ.get("AI_USAGE_URL", "")
    return base.rstrip("/") + "/" + stand_in if base else real


def get_json(url, token, extra=None):
    """One read-only request; the token goes only into its Authorization header."""
    headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}
    headers.update(extra or {})
    req = urllib.request.Request(url, headers=headers, method="GET")
    with urllib.request.urlopen(req, timeout=HTTP_LIMIT) as r:
        v = json.loads(r.read(1 << 20).decode("utf-8", "replace"))
    if not isinstance(v, dict):
        raise ValueError("not an object")
    return v


def where(url):
    rest = url.split("://", 1)[-1]
    return rest.split("?", 1)[0]


def epoch(v):
    """Unix seconds of a number (milliseconds above 1e11) or an RFC 3339 text; 0 otherwise."""
    if isinstance(v, bool) or v is None:
        return 0
    if isinstance(v, (int, float)):
        return int(v / 1000 if v > 1e11 else v)
    if isinstance(v, str):
        try:
            return int(datetime.fromisoformat(v.replace("Z", "+00:00")).timestamp())
        except ValueError:
            return 0
    return 0


def window(label, util, resets, reason=None):
    """A card window from a utilization of 0 to 1 (None: unknown)."""
    w = {"label": label}
    resets = epoch(resets)
    if util is None or isinstance(util, bool) or not isinstance(util, (int, float)):
        w["used_pct"] = None
        w["reason"] = reason or "not reported"
        if resets:
            w["resets_at"] = resets
        return w
    if resets and resets < time.time():
        w["used_pct"] = None
        w["reason"] = "reset already passed"
        return w
    w["used_pct"] = round(float(util) * 100, 1)
    if resets:
        w["resets_at"] = resets
    return w


def card(provider, **kw):
    c = {"provider": provider, "state": "unknown", "windows": [], "source": "nothing read", "trust": "none"}
    c.update({k: v for k, v in kw.items() if v not in (None, "", 0, [], False)})
    if "windows" in kw:
        c["windows"] = kw["windows"]
    return c


# ---- Claude

def ai_state_dir():
    d = os.environ.get("AI_STATE_DIR", "")
    if d:
        return d
    scratch = os.path.join(home(), ".cache", "vexmoor-si0", "root-scratch")
    return scratch if os.path.isdir(scratch) else os.path.join(home(), ".config", "ai")


def acct_root():
    return os.environ.get("FLEET_CLAUDE_DIRS", "") or os.path.join(home(), ".claude-accounts")


def valid_name(n):
    return n and n not in (".", "..") and "/" not in n and not n.startswith("-")


def claude_dir(name):
    return "" if name == "default" else os.path.join(acct_root(), name)


def state_file(d):
    return os.path.join(d, ".claude.json") if d else os.path.join(home(), ".claude.json")


def cred_file(d):
    return os.path.join(d or os.path.join(home(), ".claude"), ".credentials.json")


def claude_email(d):
    s = read_json(state_file(d)) or {}
    acct = s.get("oauthAccount")
    e = acct.get("emailAddress") if isinstance(acct, dict) else None
    return e if isinstance(e, str) else ""


def claude_signins():
    listed, hidden = [], set()
    try:
        with open(os.path.join(ai_state_dir(), "ACCOUNTS"), encoding="utf-8", errors="replace") as f:
            for line in f:
                w = line.split()
                if not w or w[0].startswith("#"):
                    continue
                if w[0].startswith("-"):
                    hidden.add(w[0][1:])
                elif w[0] == "shared" and len(w) >= 2:
                    hidden.add(w[1])
                elif len(w) == 1 and valid_name(w[0]):
                    listed.append(w[0])
    except OSError:
        pass
    out, taken = [], set()
    for n in listed:
        if n not in taken and n not in hidden:
            taken.add(n)
            out.append(n)
    try:
        names = sorted(os.listdir(acct_root()))
    except OSError:
        names = []
    for n in names:
        if n in taken or n in hidden or not valid_name(n):
            continue
        if os.path.isdir(os.path.join(acct_root(), n)) and claude_email(os.path.join(acct_root(), n)):
            taken.add(n)
            out.append(n)
    return out or ["default"]


def claude_token(d):
    c = read_json(cred_file(d)) or {}
    o = c.get("claudeAiOauth")
    if not isinstance(o, dict):
        return "", 0
    t = o.get("accessToken")
    return (t if isinstance(t, str) else ""), epoch(o.get("expiresAt"))


def cache_path(name):
    return os.path.join(ai_state_dir(), "acct-usage", name + ".json")


def cache_read(name):
    return read_json(cache_path(name))


def cache_write(name, doc):
    path = cache_path(name)
    try:
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(doc, f)
        os.replace(tmp, path)
    except OSError:
        pass


def cache_window(w):
    if not isinstance(w, dict) or "utilization" not in w:
        return {}
    u = w.get("utilization")
    if not isinstance(u, (int, float)) or isinstance(u, bool):
        return {}
    # The endpoint gives percent; the cache keeps 0 to 1.
    u = float(u) / 100.0
    return {"utilization": u, "resetsAt": epoch(w.get("resets_at")) or None,
            "status": "rejected" if u >= 1 else "allowed"}


def windows_of(reading):
    out = []
    for key, label in (("five_hour", "5h"), ("seven_day", "7d")):
        w = reading.get(key)
        if isinstance(w, dict) and w:
            out.append(window(label, w.get("utilization"), w.get("resetsAt")))
    return out


def event_window(w):
    """A window of the program's rate-limit event, kept as it printed it (utilization 0 to 1)."""
    if not isinstance(w, dict):
        return {}
    u = w.get("utilization")
    if not isinstance(u, (int, float)) or isinstance(u, bool):
        return {}
    status = w.get("status") if w.get("status") in ("allowed", "rejected") else (
        "rejected" if u >= 1 else "allowed")
    return {"utilization": float(u), "resetsAt": epoch(w.get("resetsAt")) or None, "status": status}


def turn_reading(exe, d):
    """One minimal model turn on a sign-in, for the rate-limit event the program prints in its
    JSON output; None when it printed none. The program refreshes its own token: this reader
    never touches it."""
    env = {k: v for k, v in os.environ.items() if k.lower() != "claude_config_dir"}
    if d:
        env["CLAUDE_CONFIG_DIR"] = d
    try:
        r = subprocess.run([exe, "-p", "Reply with one word: ok", "--output-format", "stream-json", "--verbose",
                            "--max-turns", "1"], capture_output=True, timeout=90, stdin=subprocess.DEVNULL, env=env)
    except (OSError, subprocess.SubprocessError):
        return None
    found = None
    for line in r.stdout.decode("utf-8", "replace").splitlines():
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        if not isinstance(ev, dict) or ev.get("type") != "rate_limit_event":
            continue
        # The windows stand in the event itself or in the one record of it that carries them.
        info = ev
        if not any(k in ev for k in ("five_hour", "seven_day")):
            for v in ev.values():
                if isinstance(v, dict) and any(k in v for k in ("five_hour", "seven_day")):
                    info = v
                    break
        reading = {"observed": int(time.time()), "five_hour": event_window(info.get("five_hour")),
                   "seven_day": event_window(info.get("seven_day"))}
        status = info.get("status") if info.get("status") in ("allowed", "rejected") else ev.get("status")
        if status not in ("allowed", "rejected"):
            status = "rejected" if any(
                w.get("status") == "rejected" for w in (reading["five_hour"], reading["seven_day"])) else "allowed"
        reading["status"] = status
        if reading["five_hour"] or reading["seven_day"]:
            found = reading
    return found


def claude_cards(refresh):
    groups, order = {}, []
    for name in claude_signins():
        d = claude_dir(name)
        key = claude_email(d) or "folder:" + name
        if key not in groups:
            groups[key] = []
            order.append(key)
        groups[key].append((name, d))
    cards = []
    for key in order:
        members = groups[key]
        signed = [(n, d) for n, d in members if claude_token(d)[0]]
        email = "" if key.startswith("folder:") else key
        first = signed[0] if signed else members[0]
        also = [d or os.path.join(home(), ".claude") for n, d in members if (n, d) != first]
        base = {"account": email, "tool": "Claude Code", "also": also,
                "config_dir": first[1] or os.path.join(home(), ".claude")}
        if not signed:
            sf = state_file(first[1])
            try:
                seen = int(os.path.getmtime(sf if os.path.exists(sf) else (first[1] or home())))
            except OSError:
                seen = 0
            cards.append(card("claude", state="signed_out", action="sign-in", last_seen=seen,
                              source="stored login (read-only)", trust="documented", **base))
            continue
        name, d = first
        token, expires = claude_token(d)
        reading, err, live = None, "", False
        if unofficial():
            url = endpoint("https://api.anthropic.com/api/oauth/usage", "claude/usage")
            try:
                got = get_json(url, token, {"anthropic-beta": "oauth-2025-04-20"})
                now = int(time.time())
                reading = {"observed": now, "five_hour": cache_window(got.get("five_hour")),
                           "seven_day": cache_window(got.get("seven_day")), "source": "oauth/usage"}
                reading["status"] = "rejected" if any(
                    w.get("status") == "rejected" for w in (reading["five_hour"], reading["seven_day"])) else "allowed"
                cache_write(name, reading)
                live = True
                src = where(url)
            except Exception as e:  # noqa: BLE001 - any failure of the read is told on the card
                err = "the usage read failed: " + type(e).__name__
        cached = reading or cache_read(name)
        if not cached and refresh and unofficial() and 0 < expires < time.time():
            # The stored token has run out and nothing was ever read: the program's own turn
            # both renews its sign-in and prints the windows.
            got = turn_reading(which("claude"), d)
            if got:
                cache_write(name, got)
                cached, live, src = got, True, "rate_limit_event in claude -p output"
            elif not err:
                err = "the model turn printed no usage reading"
        if cached and not live:
            src = "oauth/usage" if cached.get("source") == "oauth/usage" else "rate_limit_event in claude -p output"
        if not cached:
            if err:
                cards.append(card("claude", state="error", note=err, source="stored login (read-only)",
                                  trust="documented", **base))
            else:
                note = ("The live read is off (Show what is left). " if not unofficial() else "") + \
                       "A refresh spends one small model turn to read it."
                cards.append(card("claude", state="unknown", note=note, source="stored login (read-only)",
                                  trust="documented", **base))
            continue
        observed = epoch(cached.get("observed"))
        stale = not live and time.time() - observed > FRESH
        note = ""
        if not unofficial():
            note = "The live read is off (Show what is left): this is the last reading."
        trust = "undocumented_endpoint" if cached.get("source") == "oauth/usage" else "undocumented_output"
        cards.append(card("claude", state="ok", windows=windows_of(cached), observed=observed, stale=stale,
                          note=note, source=src, trust=trust, **base))
    return cards


# ---- Codex, Grok, Antigravity, Gemini

def codex_cards():
    auth = read_json(os.path.join(home(), ".codex", "auth.json"))
    if auth is None:
        return [card("codex", state="signed_out", action="sign-in", tool="Codex", note="Sign in with codex login")]
    if not unofficial():
        return [card("codex", tool="Codex", note="Run /status in Codex to see its limits")]
    tokens = auth.get("tokens") if isinstance(auth.get("tokens"), dict) else {}
    token = tokens.get("access_token") if isinstance(tokens.get("access_token"), str) else ""
    url = endpoint("https://chatgpt.com/backend-api/wham/usage", "codex/usage")
    try:
        got = get_json(url, token)
    except Exception as e:  # noqa: BLE001
        return [card("codex", state="error", tool="Codex", note="the usage read failed: " + type(e).__name__)]
    rl = got.get("rate_limit") if isinstance(got.get("rate_limit"), dict) else {}
    wins = []
    for key, label in (("primary_window", "5h"), ("secondary_window", "7d")):
        w = rl.get(key)
        if isinstance(w, dict):
            p = w.get("used_percent")
            wins.append(window(label, p / 100.0 if isinstance(p, (int, float)) and not isinstance(p, bool) else None,
                               w.get("reset_at")))
    acct = got.get("email") if isinstance(got.get("email"), str) else ""
    plan = got.get("plan_type") if isinstance(got.get("plan_type"), str) else ""
    return [card("codex", state="ok", account=acct, plan=plan, windows=wins, observed=int(time.time()),
                 tool="Codex", source=where(url), trust="undocumented_endpoint")]


def grok_cards():
    auth = read_json(os.path.join(home(), ".grok", "auth.json"))
    if auth is None:
        return [card("grok", state="signed_out", action="sign-in", tool="Grok", note="Sign in with grok login")]
    if not unofficial():
        return [card("grok", tool="Grok", note="Check your account page at console.x.ai")]
    token = auth.get("access_token") if isinstance(auth.get("access_token"), str) else ""
    url = endpoint("https://console.x.ai/api/billing", "grok/billing")
    try:
        got = get_json(url, token)
    except Exception as e:  # noqa: BLE001
        return [card("grok", state="error", tool="Grok", note="the usage read failed: " + type(e).__name__)]
    wins = []
    for w in got.get("windows") or []:
        if isinstance(w, dict) and w.get("label") in ("5h", "7d"):
            p = w.get("used_pct")
            wins.append(window(w["label"], p / 100.0 if isinstance(p, (int, float)) and not isinstance(p, bool)
                               else None, w.get("resets_at")))
    plan = got.get("plan") if isinstance(got.get("plan"), str) else ""
    return [card("grok", state="ok", plan=plan, windows=wins, observed=int(time.time()), tool="Grok",
                 source=where(url), trust="undocumented_endpoint")]


def agy_cards(exe):
    try:
        r = subprocess.run([exe, "-p", "/usage"], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
        out = r.stdout.decode("utf-8", "replace")
    except (OSError, subprocess.SubprocessError):
        return [card("agy", state="error", note="agy gave no usage", source="agy -p /usage", trust="documented")]
    cards = []
    for line in out.splitlines():
        try:
            g = json.loads(line)
        except ValueError:
            continue
        if not isinstance(g, dict) or not isinstance(g.get("group"), str):
            continue
        wins = []
        for w in g.get("windows") or []:
            if isinstance(w, dict) and w.get("label") in ("5h", "7d"):
                p = w.get("used_pct")
                wins.append(window(w["label"], p / 100.0 if isinstance(p, (int, float)) and not isinstance(p, bool)
                                   else None, w.get("resets_at")))
        cards.append(card("agy", state="ok", account=g["group"], windows=wins, observed=int(time.time()),
                          source="agy -p /usage", trust="documented"))
    return cards or [card("agy", note="agy gave no usage", source="agy -p /usage", trust="documented")]


def gemini_cards():
    f = os.path.join(home(), ".gemini", "oauth_creds.json")
    if not os.path.exists(f):
        return [card("gemini", state="signed_out", action="sign-in", tool="Gemini CLI", source="gemini login file",
                     trust="documented")]
    return [card("gemini", state="ok", observed=int(os.path.getmtime(f)), action="none", tool="Gemini CLI",
                 source="gemini login file", trust="documented",
                 note="Gemini CLI shows its quota only inside a session (/stats)")]


def cards(refresh=False):
    out = []
    if which("claude"):
        out += claude_cards(refresh)
    if which("codex"):
        out += codex_cards()
    if which("grok"):
        out += grok_cards()
    agy = which("agy")
    if agy:
        out += agy_cards(agy)
    if which("gemini"):
        out += gemini_cards()
    return out


# ---- the pick of a sign-in for a new Claude session

_PICKWEEK = 7 * 24 * 3600
_PICKFULL = 0.9
_PICK_NAME = re.compile(r"[A-Za-z0-9._@-]{1,80}")


def _pick_valid_name(name):
    return name not in (".", "..") and _PICK_NAME.fullmatch(name) is not None


def _pick_read(path, limit):
    try:
        with open(path, "rb") as f:
            return f.read(limit + 1)[:limit] if limit else f.read()
    except OSError:
        return None


def _pick_email(folder):
    raw = _pick_read(state_file(folder), 64 << 20)
    if raw is None:
        return ""
    try:
        doc = json.loads(raw)
    except ValueError:
        return ""
    acct = doc.get("oauthAccount") if isinstance(doc, dict) else None
    mail = acct.get("emailAddress") if isinstance(acct, dict) else None
    return mail if isinstance(mail, str) else ""


def _pick_sign_ins():
    """The sign-ins as (name, folder): those ACCOUNTS lists, then the other signed-in folders of
    the sign-ins folder; the default sign-in alone when that gives none."""
    listed, hidden = [], set()
    raw = _pick_read(os.path.join(ai_state_dir(), "ACCOUNTS"), 1 << 20) or b""
    for line in raw.decode("utf-8", "replace").split("\n"):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0].startswith("-"):
            hidden.add(f[0][1:])
        elif f[0] == "shared" and len(f) > 1:
            hidden.add(f[1])
        elif len(f) == 1 and _pick_valid_name(f[0]):
            listed.append(f[0])
    root = acct_root()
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
        if name in taken or name in hidden or name.startswith("-") or not _pick_valid_name(name):
            continue
        if not os.path.isdir(folder) or not _pick_email(folder):
            continue
        taken.add(name)
        out.append((name, folder))
    return out or [("default", "")]


def _pick_limited_until(name):
    raw = _pick_read(os.path.join(ai_state_dir(), "acct-limited", name), 64)
    text = (raw or b"").decode("ascii", "replace").strip()
    return int(text) if text.isdigit() and len(text) <= 18 else 0


def _pick_window(doc, key, now):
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


def _pick_reading(name, now):
    """(5-hour window, weekly window) of the sign-in's latest _pick_reading, each (use, reset) or None."""
    raw = _pick_read(os.path.join(ai_state_dir(), "acct-usage", name + ".json"), 1 << 20)
    if raw is None:
        return None, None
    try:
        doc = json.loads(raw)
    except ValueError:
        return None, None
    if not isinstance(doc, dict):
        return None, None
    return _pick_window(doc, "five_hour", now), _pick_window(doc, "seven_day", now)


def _pick_unused(week, now):
    """The part of the weekly window that would go unused at the rate it was used so far."""
    use, reset = week
    left = reset - now
    if not reset or left <= 0 or left > _PICKWEEK:
        return None
    spent = _PICKWEEK - left
    rate = use / spent if spent > 0 else 0.0
    return max(0.0, 1.0 - use - rate * left)


def pick(now=None):
    """The Claude sign-in a new session should start on: signed in, not limited, under 90 % in
    both windows; of those the one whose weekly room would go most unused at its rate so far;
    else the one least used in its fuller window; else the first."""
    now = int(time.time()) if now is None else now
    ready = []
    for name, folder in _pick_sign_ins():
        if not _pick_valid_name(name) or not _pick_email(folder) or _pick_limited_until(name) > now:
            continue
        five, week = _pick_reading(name, now)
        if any(w is not None and w[0] >= _PICKFULL for w in (five, week)):
            continue
        ready.append((name, five, week))
    if not ready:
        return ""
    ranked = []
    for name, five, week in ready:
        unused = _pick_unused(week, now) if week is not None else None
        if unused is not None:
            ranked.append((-unused, week[0], five[0] if five else 0.0, name))
    if ranked:
        return min(ranked)[3]
    fuller = [(max(w[0] for w in (five, week) if w is not None), i, name)
              for i, (name, five, week) in enumerate(ready) if five is not None or week is not None]
    if fuller:
        return min(fuller)[2]
    return ready[0][0]
