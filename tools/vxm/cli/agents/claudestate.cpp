// Claude Code's state file: the raw-preserving edit, first-run answers, onboarding and trust,
// and the safe-folder rule.
#include "agents/claudestate.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "agentfiles.h"
#include "internal.h"
#include "jsonview.h"
#include "agents/claudeaccts.h"
#include "agents/providers.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

const base::Error errUnchanged = base::newError("unchanged");

namespace {

constexpr size_t kStateLimit = 64u << 20;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string that starts at `p` (its opening quote), just after the closing quote.
// Found by its quotes: a state file is mostly long strings, which a byte-by-byte walk crawls
// through. A quote ends the string unless an odd run of backslashes stands before it.
size_t stringEnd(std::string_view t, size_t p) {
  for (size_t i = p + 1; i < t.size();) {
    const void* q = std::memchr(t.data() + i, '"', t.size() - i);
    if (!q) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(q) - t.data()), k = at;
    while (k > p + 1 && t[k - 1] == '\\') k--;
    if ((at - k) % 2 == 0) return at + 1;
    i = at + 1;
  }
  return std::string_view::npos;
}

// The bytes the re-indenting walk stops at: white space and JSON's structure; every other
// byte is copied in runs.
struct stopTable {
  bool at[256] = {};
  constexpr stopTable() {
    for (char c : std::string_view(" \t\n\r\"{}[],:")) at[static_cast<unsigned char>(c)] = true;
  }
};
constexpr stopTable kStops;

