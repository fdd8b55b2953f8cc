// Signing an agent program in on this device from another one: which programs are installed
// and signed in here, and the program's own sign-in run in a wide terminal whose address and
// code are read off its screen, with a code from the person typed back into it.
#include <set>
#include <thread>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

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

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

std::string joinLines(const std::vector<std::string>& lines, size_t from) {
  std::string out;
  for (size_t i = from; i < lines.size(); i++) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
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

nlohmann::ordered_json vxmRow() {
  return {{"id", "vxm"},       {"name", "Vexmoor"}, {"company", "Vexmoor"},
          {"installed", true}, {"signed_in", true}, {"signed_by", "vexmoor sign-in"},
          {"key_url", ""}};
}

nlohmann::json xdLoginsHere() {
  nlohmann::json rows = nlohmann::json::array();
  for (const char* id : {"claude", "codex", "grok", "agy"})
    if (const provider* row = providerByID(std::string_view(id)))
      rows.push_back(nlohmann::json::parse(providerJSON(detectProvider(*row, true)).dump()));
  rows.push_back(nlohmann::json::parse(vxmRow().dump()));
  return rows;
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

xdLoginSeen xdLoginScrape(std::string_view screen) {
  static const RE2 escapes(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[=>()][0-9A-Za-z]?|\r)");
  static const RE2 address(R"((https://[^\s"'<>]+))");
  static const RE2 code(R"(\b([A-Z0-9]{4,5}-[A-Z0-9]{4,5})\b)");
  std::string clean(screen);
  RE2::GlobalReplace(&clean, escapes, "");

  std::vector<std::string> raw = splitLines(clean);
  std::vector<std::string> lines;
  for (size_t i = 0; i < raw.size(); i++) {
    std::string cur(trimRight(raw[i]));
    // An address the terminal wrapped continues on the next lines, each one unbroken word.
    while (xdEndsInURL(cur) && i + 1 < raw.size()) {
      std::string_view next = base::trimSpace(raw[i + 1]);
      if (next.empty() || next.find_first_of(" \t") != std::string_view::npos || base::hasPrefix(next, "http")) break;
      cur += next;
      i++;
    }
    lines.push_back(std::move(cur));
  }
  std::string text = joinLines(lines, 0);

  xdLoginSeen seen;
  re2::StringPiece in(text);
  std::string found;
  while (RE2::FindAndConsume(&in, address, &found)) {
    while (!found.empty() && (found.back() == '.' || found.back() == ',' || found.back() == ')')) found.pop_back();
    if (found.find("localhost") != std::string::npos || found.find("127.0.0.1") != std::string::npos) continue;
    seen.url = found;
  }
  in = re2::StringPiece(text);
  while (RE2::FindAndConsume(&in, code, &found)) seen.code = found;
  std::string low = base::lower(text);
  for (const char* ask : {"paste code", "paste the code", "paste your code", "enter code"})
    if (low.find(ask) != std::string::npos) seen.paste = true;
  size_t from = lines.size() > kLastLines ? lines.size() - kLastLines : 0;
  seen.text = std::string(base::trimSpace(joinLines(lines, from)));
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
