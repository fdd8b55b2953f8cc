// Sign-in failures in Claude transcripts, the credentials' end time, "claude-signin.json".
#include "agents/claudesign.h"

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "agentfiles.h"
#include "agents/claudecopy.h"
#include "agents/claudeslots.h"
#include "agents/record.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kKeepFor = 2592000;

bool hasType(const nlohmann::json& o, const char* k, bool text) {
  auto it = o.find(k);
  return it == o.end() || (text ? it->is_string() : it->is_boolean());
}
std::string textAt(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flagAt(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
int64_t secondsOf(const std::string& ts) {
  auto ns = parseRFC3339Ns(ts);
  return ns ? *ns / 1000000000 : 0;
}

}  // namespace

signScan claudeSignScanOf(const std::string& path) {
  std::string tail;
  if (path.empty() || !readSuffix(path, 262144, tail)) return {};
  return claudeSignScan(tail);
}

bool transcriptFacts(const std::string& path, int64_t& mod, uint64_t& size) { return fileFacts(path, mod, size); }

std::pair<int, bool> contentKinds(const nlohmann::json& raw) {
  if (!raw.is_array()) return {0, false};
  int images = 0;
  bool tool = false;
  for (const auto& part : raw) {
    if (!part.is_object()) return {0, false};
    std::string type = textAt(part, "type");
    if (type == "image") images++;
    if (type == "tool_result") tool = true;
  }
  return {images, tool};
}

signScan claudeSignScan(std::string_view text) {
  static const re2::RE2 failed(
      R"((?i)^\W*(?:login reached its time limit|login expired|oauth token revoked|not logged in|invalid api key|failed to authenticate: this login reached its time limit)\b|please run /login\s*$)");
  signScan s;
  std::deque<std::string> kept;
  size_t end = text.size();
  while (end > 0) {
    size_t nl = text.rfind('\n', end - 1);
    size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(from, end - from);
    end = nl == std::string_view::npos ? 0 : nl;
    if (line.empty() || line[0] != '{') continue;
    auto j = base::jsonParse(line);
    if (!j || !j->is_object()) continue;
    const auto& o = *j;
    if (!hasType(o, "type", true) || !hasType(o, "uuid", true) || !hasType(o, "timestamp", true) ||
        !hasType(o, "isMeta", false) || !hasType(o, "isSidechain", false) || !hasType(o, "isCompactSummary", false) ||
        !hasType(o, "isApiErrorMessage", false))
      continue;
    auto msg = o.find("message");
    if (msg != o.end() && (!msg->is_object() || !hasType(*msg, "model", true))) continue;
    if (flagAt(o, "isSidechain")) continue;
    std::string type = textAt(o, "type");
    if (type != "user" && type != "assistant" && type != "system") continue;
    int64_t at = secondsOf(textAt(o, "timestamp"));
    nlohmann::json content;
    if (msg != o.end())
      if (auto c = msg->find("content"); c != msg->end()) content = *c;
    std::string said = contentText(content);
    if (type == "system") {
      if (line.find("Login successful") != std::string_view::npos &&
          line.find("local-command-stdout") != std::string_view::npos)
        s.LoginAt = std::max(s.LoginAt, at);
      continue;
    }
    if (type == "assistant") {
      std::string model = msg != o.end() ? textAt(*msg, "model") : "";
      if (!flagAt(o, "isApiErrorMessage") && model != "<synthetic>") {
        if (s.ID.empty()) s.Answer = at;
        else if (kept.empty()) s.Cut = true;
        break;
      }
      std::string trimmed(base::trimSpace(said));
      if (re2::RE2::PartialMatch(trimmed, failed)) {
        if (s.ID.empty()) {
          s.ID = textAt(o, "uuid");
          if (s.ID.empty()) s.ID = textAt(o, "timestamp") + "|" + said;
          s.At = at;
        }
        continue;
      }
      if (!s.ID.empty()) continue;
      break;
    }
    auto [images, tool] = contentKinds(content);
    if (tool) {
      if (!s.ID.empty() && kept.empty()) s.Cut = true;
      break;
    }
    if (base::hasPrefix(said, "<local-command-") || base::hasPrefix(said, "<command-")) {
      if (base::hasPrefix(said, "<local-command-stdout>") && said.find("Login successful") != std::string::npos)
        s.LoginAt = std::max(s.LoginAt, at);
      continue;
    }
    if (flagAt(o, "isMeta") || flagAt(o, "isCompactSummary")) continue;
    if (s.ID.empty()) break;
    s.Images += images;
    std::string trimmed(base::trimSpace(said));
    if (!trimmed.empty() && (kept.empty() || kept.front() != trimmed)) kept.push_front(std::move(trimmed));
  }
  for (size_t i = 0; i < kept.size(); i++) s.Kept += (i ? "\n\n" : "") + kept[i];
  return s;
}

int64_t claudeCredEnds(const std::string& path) {
  static constexpr std::string_view key = "\"refreshTokenExpiresAt\"";
  auto fd = plat::openFd(path, plat::oflags::read | plat::nfflags::nonBlock);
  if (!fd) return 0;
  plat::FileInfo fi;
  if (plat::statFd(fd->get(), fi) || fi.type != plat::FileType::regular) return 0;
  std::array<char, 4096> buf{};
  size_t matched = 0, digits = 0;
  bool after = false, done = false;
  int64_t n = 0;
  while (!done) {
    auto r = plat::readSome(fd->get(), std::span<char>(buf.data(), buf.size()));
    if (r.err || r.n <= 0) break;
    for (size_t i = 0; i < static_cast<size_t>(r.n) && !done; i++) {
      char ch = buf[i];
      if (!after) {
        if (ch == key[matched]) {
          if (++matched == key.size()) after = true;
        } else {
          matched = ch == '"' ? 1 : 0;
        }
        continue;
      }
      if (digits == 0 && (ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ' || ch == ':')) continue;
      if (ch >= '0' && ch <= '9' && digits < 15) {
        n = n * 10 + (ch - '0');
        digits++;
        continue;
      }
      done = true;
    }
  }
  volatile char* wipe = buf.data();
  for (size_t i = 0; i < buf.size(); i++) wipe[i] = 0;
  if (!after || digits == 0) return 0;
  return n > 100000000000 ? n / 1000 : n;
}

std::string signHitsPath() { return homePath(xdDir(), "claude-signin.json"); }

namespace {

// False for a file that is not the record it should be.
bool hitsDecode(const std::string& text, std::map<std::string, signHit>& out) {
  auto j = base::jsonParse(text);
  if (!j || !j->is_object()) return false;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it->is_object()) return false;
    auto at = it->find("at"), ends = it->find("ends");
    if (at == it->end() || !at->is_number_integer() || (ends != it->end() && !ends->is_number_integer())) return false;
    out[it.key()] = {at->get<int64_t>(), ends != it->end() ? ends->get<int64_t>() : 0};
  }
  return true;
}

}  // namespace

std::map<std::string, signHit> signHitsLoad() {
  std::map<std::string, signHit> out;
  std::string text;
  if (!readSmallFile(signHitsPath(), 16u << 20, text) || !hitsDecode(text, out)) return {};
  return out;
}

base::Error signHitsSave(const std::map<std::string, signHit>& hits, int64_t now) {
  std::string path = signHitsPath(), text;
  std::map<std::string, signHit> was;
  if (fileExists(path) && (!readSmallFile(path, 16u << 20, text) || !hitsDecode(text, was))) {
    std::error_code ec;
    fs::rename(path, path + ".bad-" + std::to_string(now), ec);
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, h] : hits) {
    if (h.at <= 0 || now - h.at >= kKeepFor) continue;
    nlohmann::json e = {{"at", h.at}};
    if (h.ends) e["ends"] = h.ends;
    doc[k] = std::move(e);
  }
  if (base::Error err = base::makeDirs(fs::path(path).parent_path().string(), 0700)) return err;
  return base::writeFileAtomic(path, doc.dump(2) + "\n", 0600);
}

}  // namespace vxm