// The end of the value that starts at `p`.
size_t valueEnd(std::string_view t, size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  if (t[p] == '"') return stringEnd(t, p);
  if (t[p] == '{' || t[p] == '[') {
    int depth = 0;
    for (size_t i = p; i < t.size(); i++) {
      char c = t[i];
      if (c == '"') {
        i = stringEnd(t, i);
        if (i == std::string_view::npos) return i;
        i--;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = p;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !space(t[i])) i++;
  return i;
}

void indentTo(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// The raw value re-indented: white space between tokens replaced, every token's bytes kept.
void indentRaw(std::string& out, std::string_view v, int level) {
  for (size_t i = 0; i < v.size(); i++) {
    if (!kStops.at[static_cast<unsigned char>(v[i])]) {
      size_t j = i + 1;
      while (j < v.size() && !kStops.at[static_cast<unsigned char>(v[j])]) j++;
      out.append(v.substr(i, j - i));
      i = j - 1;
      continue;
    }
    char c = v[i];
    if (space(c)) continue;
    if (c == '"') {
      size_t e = stringEnd(v, i);
      if (e == std::string_view::npos) e = v.size();
      out.append(v.substr(i, e - i));
      i = e - 1;
    } else if (c == '{' || c == '[') {
      size_t j = i + 1;
      while (j < v.size() && space(v[j])) j++;
      if (j < v.size() && (v[j] == '}' || v[j] == ']')) {
        out += c;
        out += v[j];
        i = j;
        continue;
      }
      out += c;
      indentTo(out, ++level);
    } else if (c == '}' || c == ']') {
      indentTo(out, --level);
      out += c;
    } else if (c == ',') {
      out += c;
      indentTo(out, level);
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
}

struct stateFacts {
  bool exists = false;
  int64_t mtimeNs = 0;
  uint64_t size = 0, ino = 0, dev = 0;
  bool operator==(const stateFacts&) const = default;
};

std::mutex& editLockFor(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& m = locks[fs::path(path).lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string slashForm(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string cleanFolder(const std::string& p) {
  std::string c = fs::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

std::string resolved(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? "" : r.string();
}

}  // namespace

bool rawMembers(std::string_view t, rawObject& out) {
  out.clear();
  size_t p = 0;
  while (p < t.size() && space(t[p])) p++;
  if (p >= t.size() || t[p] != '{') return false;
  p++;
  for (;;) {
    while (p < t.size() && space(t[p])) p++;
    if (p >= t.size()) return false;
    if (t[p] == '}') return true;
    if (t[p] == ',') {
      p++;
      continue;
    }
    if (t[p] != '"') return false;
    size_t ke = stringEnd(t, p);
    if (ke == std::string_view::npos) return false;
    std::string_view rawKey = t.substr(p + 1, ke - p - 2);
    std::string name;
    if (rawKey.find('\\') == std::string_view::npos && base::validUTF8(rawKey) &&
        std::none_of(rawKey.begin(), rawKey.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      name = rawKey;
    } else {
      auto key = base::jsonParse(t.substr(p, ke - p));
      if (!key || !key->is_string()) return false;
      name = key->get<std::string>();
    }
    p = ke;
    while (p < t.size() && space(t[p])) p++;
    if (p >= t.size() || t[p] != ':') return false;
    p++;
    while (p < t.size() && space(t[p])) p++;
    size_t ve = valueEnd(t, p);
    if (ve == std::string_view::npos || ve == p) return false;
    out[std::move(name)] = std::string(t.substr(p, ve - p));
    p = ve;
  }
}

std::string rawEncode(const rawObject& obj) {
  if (obj.empty()) return "{}";
  // Room for the members and their new indentation at once, rather than by doubling.
  size_t room = 4;
  for (const auto& [k, v] : obj) room += k.size() + v.size() + v.size() / 8 + 8;
  std::string out;
  out.reserve(room);
  out = "{";
  bool first = true;
  for (const auto& [k, v] : obj) {
    out += first ? "" : ",";
    first = false;
    indentTo(out, 1);
    out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ": ";
    indentRaw(out, v, 1);
  }
  out += "\n}";
  return out;
}

void claudeStateBackup(const std::string& stateFile, std::string_view bytes) {
  std::string bak = stateFile + ".bak-vxm";
  auto fd = plat::openFd(
      bak, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive | plat::oflags::noFollow, 0600);
  if (!fd) return;
  if (plat::writeAll(fd->get(), bytes).err || plat::syncFd(fd->get())) {
    fd->reset();
    std::error_code ec;
    fs::remove(bak, ec);
  }
}

namespace {

// The read-modify-write; `edit` also gets the file's parsed root (an empty object for a file
// that is missing or blank), so it can test the file without reading it a second time.
base::Error stateEdit(const std::string& stateFile, const std::function<bool(rawObject&, jsonView)>& edit) {
  std::lock_guard ours(editLockFor(stateFile));
  auto look = [&](stateFacts& f, unsigned& mode) -> base::Error {
    plat::FileInfo fi;
    if (plat::SysError e = plat::statPath(stateFile, false, fi)) {
      if (e.is(plat::errNotFound)) return {};
      return base::errorf("look at {}: {}", stateFile, e.text());
    }
    if (fi.type != plat::FileType::regular)
      return base::errorf("{} is not a plain file, so it was left alone", stateFile);
    f = {true, fi.mtimeNs, fi.size, fi.ino, fi.dev};
    mode = fi.mode;
    return {};
  };
  for (int attempt = 0; attempt < 4; attempt++) {
    stateFacts before;
    unsigned mode = 0600;
    if (base::Error e = look(before, mode)) return e;
    std::string old;
    rawObject obj;
    jsonDoc whole;
    if (!before.exists) {
      std::string parent = fs::path(stateFile).parent_path().string();
      if (!parent.empty())
        if (plat::SysError e = plat::makeFolders(parent, 0700)) return base::errorf("make {}: {}", parent, e.text());
    } else {
      if (before.size > kStateLimit) return base::errorf("{} is over 64 MiB, so it was left alone", stateFile);
      auto body = base::readRegularFile(stateFile, kStateLimit);
      if (!body) return body.error();
      old = std::move(*body);
      if (!base::trimSpace(old).empty()) {
        // Checked over its own bytes: a state file of megabytes is never built as a tree.
        if (!whole.parse(old)) return base::errorf("{} does not read as JSON, so it was left alone", stateFile);
        if (!whole.root().isObject() || !rawMembers(old, obj))
          return base::errorf("{} holds no JSON object, so it was left alone", stateFile);
      }
    }
    if (!whole.root().exists()) (void)whole.parse("{}");
    bool changed = edit(obj, whole.root());
    whole = jsonDoc();  // its memory, given back before the encoding takes as much again
    if (!changed) return errUnchanged;
    std::string bytes = rawEncode(obj);
    stateFacts now;
    unsigned nowMode = 0;
    if (base::Error e = look(now, nowMode)) return e;
    if (!(now == before)) continue;
    if (before.exists) claudeStateBackup(stateFile, old);
    return base::writeFileAtomic(stateFile, bytes, mode & 07777);
  }
  return base::newError("the state file kept changing");
}

// Whether the parsed state file trusts one of the keys or a folder above one.
bool trustedIn(jsonView root, const std::vector<std::string>& keys) {
  jsonView projects = root["projects"];
  if (!projects.isObject()) return false;
  auto trusted = [&](const std::string& k) {
    for (const std::string& form : {k, slashForm(k)}) {
      jsonView t = projects[form]["hasTrustDialogAccepted"];
      if (t.isBool() && t.boolean()) return true;
    }
    return false;
  };
  for (const auto& key : keys) {
    std::string at = key;
    while (!at.empty() && at != ".") {
      if (trusted(at)) return true;
      std::string up = fs::path(at).parent_path().string();
      if (up == at) break;
      at = up;
    }
  }
  return false;
}

// The trust marks as an edit of the raw object: true when one was added.
bool markTrust(rawObject& obj, const std::vector<std::string>& keys) {
  rawObject projects;
  if (auto it = obj.find("projects"); it != obj.end() && !rawMembers(it->second, projects)) return false;
  bool changed = false;
  for (const auto& k : keys) {
    rawObject entry;
    if (auto it = projects.find(k); it != projects.end()) (void)rawMembers(it->second, entry);
    auto t = entry.find("hasTrustDialogAccepted");
    if (t != entry.end() && base::trimSpace(t->second) == "true") continue;
    entry["hasTrustDialogAccepted"] = "true";
    projects[k] = rawEncode(entry);
    changed = true;
  }
  if (changed) obj["projects"] = rawEncode(projects);
  return changed;
}

// What the person's other state files give a first run: the answers to copy, the first theme
// and onboarding version seen and, when asked, whether one of them trusts the work folder.
struct sourceFacts {
  std::map<std::string, std::string> copied;
  std::string theme, seenVersion;
  bool trusts = false;
};

sourceFacts readSources(const std::vector<std::string>& sources, const std::vector<std::string>& trustKeys) {
  static const char* const kCopied[] = {"claudeInChromeDefaultEnabled",
                                        "hasCompletedClaudeInChromeOnboarding",
                                        "cachedChromeExtensionInstalled",
                                        "chromeExtension",
                                        "hasSeenTasksHint",
                                        "effortCalloutV2Dismissed",
                                        "hasUsedBackslashReturn",
                                        "hasSeenAutoDefaultNotice",
                                        "hasOpenedAgentsView",
                                        "hasSeenAutoModeOutsideReadPrompt",
                                        "hasSeenAutoModeEntryWarning",
                                        "transcriptShareDismissed",
                                        "remoteDialogSeen",
                                        "hasResetAutoModeOptInForDefaultOffer",
                                        "lastReleaseNotesSeen"};
  sourceFacts out;
  for (const auto& src : sources) {
    auto body = base::readRegularFile(src, kStateLimit);
    if (!body) continue;
    jsonDoc whole;
    if (!whole.parse(*body)) continue;
    if (!trustKeys.empty() && !out.trusts) out.trusts = trustedIn(whole.root(), trustKeys);
    rawObject obj;
    if (!whole.root().isObject() || !rawMembers(*body, obj)) continue;
    for (const char* k : kCopied)
      if (auto it = obj.find(k); it != obj.end() && !out.copied.count(k) && base::trimSpace(it->second) != "null")
        out.copied[k] = it->second;
    jsonView th = whole.root()["theme"], lv = whole.root()["lastOnboardingVersion"];
    bool texts = (!th.exists() || th.isString()) && (!lv.exists() || lv.isString());
    if (!texts) continue;
    if (out.theme.empty() && th.exists()) out.theme = th.str();
    if (out.seenVersion.empty() && lv.exists()) out.seenVersion = lv.str();
  }
  return out;
}

// The onboarding marks as an edit of the raw object: true when one was added.
bool markOnboarded(rawObject& obj, const sourceFacts& src, const std::string& version) {
  auto textOf = [](const rawObject& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end()) return std::nullopt;
    auto v = base::jsonParse(it->second);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(); };
  bool changed = false;
  if (auto it = obj.find("hasCompletedOnboarding"); it == obj.end() || base::trimSpace(it->second) != "true") {
    obj["hasCompletedOnboarding"] = "true";
    changed = true;
  }
  if (auto t = textOf(obj, "theme"); !t || t->empty()) {
    obj["theme"] = quoted(src.theme.empty() ? "dark" : src.theme);
    changed = true;
  }
  for (const auto& [k, v] : src.copied)
    if (!obj.count(k)) {
      obj[k] = v;
      changed = true;
    }
  auto have = textOf(obj, "lastOnboardingVersion");
  if (!version.empty() && (!have || versionLess(*have, version))) {
    obj["lastOnboardingVersion"] = quoted(version);
    changed = true;
  } else if ((!have || have->empty()) && version.empty() && !src.seenVersion.empty()) {
    obj["lastOnboardingVersion"] = quoted(src.seenVersion);
    changed = true;
  }
  return changed;
}

// The keys that test whether a sign-in already trusts the work folder: its resolved path and
// that path's forward-slash form, or its trust keys when it cannot be resolved.
std::vector<std::string> trustTests(const std::string& work) {
  std::vector<std::string> test;
  if (std::string real = resolved(work); !real.empty()) {
    test.push_back(real);
    if (slashForm(real) != real) test.push_back(slashForm(real));
  } else {
    test = claudeTrustKeys(work);
  }
  return test;
}

}  // namespace

base::Error claudeStateEdit(const std::string& stateFile, const std::function<bool(rawObject&)>& edit) {
  return stateEdit(stateFile, [&](rawObject& obj, jsonView) { return edit(obj); });
}

std::vector<std::string> claudeTrustKeys(const std::string& folder) {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    if (!k.empty() && std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  std::string clean = cleanFolder(folder);
  std::string real = resolved(clean);
  add(clean);
  add(real);
  add(slashForm(clean));
  if (!real.empty()) add(slashForm(real));
  return out;
}

bool claudeTrustsAny(const std::string& stateFile, const std::vector<std::string>& keys) {
  auto body = base::readRegularFile(stateFile, kStateLimit);
  if (!body) return false;
  jsonDoc doc;
  return doc.parse(*body) && trustedIn(doc.root(), keys);
}

bool claudeTrusts(const std::string& stateFile, const std::string& folder) {
  return claudeTrustsAny(stateFile, claudeTrustKeys(folder));
}

base::Error claudeMarkTrustedKeys(const std::string& stateFile, const std::vector<std::string>& keys) {
  base::Error e = claudeStateEdit(stateFile, [&](rawObject& obj) { return markTrust(obj, keys); });
  return base::is(e, errUnchanged) ? base::Error() : e;
}

base::Error claudeMarkTrusted(const std::string& stateFile, const std::string& folder) {
  return claudeMarkTrustedKeys(stateFile, claudeTrustKeys(folder));
}

std::string claudeTrustFor(const std::string& cfg, const std::string& work, bool maySet) {
  if (work.empty()) return "";
  std::string own = claudeStateFile(cfg);
  if (claudeTrustsAny(own, trustTests(work))) return "";
  std::string answer;
  for (const auto& src : claudeOnboardSources(own))
    if (claudeTrusts(src, work)) {
      answer = "copied";
      break;
    }
  if (answer.empty() && maySet) answer = "set";
  if (answer.empty()) return "";
  if (claudeMarkTrusted(own, work)) return "";
  return answer;
}

std::vector<std::string> claudeOnboardSources(const std::string& stateFile) {
  std::vector<std::string> out;
  auto add = [&](const std::string& f) {
    if (f == stateFile || std::find(out.begin(), out.end(), f) != out.end()) return;
    std::error_code e1, e2;
    if (fs::exists(f, e1) && fs::exists(stateFile, e2) && fs::equivalent(f, stateFile, e1)) return;
    out.push_back(f);
  };
  add(claudeStateFile(""));
  for (const auto& a : claudeAccounts()) add(claudeStateFile(a.Dir));
  return out;
}

bool claudeOnboard(const std::string& stateFile, const std::vector<std::string>& sources, const std::string& version) {
  sourceFacts src = readSources(sources, {});
  return !claudeStateEdit(stateFile, [&](rawObject& obj) { return markOnboarded(obj, src, version); });
}

std::string claudeVersion(const std::string& exe) {
  if (exe.empty()) return "";
  plat::FileInfo fi;
  if (plat::statPath(exe, true, fi)) return "";
  static std::mutex mu;
  static std::condition_variable ran;
  static std::map<std::pair<std::string, int64_t>, std::string> cache;
  static std::set<std::pair<std::string, int64_t>> running;
  auto key = std::make_pair(exe, fi.mtimeNs);
  {
    // A tab start asks for the version ahead of the time it needs it; a second caller waits
    // for that run rather than starting the program beside it.
    std::unique_lock lk(mu);
    ran.wait(lk, [&] { return !running.count(key); });
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    running.insert(key);
  }
  std::string v;
  shortRun r = runShort(exe, {"--version"}, std::chrono::seconds(5));
  static const RE2 re(R"((\d+(?:\.\d+)+))");
  if (r.code == 0) RE2::PartialMatch(r.output, re, &v);
  {
    std::lock_guard lk(mu);
    // A run killed at its limit says nothing about the program, only about a busy moment: the
    // next caller asks again rather than every later tab starting without a version.
    if (r.code != 124) cache[key] = v;
    running.erase(key);
  }
  ran.notify_all();
  return v;
}

bool versionLess(std::string_view a, std::string_view b) {
  static const RE2 re(R"((\d+(?:\.\d+)+))");
  auto parts = [&](std::string_view s) {
    std::string m;
    RE2::PartialMatch(s, re, &m);
    std::vector<int64_t> out;
    size_t start = 0;
    while (!m.empty() && start <= m.size()) {
      size_t dot = m.find('.', start);
      std::string p = m.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      out.push_back(p.size() <= 18 && base::allDigits(p) && !p.empty() ? std::stoll(p) : 0);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  auto x = parts(a), y = parts(b);
  size_t n = std::max(x.size(), y.size());
  for (size_t i = 0; i < n; i++) {
    int64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q;
  }
  return false;
}

bool claudeOnboardFor(const std::string& exe, const std::string& cfg) {
  std::string file = claudeStateFile(cfg);
  return claudeOnboard(file, claudeOnboardSources(file), claudeVersion(exe));
}

claudeFirstRun claudeFirstRunFor(const std::string& exe, const std::string& cfg, const std::string& work, bool maySet) {
  std::string own = claudeStateFile(cfg);
  std::vector<std::string> keys = work.empty() ? std::vector<std::string>() : claudeTrustKeys(work);
  std::vector<std::string> tests = work.empty() ? std::vector<std::string>() : trustTests(work);
  sourceFacts src = readSources(claudeOnboardSources(own), keys);
  std::string version = claudeVersion(exe);
  claudeFirstRun out;
  bool onboarded = false;
  base::Error e = stateEdit(own, [&](rawObject& obj, jsonView root) {
    out.trust.clear();
    bool trustChanged = false;
    if (!tests.empty() && !trustedIn(root, tests)) {
      out.trust = src.trusts ? "copied" : maySet ? "set" : "";
      if (!out.trust.empty()) trustChanged = markTrust(obj, keys);
    }
    onboarded = markOnboarded(obj, src, version);
    return trustChanged || onboarded;
  });
  if (e && !base::is(e, errUnchanged)) return {};
  out.onboarded = !e && onboarded;
  return out;
}

// ---- the safe-folder rule

namespace {

bool under(const std::string& p, const std::string& b) {
  if (b.empty()) return false;
  std::string base = cleanFolder(b);
  if (p == base) return true;
  if (base == "/") return base::hasPrefix(p, "/");
  return base::hasPrefix(p, base + "/");
}

std::string unquote(std::string_view v) {
  v = base::trimSpace(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The first "key = value" of the section opened by exactly the line `section` of a git-style
// settings text.
std::optional<std::string> gitSetting(std::string_view text, std::string_view section, std::string_view key) {
  bool in = false;
  for (const auto& line : cutLines(text)) {
    std::string_view t = base::trimSpace(line);
    if (!t.empty() && t[0] == '[') {
      in = t == section;
      continue;
    }
    size_t eq = t.find('=');
    if (in && eq != std::string_view::npos && base::trimSpace(t.substr(0, eq)) == key)
      return std::string(base::trimSpace(t.substr(eq + 1)));
  }
  return std::nullopt;
}

// (host, owner) of a remote URL; the host is empty for a form without one.
std::pair<std::string, std::string> hostOwner(const std::string& url) {
  std::string host, rest;
  if (size_t s = url.find("://"); s != std::string::npos) {
    std::string after = url.substr(s + 3);
    size_t slash = after.find('/');
    if (slash == std::string::npos) return {after, ""};
    host = after.substr(0, slash);
    rest = after.substr(slash + 1);
  } else if (size_t c = url.find(':'); c != std::string::npos) {
    host = url.substr(0, c);
    rest = url.substr(c + 1);
  } else {
    rest = url;
  }
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host.front() == '[') {
    if (size_t close = host.find(']'); close != std::string::npos) host = host.substr(1, close - 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return {base::lower(host), rest.substr(0, rest.find('/'))};
}

}  // namespace

std::vector<personName> personNames() {
  std::vector<personName> out;
  if (std::string set = plat::getEnv("VEXMOOR_PERSON_NAMES"); !set.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = set.find(',', start);
      std::string e = set.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (size_t slash = e.find('/'); slash != std::string::npos)
        out.push_back({base::lower(e.substr(0, slash)), e.substr(slash + 1)});
      else out.push_back({"", e});
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return out;
  }
  std::string home = othersHome(), text;
  if (readSmallFile(homePath(home, ".config/gh/hosts.yml"), 1u << 20, text)) {
    std::string host;
    for (const auto& line : cutLines(text)) {
      std::string_view t = base::trimSpace(line);
      if (t.empty() || t[0] == '#') continue;
      bool top = !line.empty() && line[0] != ' ' && line[0] != '\t';
      size_t colon = t.find(':');
      if (colon == std::string_view::npos) continue;
      if (top) {
        host = base::lower(unquote(t.substr(0, colon)));
      } else if (t.substr(0, colon) == "user" && !host.empty()) {
        out.push_back({host, unquote(t.substr(colon + 1))});
      }
    }
  }
  if (readSmallFile(homePath(home, ".gitconfig"), 1u << 20, text))
    if (auto user = gitSetting(text, "[github]", "user")) out.push_back({"github.com", *user});
  return out;
}

std::string gitOriginURL(const std::string& checkout) {
  std::string git = homePath(checkout, ".git"), text;
  plat::FileInfo fi;
  if (!plat::statPath(git, false, fi) && fi.type == plat::FileType::regular) {
    if (!readSmallFile(git, 65536, text)) return "";
    std::string_view t = base::trimSpace(text);
    if (base::hasPrefix(t, "gitdir:")) t = base::trimSpace(t.substr(7));
    std::string dir(t);
    if (dir.empty()) return "";
    git = dir[0] == '/' ? dir : homePath(checkout, dir);
    if (readSmallFile(homePath(git, "commondir"), 65536, text)) {
      std::string common(base::trimSpace(text));
      if (!common.empty()) git = common[0] == '/' ? common : homePath(git, common);
    }
  }
  if (!readSmallFile(homePath(git, "config"), 4u << 20, text)) return "";
  return gitSetting(text, "[remote \"origin\"]", "url").value_or("");
}

bool originOwnedBy(const std::string& url, const std::vector<personName>& names) {
  if (base::hasPrefix(url, "/") || base::hasPrefix(url, "file://")) return true;
  auto [host, owner] = hostOwner(url);
  if (owner.empty()) return false;
  for (const auto& n : names)
    if (!n.name.empty() && base::lower(n.name) == base::lower(owner) && (n.host.empty() || n.host == host)) return true;
  return false;
}

bool gitCheckoutOwn(const std::string& folder, const std::function<bool(const std::string&)>& inside) {
  std::string at = folder;
  for (int depth = 0; depth < 4096; depth++) {
    if (!inside(at)) return true;
    plat::FileInfo fi;
    if (!plat::statPath(homePath(at, ".git"), false, fi)) {
      std::string url = gitOriginURL(at);
      return url.empty() || originOwnedBy(url, personNames());
    }
    std::string up = fs::path(at).parent_path().string();
    if (up == at || up.empty()) return true;
    at = up;
  }
  return true;
}

bool claudeTrustSafe(const std::string& folder) {
  std::string real = resolved(folder);
  if (real.empty()) return false;
  real = cleanFolder(real);
  std::string home = othersHome();
  if (home.empty()) return false;
  if (std::string h = resolved(home); !h.empty()) home = h;
  home = cleanFolder(home);
  if (!under(real, home)) return false;
  std::string tmp = plat::getEnv("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  for (std::string place :
       {homePath(home, "Downloads"), tmp, std::string("/tmp"), std::string("/private/tmp"), std::string("/var/folders"),
        std::string("/private/var/folders"), std::string("/Volumes")}) {
    if (std::string r = resolved(place); !r.empty()) place = r;
    if (under(real, place) && !under(home, place)) return false;
  }
  return gitCheckoutOwn(real, [&](const std::string& p) { return under(p, home); });
}

}  // namespace vxm
