// Desk diagnostics: the tails of the desktop side's own logs with every token masked.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "core/account.h"
#include "core/client.h"
#include "core/settings.h"
#include "deskhost/deskhost.h"
#include "diag.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

namespace fs = std::filesystem;

bool tokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// How many token characters start at `i`.
size_t tokenRun(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && tokenChar(s[j])) j++;
  return j - i;
}

// The length of a token of one of the known shapes starting at `i`, or 0.
size_t tokenAt(std::string_view s, size_t i) {
  // API keys of the agent providers, and the service's refresh, access, web-ticket and device tokens.
  static const std::array<std::string_view, 7> prefixes = {"sk-", "vxr_", "vxa_", "vxw_", "vxd_", "vxg_", "vxp_"};
  for (auto p : prefixes) {
    if (s.substr(i, p.size()) != p) continue;
    size_t run = tokenRun(s, i + p.size());
    if (run >= 8) return p.size() + run;
  }
  if (s.substr(i, 3) == "eyJ") {
    size_t head = tokenRun(s, i + 3);
    size_t dot = i + 3 + head;
    if (head >= 10 && dot < s.size() && s[dot] == '.') {
      size_t j = dot + 1;
      while (j < s.size() && (tokenChar(s[j]) || s[j] == '.')) j++;
      if (j > dot + 1) return j - i;
    }
  }
  return 0;
}

std::string maskShapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A word boundary: a hyphen before a key (word-sk-...) is none of the word's.
    bool boundary = i == 0 || !(tokenChar(s[i - 1]) && s[i - 1] != '-');
    size_t n = boundary ? tokenAt(s, i) : 0;
    if (n) {
      out += "***";
      i += n;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool valueChar(char c) { return !space(c) && c != '"' && c != '\'' && c != ',' && c != '&'; }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wordAt(std::string_view s, size_t i, std::string_view w) {
  if (i + w.size() > s.size()) return false;
  for (size_t k = 0; k < w.size(); k++)
    if (lowerASCII(s[i + k]) != w[k]) return false;
  return true;
}

// Where the value after a named word begins (past its separator), or npos.
size_t valueStart(std::string_view s, size_t j) {
  if (j < s.size() && s[j] == '"') j++;
  size_t ws = j;
  while (j < s.size() && space(s[j])) j++;
  if (j < s.size() && (s[j] == '=' || s[j] == ':' || s[j] == ' ')) {
    j++;
  } else if (j == ws) {
    return std::string_view::npos;  // the space itself may be the separator, else there is none
  }
  while (j < s.size() && space(s[j])) j++;
  if (j < s.size() && s[j] == '"') j++;
  return j;
}

std::string maskNamed(std::string_view s) {
  static const std::array<std::string_view, 7> words = {"bearer",   "token",  "key",          "secret",
                                                        "password", "cookie", "authorization"};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = std::string_view::npos;
    for (auto w : words) {
      if (!wordAt(s, i, w)) continue;
      size_t v = valueStart(s, i + w.size());
      if (v == std::string_view::npos || v >= s.size() || !valueChar(s[v])) continue;
      start = v;
      break;
    }
    if (start == std::string_view::npos) {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = start;
    while (end < s.size() && valueChar(s[end])) end++;
    out.append(s.substr(i, start - i));
    if (end - start == 6 && wordAt(s, start, "bearer")) {
      // "Authorization: Bearer X": the scheme stays, the credential behind it goes.
      size_t k = end;
      while (k < s.size() && space(s[k])) k++;
      size_t cred = k;
      while (cred < s.size() && valueChar(s[cred])) cred++;
      out.append(s.substr(start, k - start));
      if (cred > k) out += "***";
      i = cred;
      continue;
    }
    out += "***";
    i = end;
  }
  return out;
}

const char* const kLogUsage =
    "vxm desk log [--tail N] [--file keeper|hotswap|remote|all]\n"
    "  The Vexmoor Desktop's own logs on this computer, oldest first, the last N lines of each (default 80), tokens "
    "masked:\n"
    "  keeper   desk-host and its session keeper (app attach, updates, restarts): "
    "~/.config/vexmoor/zezaze/keeper.log\n"
    "  hotswap  the app's window swaps on update (the app's data folder)\n"
    "  remote   the connector that lists this computer's sessions to the relay (each signed-in account's "
    "remote/*/daemon.log)";

std::vector<std::string> sortedDirs(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_directory(ec)) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool isFile(const std::string& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

int64_t wordNumber(const std::string& w) {
  int64_t n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    if (n > 1000000) return n;
  }
  return n;
}

}  // namespace

