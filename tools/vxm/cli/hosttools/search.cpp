// list, glob and grep over the working folder: a depth-first walk in name order that never
// follows a link, skips credential places (and says so), and stops at the output cap or after
// 10000 entries.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "files.h"
#include "hosttools/judge.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

constexpr int64_t kVisitMax = 10000;
constexpr size_t kSkipNamed = 8;

struct searchRun {
  hostTools& t;
  std::string tool;
  std::string pattern;
  size_t cap;
  bool denyRules;
  std::string out;
  int64_t visits = 0;
  bool cut = false;
  int64_t skipped = 0;
  std::vector<std::string> skippedPaths;

  void skip(const std::string& rel) {
    skipped++;
    if (skippedPaths.size() < kSkipNamed) skippedPaths.push_back(rel);
  }

  void grepFile(const std::string& path, const std::string& rel) {
    auto data = hostReadFile(t.configFolder(), path);
    if (!data) return;
    std::string_view text = *data;
    if (std::memchr(text.data(), 0, text.size())) return;
    if (!t.judge().secretInText(text).empty()) return skip(rel);
    // Find each hit in the whole text and count line feeds only up to it, so a file with a
    // rare match costs one scan.
    size_t lineStart = 0, counted = 0;
    int64_t line = 1;
    for (size_t hit = text.find(pattern); hit != std::string_view::npos;) {
      line +=
          std::count(text.begin() + static_cast<ptrdiff_t>(counted), text.begin() + static_cast<ptrdiff_t>(hit), '\n');
      counted = hit;
      size_t lf = text.rfind('\n', hit);
      lineStart = lf == std::string_view::npos ? 0 : lf + 1;
      size_t end = text.find('\n', hit);
      if (end == std::string_view::npos) end = text.size();
      out += rel;
      out += ':';
      out += std::to_string(line);
      out += ':';
      out += text.substr(lineStart, end - lineStart);
      out += '\n';
      if (out.size() >= cap) {
        cut = true;
        return;
      }
      if (end == text.size()) break;
      hit = text.find(pattern, end + 1);
    }
  }

  void visit(const std::string& path, const std::string& rel, plat::FileType type) {
    if (++visits > kVisitMax || out.size() >= cap) {
      cut = true;
      return;
    }
    if (type == plat::FileType::symlink) return;
    // What `read` refuses is skipped by the same judgement, wherever the chat's folder lies; a
    // file grep reads anyway is judged by what it holds as it is read.
    if (hostCredential(rel) || !t.judge().keptHomePlaceWhy(path).empty()) return skip(rel);
    if (type == plat::FileType::regular && tool != "grep" && !t.judge().keptHomeWhy(path).empty()) return skip(rel);
    if (denyRules && rel != "." && t.readDeniedSay(rel, false)) return;
    if (tool == "glob") {
      if (type == plat::FileType::regular && hostGlob(pattern, rel)) {
        out += rel;
        out += '\n';
      }
    } else if (tool == "list") {
      out += rel;
      if (type == plat::FileType::directory) out += '/';
      out += '\n';
    } else if (type == plat::FileType::regular) {
      grepFile(path, rel);
    }
  }

  static std::vector<plat::DirEntry> sorted(const std::string& dir, bool& ok) {
    std::vector<plat::DirEntry> entries;
    ok = !plat::listDir(dir, entries);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return entries;
  }

  static std::string join(const std::string& base, const std::string& name) {
    return base == "." ? name : base + "/" + name;
  }

  void walk(const std::string& dir, const std::string& rel) {
    bool ok;
    auto entries = sorted(dir, ok);
    if (!ok) return;
    for (const auto& e : entries) {
      if (cut) return;
      std::string path = dir + "/" + e.name, r = join(rel, e.name);
      if (e.type == plat::FileType::symlink) continue;
      if (e.type == plat::FileType::directory) {
        if (e.name == ".git" || e.name == kHostSpillDir) continue;
        if (hostCredential(r) || !t.judge().keptHomePlaceWhy(path).empty()) {
          skip(r);
          continue;
        }
        visit(path, r, e.type);
        if (!cut) walk(path, r);
        continue;
      }
      visit(path, r, e.type);
    }
  }
};

std::string relOf(const std::string& root, const std::string& path) {
  if (path == root) return ".";
  std::string rel = std::filesystem::path(path).lexically_relative(root).generic_string();
  return rel.empty() ? "." : rel;
}

// Matches a bracket class at pat[0] == '[' against c; sets `len` to the class's length.
// Returns -1 for a malformed class.
int matchClass(std::string_view pat, char c, size_t& len) {
  size_t i = 1;
  bool negate = false;
  if (i < pat.size() && pat[i] == '^') {
    negate = true;
    i++;
  }
  bool matched = false, first = true;
  for (;;) {
    if (i >= pat.size()) return -1;
    if (pat[i] == ']' && !first) break;
    first = false;
    char lo = pat[i];
    if (lo == '\\') {
      if (++i >= pat.size()) return -1;
      lo = pat[i];
    }
    i++;
    char hi = lo;
    if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
      hi = pat[i + 1];
      i += 2;
      if (hi == '\\') {
        if (i >= pat.size()) return -1;
        hi = pat[i++];
      }
    }
    if (lo <= c && c <= hi) matched = true;
  }
  len = i + 1;
  return matched != negate ? 1 : 0;
}

