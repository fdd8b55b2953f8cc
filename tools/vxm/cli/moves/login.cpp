// Signing an agent program in on this device from another one: which programs are installed
// and signed in here, and the program's own sign-in run in a wide terminal whose address and
// code are read off its screen, with a code from the person typed back into it.
#include <array>
#include <cstring>
#include <set>
#include <thread>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agents/logins.h"
#include "agents/providers.h"
#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/text.h"
#include "connector/broker.h"
#include "deskhost/host.h"
#include "moves/moves.h"
#include "moves_internal.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kPasteMax = 256;
constexpr size_t kScreenBytes = 32768;
constexpr size_t kLastLines = 12;

// The sign-in sessions each connector started, by id: only these take a pasted code.
std::mutex startedMu;
std::map<rcDaemon*, std::set<std::string>>& startedHere() {
  static std::map<rcDaemon*, std::set<std::string>> m;
  return m;
}

bool startedByLogin(rcDaemon& d, const std::string& id) {
  std::lock_guard lk(startedMu);
  auto it = startedHere().find(&d);
  return it != startedHere().end() && it->second.count(id);
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool pasteOK(std::string_view text) {
  if (text.size() > kPasteMax) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

nlohmann::json xdLoginsHere() {
  return nlohmann::json::parse(
      loginRows([](const provider& row) { return providerJSON(detectProvider(row, true)); }).dump());
}

std::pair<nlohmann::json, std::string> xdLogins() {
  if (xdEnabled()) {
    nlohmann::json answer;
    if (!xdCall(&answer, 20s, {{"op", "logins"}})) {
      auto it = answer.find("agents");
      if (it != answer.end() && it->is_array() && !it->empty()) return {*it, "tab"};
    }
  }
  return {xdLoginsHere(), "pty"};
}

std::string xdLoginScreen(rcDaemon& d, const std::string& id) {
  if (base::hasPrefix(id, "t")) {
    nlohmann::json answer;
    if (xdCall(&answer, 5s, {{"op", "screen"}, {"id", id}})) return "";
    auto it = answer.find("screen");
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
  auto s = d.broker->get(id);
  if (!s || !s->agent) return "";
  std::lock_guard lk(s->mu);
  return xdReplayTail(s->ring.view(), kScreenBytes);
}

base::Error xdLoginKeys(rcDaemon& d, const std::string& id, const std::string& text) {
  if (base::hasPrefix(id, "t"))
    return xdCall(nullptr, 10s, {{"op", "input"}, {"id", id}, {"cmd", "keys"}, {"text", text}});
  auto s = d.broker->get(id);
  if (!s) return base::errorf("no session {} on this device", base::quote(id));
  auto n = s->p->Write(text);
  return n ? base::Error() : n.error();
}

}  // namespace

bool xdEndsInURL(std::string_view line) {
  size_t at = line.rfind("https://");
  if (at == std::string_view::npos || line.size() < 60) return false;
  return line.substr(at).find_first_of(" \t") == std::string_view::npos;
}

namespace {

// Every escape the pattern removes begins with ESC or is a carriage return, so the pattern is
// tried only where one stands, each try anchored there: a megabyte of screen is copied once.
std::string stripEscapes(std::string_view screen) {
  static const RE2 escapes(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[=>()][0-9A-Za-z]?|\r)");
  std::string out;
  out.reserve(screen.size());
  re2::StringPiece in(screen.data(), screen.size());
  size_t at = 0;
  for (;;) {
    size_t hit = at;
    while (hit < screen.size() && screen[hit] != '\x1b' && screen[hit] != '\r') hit++;
    if (hit == screen.size()) break;
    out.append(screen.substr(at, hit - at));
    re2::StringPiece m;
    if (escapes.Match(in, hit, in.size(), RE2::ANCHOR_START, &m, 1)) {
      at = hit + m.size();
    } else {
      out += screen[hit];
      at = hit + 1;
    }
  }
  out.append(screen.substr(at));
  return out;
}

}  // namespace

xdLoginSeen xdLoginScrape(std::string_view screen) {
  static const RE2 address(R"(https://[^\s"'<>]+)");
  static const RE2 code(R"(\b[A-Z0-9]{4,5}-[A-Z0-9]{4,5}\b)");
  std::string text = stripEscapes(screen);

  // The lines, addresses the terminal wrapped joined again, are written back over the same
  // text: what is written never passes what was read. Where the last lines start is kept.
  std::array<size_t, kLastLines> starts{};
  size_t lines = 0, r = 0, w = 0;
  auto take = [&](bool& more) {
    size_t nl = text.find('\n', r);
    more = nl != std::string::npos;
    std::string_view line = std::string_view(text).substr(r, more ? nl - r : std::string::npos);
    r = more ? nl + 1 : text.size();
    return line;
  };
  auto put = [&](std::string_view part) {
    std::memmove(text.data() + w, part.data(), part.size());
    w += part.size();
  };
  for (bool more = true; more;) {
    std::string_view line = trimRight(take(more));
    if (lines > 0) text[w++] = '\n';
    starts[lines++ % kLastLines] = w;
    size_t lineAt = w;
    put(line);
    // An address the terminal wrapped continues on the next lines, each one unbroken word.
    while (more && xdEndsInURL(std::string_view(text).substr(lineAt, w - lineAt))) {
      size_t at = r;
      bool after;
      std::string_view next = base::trimSpace(take(after));
      if (next.empty() || next.find_first_of(" \t") != std::string_view::npos || base::hasPrefix(next, "http")) {
        r = at;
        break;
      }
      more = after;
      put(next);
    }
  }
  text.resize(w);

  xdLoginSeen seen;
  // Every address begins with its scheme; the pattern is tried only there.
  re2::StringPiece in(text);
  for (size_t at = text.find("https://"); at != std::string::npos; at = text.find("https://", at)) {
    re2::StringPiece m;
    if (!address.Match(in, at, in.size(), RE2::ANCHOR_START, &m, 1)) {
      at++;
      continue;
    }
    at += m.size();
    std::string_view found(m.data(), m.size());
    while (!found.empty() && (found.back() == '.' || found.back() == ',' || found.back() == ')'))
      found.remove_suffix(1);
    if (found.find("localhost") != std::string_view::npos || found.find("127.0.0.1") != std::string_view::npos)
      continue;
    seen.url = std::string(found);
  }
  // Without a group to fill, the search stays in the automaton.
  for (size_t at = 0;;) {
    re2::StringPiece m;
    if (!code.Match(in, at, in.size(), RE2::UNANCHORED, &m, 1)) break;
    seen.code = std::string(m.data(), m.size());
    at = static_cast<size_t>(m.data() - in.data()) + m.size();
  }
  size_t from = lines > kLastLines ? starts[lines % kLastLines] : 0;
  seen.text = std::string(base::trimSpace(std::string_view(text).substr(from)));
  // Nothing else reads the text now, so it is lowered where it is.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view ask : {"paste code", "paste the code", "paste your code", "enter code"})
    if (memmem(text.data(), text.size(), ask.data(), ask.size())) {
      seen.paste = true;
      break;
    }
  return seen;
}

void serveAgents(rcDaemon&, noiseConn& conn, const groupDevice&, const rcReplyFn& reply, rcRequest&) {
  auto [rows, host] = xdLogins();
  if (reply({})) (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true}, {"agents", rows}, {"host", host}});
}

void serveLogin(rcDaemon& d, noiseConn& conn, const groupDevice& dev, const rcReplyFn& reply, rcRequest& req) {
  std::string provider = metaText(req, "provider");
  if (auto args = xdLoginArgs(provider); !args) {
    reply(args.error());
    return;
  }
  std::string paste = metaText(req, "paste");
  if (!pasteOK(paste)) {
    reply(base::newError("a code to paste is at most 256 bytes without control characters"));
    return;
  }
  std::string id = req.id;
  if (!id.empty()) {
    // Keys go only where this connector opened a sign-in, never into someone's session.
    if (!startedByLogin(d, id)) {
      reply(base::errorf("{} is not a sign-in session started here", base::quote(id)));
      return;
    }
  } else {
    auto started = xdStartSession(d, dev, req, provider, "", plat::homeDir(), "", "login", "", "");
    if (!started) {
      reply(started.error());
      return;
    }
    id = *started;
    {
      std::lock_guard lk(startedMu);
      startedHere()[&d].insert(id);
    }
    d.auditLine("xd-login", dev.ID, dev.Name, "xd", id + " " + provider, 0, 0, 0);
  }
  if (!paste.empty())
    if (auto err = xdLoginKeys(d, id, paste + "\r")) {
      reply(err);
      return;
    }
  auto until = std::chrono::steady_clock::now() + 8s;
  xdLoginSeen seen = xdLoginScrape(xdLoginScreen(d, id));
  while (seen.url.empty() && std::chrono::steady_clock::now() < until) {
    if (d.ctx.waitFor(300ms)) break;
    seen = xdLoginScrape(xdLoginScreen(d, id));
  }
  bool signedIn = false;
  if (providerByID(std::string_view(provider)))
    for (const auto& row : xdLogins().first)
      if (row.is_object() && row.value("id", "") == provider) signedIn = row.value("signed_in", false);
  if (reply({}))
    (void)writeJSONLine(conn, nlohmann::ordered_json{{"ok", true},
                                                     {"id", id},
                                                     {"url", seen.url},
                                                     {"code", seen.code},
                                                     {"paste", seen.paste},
                                                     {"text", seen.text},
                                                     {"signed_in", signedIn}});
}

}  // namespace vxm