std::string deskLogMaskLine(std::string_view line) { return maskNamed(maskShapes(line)); }

base::Result<std::vector<std::string>> deskLogTail(const std::string& path, size_t n) {
  constexpr int64_t kMax = 1048576;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(base::errorf("open {}: no such file or not readable", path));
  in.seekg(0, std::ios::end);
  int64_t size = static_cast<int64_t>(in.tellg());
  if (size < 0) return std::unexpected(base::errorf("stat {}: cannot tell its size", path));
  int64_t from = size > kMax ? size - kMax : 0;
  in.seekg(from);
  std::string data(static_cast<size_t>(size - from), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return std::unexpected(base::errorf("read {}: failed", path));
  data.resize(static_cast<size_t>(in.gcount()));
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text.push_back(data[i]);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (from > 0 && lines.size() > 1) lines.erase(lines.begin());
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

std::vector<std::pair<std::string, std::vector<std::string>>> deskLogFiles(const client& c) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  out.push_back({"keeper", {deskStateDir(c) + "/keeper.log"}});
  std::string desk = deskDataDir();
  if (desk.empty()) return out;
  out.push_back({"hotswap", {desk + "/hotswap.log"}});
  std::vector<std::string> remote;
  for (const auto& acct : sortedDirs(desk + "/accounts"))
    for (const auto& d : sortedDirs(acct + "/remote"))
      if (isFile(d + "/daemon.log")) remote.push_back(d + "/daemon.log");
  for (const auto& d : sortedDirs(configDirOf(c.settings) + "/remote"))
    if (isFile(d + "/daemon.log")) remote.push_back(d + "/daemon.log");
  out.push_back({"remote", remote});
  return out;
}

base::Error deskLogCmd(client& c, const std::vector<std::string>& args) {
  int64_t tail = 80;
  std::string file = "all";
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "help") {
      std::string usage(kLogUsage);
      usage += '\n';
      (void)c.stdout_->write(usage);
      return {};
    }
    if (a == "--tail" || a == "-n") {
      if (i + 1 < args.size()) tail = wordNumber(args[++i]);
      continue;
    }
    if (a == "--file") {
      if (i + 1 < args.size()) file = args[++i];
      continue;
    }
    return base::errorf("vxm desk log: unexpected {}\n{}", base::quote(a), kLogUsage);
  }
  tail = std::clamp<int64_t>(tail, 1, 5000);
  auto logs = deskLogFiles(c);
  std::vector<std::string> names;
  if (file == "all") {
    names = {"keeper", "hotswap", "remote"};
  } else {
    bool known = std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.first == file; });
    if (!known) return base::errorf("vxm desk log: no log {}\n{}", base::quote(file), kLogUsage);
    names = {file};
  }
  std::string out;
  for (const auto& name : names) {
    auto it = std::find_if(logs.begin(), logs.end(), [&](const auto& l) { return l.first == name; });
    if (it == logs.end() || it->second.empty()) {
      out += "== " + name + ": none on this computer\n";
      continue;
    }
    for (const auto& path : it->second) {
      auto lines = deskLogTail(path, static_cast<size_t>(tail));
      if (!lines) {
        out += fmt::format("== {} {}: {}\n", name, path, lines.error().text());
        continue;
      }
      out += fmt::format("== {} {} (last {} lines)\n", name, path, lines->size());
      for (const auto& l : *lines) out += deskLogMaskLine(l) + "\n";
    }
  }
  (void)c.stdout_->write(out);
  return {};
}

}  // namespace vxm