// Whole-string match with "/" never crossed by "*" or "?". Iterative with one backtrack point
// per "*", so a long path costs at most pattern length times path length.
bool globMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size() || p < pat.size()) {
    if (p < pat.size()) {
      char pc = pat[p];
      if (pc == '*') {
        starP = p++;
        starI = i;
        continue;
      }
      if (i < s.size()) {
        if (pc == '?' && s[i] != '/') {
          p++, i++;
          continue;
        }
        if (pc == '[') {
          size_t len = 0;
          int m = matchClass(pat.substr(p), s[i], len);
          if (m < 0) return false;
          if (m == 1 && s[i] != '/') {
            p += len, i++;
            continue;
          }
        } else if (pc == '\\') {
          if (p + 1 >= pat.size()) return false;
          if (pat[p + 1] == s[i]) {
            p += 2, i++;
            continue;
          }
        } else if (pc != '?' && pc == s[i]) {
          p++, i++;
          continue;
        }
      }
    }
    // Mismatch: let the last "*" take one more character, unless that would cross a "/".
    if (starP != std::string_view::npos && starI < s.size() && s[starI] != '/') {
      p = starP + 1;
      i = ++starI;
      continue;
    }
    return false;
  }
  return true;
}

// A pattern is malformed when a class or an escape is left open; such a pattern matches nothing.
bool wellFormed(std::string_view pat) {
  for (size_t p = 0; p < pat.size(); p++) {
    if (pat[p] == '\\') {
      if (++p >= pat.size()) return false;
    } else if (pat[p] == '[') {
      size_t len = 0;
      if (matchClass(pat.substr(p), 'a', len) < 0) return false;
      p += len - 1;
    }
  }
  return true;
}

}  // namespace

bool hostGlob(std::string_view pattern, std::string_view path) {
  if (!wellFormed(pattern)) return false;
  if (globMatch(pattern, path)) return true;
  if (pattern.starts_with("**/")) {
    std::string_view rest = pattern.substr(3);
    if (globMatch(rest, path)) return true;
    for (size_t p = path.find('/'); p != std::string_view::npos; p = path.find('/', p + 1))
      if (globMatch(rest, path.substr(p + 1))) return true;
    return false;
  }
  if (pattern.find('/') != std::string_view::npos) return false;
  std::string_view last = path;
  while (last.size() > 1 && last.back() == '/') last.remove_suffix(1);
  if (last.empty()) last = ".";
  else if (last != "/") last = last.substr(last.rfind('/') == std::string_view::npos ? 0 : last.rfind('/') + 1);
  return globMatch(pattern, last);
}

hostResult hostTools::search(const std::string& tool, const hostResult& args) {
  std::string p = ".";
  if (args.is_object() && args.contains("path") && args["path"].is_string()) p = args["path"].get<std::string>();
  auto path = resolve(p, false);
  if (!path) return hostErr(path.error());
  std::string pattern = "*";
  if (args.is_object() && args.contains("pattern") && args["pattern"].is_string())
    pattern = args["pattern"].get<std::string>();
  if (tool == "grep" && pattern.empty()) return hostErr("grep needs pattern");
  plat::FileInfo fi;
  if (plat::SysError rc = plat::statPath(*path, true, fi); rc)
    return hostErr(fmt::format("stat {}: {}", *path, rc.text()));

  searchRun s{*this, tool, pattern, static_cast<size_t>(cap()), policy && !policy->deny.empty()};
  std::string rel = relOf(root, *path);
  if (fi.type != plat::FileType::directory) {
    plat::FileInfo own;
    (void)plat::statPath(*path, false, own);
    s.visit(*path, rel, own.type);
  } else if (tool == "list") {
    bool ok;
    for (const auto& e : searchRun::sorted(*path, ok)) {
      s.visit(*path + "/" + e.name, searchRun::join(rel, e.name), e.type);
      if (s.cut) break;
    }
  } else {
    s.visit(*path, rel, fi.type);
    if (!s.cut) s.walk(*path, rel);
  }

  if (s.out.size() > s.cap) {
    s.out.resize(s.cap);
    s.cut = true;
  }
  hostResult r{{"ok", true}, {"output", hostSafe(s.out)}, {"truncated", s.cut}};
  if (s.cut) r["note_cut"] = fmt::format("cut at {} bytes: give a narrower path or pattern for the rest", s.out.size());
  if (s.skipped > 0) {
    std::string names;
    for (const auto& n : s.skippedPaths) names += (names.empty() ? "" : ", ") + n;
    r["credential_skipped"] = s.skipped;
    r["note"] = hostSafe(fmt::format(
        "{} credential file(s) or folder(s) not searched or listed: {}. The file tools refuse them; if the task needs "
        "one changed, say so and ask the user",
        s.skipped, names));
  }
  return r;
}

}  // namespace vxm
