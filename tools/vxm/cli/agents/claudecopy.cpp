// The copies of a Claude conversation and the bring of the newest one into a tab's folder.
#include "agents/claudecopy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "agentfiles.h"
#include "agents/providers.h"
#include "agents/transcript.h"
#include "base/files.h"
#include "base/text.h"
#include "agents/claudeaccts.h"
#include "plat/fs.h"
#include "plat/nofollow.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kLastEntryReach = 64ull << 20;

std::string cleanPath(const std::string& p) {
  if (p.empty()) return p;
  std::string c = fs::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  fs::path ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  if (!ea && !eb) return ra == rb;
  return cleanPath(a) == cleanPath(b);
}

bool pathExists(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, false, fi);
}

bool hexUUID(std::string_view v) {
  if (v.size() != 36) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; });
}

// The entry of one line, when it has a usable timestamp.
std::optional<std::pair<int64_t, std::string>> lineEntry(std::string_view line) {
  if (line.find("\"timestamp\":\"") == std::string_view::npos) return std::nullopt;
  std::string_view t = xdLineTimeIn(line);
  if (t.empty()) return std::nullopt;
  auto ns = parseRFC3339Ns(t);
  if (!ns) return std::nullopt;
  std::string uuid;
  constexpr std::string_view kKey = "\"uuid\":\"";
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t start = at + kKey.size(), end = line.find('"', start);
    if (end == std::string_view::npos) break;
    if (hexUUID(line.substr(start, end - start))) {
      uuid = base::lower(line.substr(start, end - start));
      break;
    }
  }
  return std::make_pair(*ns, uuid);
}

std::string twoDigits(int v) { return fmt::format("{:02}", v); }

}  // namespace

std::optional<int64_t> parseRFC3339Ns(std::string_view s) {
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
      digits++;
      i++;
    }
    if (digits == 0) return std::nullopt;
    for (size_t k = digits; k < 9; k++) frac *= 10;
  }
  int64_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    off = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t yy = y - (mo <= 2);
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262: a time outside (a transcript's
  // line can carry any year) is no time we can hold.
  constexpr int64_t kMaxSecs = INT64_MAX / 1000000000, kMinSecs = INT64_MIN / 1000000000;
  if (secs > kMaxSecs || secs < kMinSecs || (secs == kMaxSecs && frac > INT64_MAX % 1000000000)) return std::nullopt;
  return secs * 1000000000 + frac;
}

std::optional<std::pair<int64_t, std::string>> claudeLastEntry(const std::string& path) {
  auto fd = plat::openFd(path, plat::oflags::read);
  if (!fd) return std::nullopt;
  plat::FileInfo fi;
  if (plat::statFd(fd->get(), fi) || fi.type != plat::FileType::regular) return std::nullopt;
  uint64_t end = fi.size, readBack = 0;
  std::string carry;  // the partial line at the start of the later chunk
  std::vector<char> buf(kChunk);
  while (end > 0) {
    if (readBack >= kLastEntryReach) return std::nullopt;
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, end));
    uint64_t off = end - n;
    size_t got = 0;
    while (got < n) {
      auto r = plat::readAt(fd->get(), std::span<char>(buf.data() + got, n - got), off + got);
      if (r.err) return std::nullopt;
      if (r.n == 0) break;
      got += static_cast<size_t>(r.n);
    }
    if (got < n) return std::nullopt;
    readBack += n;
    end = off;
    std::string data(buf.data(), n);
    data += carry;
    size_t first = data.find('\n');
    if (first == std::string::npos) {
      carry = std::move(data);
      continue;
    }
    // Lines after the first line feed are whole; the bytes before it join the next chunk.
    size_t stop = data.size();
    while (stop > first) {
      size_t nl = data.rfind('\n', stop - 1);
      std::string_view line(data.data() + nl + 1, stop - nl - 1);
      if (auto e = lineEntry(line)) return e;
      stop = nl;
    }
    carry = data.substr(0, first);
  }
  if (!carry.empty())
    if (auto e = lineEntry(carry)) return e;
  return std::nullopt;
}

std::optional<claudeCopy> claudeCopyOf(const std::string& root, const std::string& path) {
  plat::FileInfo fi;
  // A link or anything but a plain file is no copy: its bytes are not the conversation's own.
  if (plat::statPath(path, false, fi) || fi.type != plat::FileType::regular) return std::nullopt;
  claudeCopy c;
  c.Root = cleanPath(root);
  c.Path = path;
  c.Size = static_cast<int64_t>(fi.size);
  c.ModNs = fi.mtimeNs;
  if (auto e = claudeLastEntry(path)) {
    c.LastNs = e->first;
    c.LastUUID = e->second;
  }
  return c;
}

std::vector<std::string> claudeRootsFor(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    std::string c = cleanPath(p);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  for (const auto& r : roots) add(r);
  for (const auto& r : xdClaudeRoots("")) add(r);
  for (const auto& a : claudeAccounts()) add(a.Dir);
  std::string acctRoot = claudeAcctRoot();
  for (const auto& name : folderNames(acctRoot))
    if (!base::hasPrefix(name, ".") && isFolder(homePath(acctRoot, name))) add(homePath(acctRoot, name));
  return out;
}

std::string claudeNotACopy(const std::string& path) {
  plat::FileInfo fi;
  if (plat::statPath(path, false, fi)) return "";
  switch (fi.type) {
    case plat::FileType::regular: return "";
    case plat::FileType::symlink: return "it is a link, and only a conversation's own file is compared or copied";
    case plat::FileType::directory: return "it is a folder, not a conversation file";
    default: return "it is not a plain file (a pipe or a device), so it was neither read nor copied";
  }
}

std::vector<claudeCopy> claudeCopies(const std::string& sid, const std::vector<std::string>& roots,
                                     std::vector<std::pair<std::string, std::string>>* skipped) {
  std::vector<claudeCopy> out;
  if (sid.empty() || sid.find('/') != std::string::npos) return out;
  for (const auto& root : roots) {
    std::string projects = homePath(root, "projects");
    std::vector<std::string> paths;
    for (const auto& key : folderNames(projects)) {
      std::string p = homePath(homePath(projects, key), sid + ".jsonl");
      if (pathExists(p)) paths.push_back(p);
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
      if (auto c = claudeCopyOf(root, p)) out.push_back(std::move(*c));
      else if (std::string why = claudeNotACopy(p); skipped && !why.empty()) skipped->emplace_back(p, why);
    }
  }
  return out;
}

std::optional<claudeCopy> claudeNewest(const std::vector<claudeCopy>& copies) {
  if (copies.empty()) return std::nullopt;
  const claudeCopy* best = &copies[0];
  for (const auto& c : copies)
    if (c.LastNs > best->LastNs) best = &c;
  return *best;
}

std::string claudeBackupName(const std::string& path, std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  (void)plat::utcTime(t, tm);
  return path + ".vxm-older-" + fmt::format("{:04}", tm.tm_year + 1900) + twoDigits(tm.tm_mon + 1) +
         twoDigits(tm.tm_mday) + "T" + twoDigits(tm.tm_hour) + twoDigits(tm.tm_min) + twoDigits(tm.tm_sec) + "Z";
}

std::string claudeProjectKey(const std::string& cwd) {
  std::string k = cwd;
  for (char& ch : k)
    if (!std::isalnum(static_cast<unsigned char>(ch)) || static_cast<unsigned char>(ch) >= 0x80) ch = '-';
  return k;
}

claudeBringPlan claudePlanBring(const std::string& sid, const std::string& cwd, const std::string& runRoot,
                                const std::vector<claudeCopy>& copies, const std::vector<bool>& here,
                                const std::function<bool(const std::string&, const std::string&)>& sameFile,
                                const std::function<bool(const std::string&)>& exists,
                                std::chrono::system_clock::time_point now) {
  claudeBringPlan plan;
  auto newest = claudeNewest(copies);
  if (!newest) return plan;
  claudeBringResult& res = plan.res;
  res.Newest = *newest;
  plan.from = newest->Path;
  std::vector<const claudeCopy*> in;
  for (size_t i = 0; i < copies.size(); i++)
    if (i < here.size() && here[i]) in.push_back(&copies[i]);

  std::string folder = fs::path(newest->Path).parent_path().filename().string();
  if (!cwd.empty()) {
    std::string key = claudeProjectKey(cwd);
    for (const auto* c : in)
      if (fs::path(c->Path).parent_path().filename().string() == key) folder = key;
  }
  std::string target = homePath(homePath(homePath(runRoot, "projects"), folder), sid + ".jsonl");

  const claudeCopy* had = nullptr;
  for (const auto* c : in)
    if (sameFile(c->Path, target)) had = c;
  if (!had && !in.empty()) had = in.front();
  if (had) {
    res.Had = *had;
    if (newest->LastNs > had->LastNs) res.Behind = std::chrono::nanoseconds(newest->LastNs - had->LastNs);
  }

  for (const auto* c : in)
    if (c->LastNs < newest->LastNs && !sameFile(c->Path, newest->Path)) {
      plan.dests.push_back(c->Path);
      plan.exists.push_back(true);
    }
  bool targetFree = !exists(target);
  if (targetFree && (in.empty() || (!sameFile(had->Path, target) && newest->LastNs > had->LastNs))) {
    plan.dests.push_back(target);
    plan.exists.push_back(false);
  }
  for (size_t i = 0; i < plan.dests.size(); i++)
    if (plan.exists[i]) res.Backups.push_back(claudeBackupName(plan.dests[i], now));
  return plan;
}

base::Error claudeReplaceKeeping(const std::string& src, const std::string& dest, const std::string& backup,
                                 const std::function<void(bringStep)>& at) {
  auto step = [&](bringStep s) {
    if (at) at(s);
  };
  std::string dir = fs::path(dest).parent_path().string();
  if (plat::SysError e = plat::makeFolders(dir, 0700)) return base::errorf("make {}: {}", dir, e.text());
  std::string tmp = homePath(dir, "." + fs::path(dest).filename().string() + ".vxmcopy");
  auto body = base::readRegularFile(src);
  if (!body) return body.error();
  auto writeSynced = [&](const std::string& path, std::string_view bytes) -> base::Error {
    auto fd = plat::openFd(
        path, plat::oflags::write | plat::oflags::create | plat::oflags::truncate | plat::oflags::noFollow, 0600);
    if (!fd) return base::errorf("open {}: {}", path, fd.error().text());
    if (auto w = plat::writeAll(fd->get(), bytes); w.err) return base::errorf("write {}: {}", path, w.err.text());
    if (plat::SysError e = plat::syncFd(fd->get())) return base::errorf("sync {}: {}", path, e.text());
    return {};
  };
  if (base::Error err = writeSynced(tmp, *body)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return err;
  }
  step(bringStep::tempWritten);
  plat::syncDir(dir);
  step(bringStep::tempSynced);
  if (pathExists(dest)) {
    // A second name keeps the old file whole and in place until the new one replaces it.
    plat::SysError linked = plat::linkPath(dest, backup);
    if (linked) {
      base::Error kept;
      auto old = base::readRegularFile(dest);
      kept = old ? writeSynced(backup, *old) : old.error();
      if (kept) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return base::makeError<backupError>(dest, kept);
      }
    }
    plat::syncDir(dir);
  }
  step(bringStep::oldKept);
  if (plat::SysError e = plat::renamePath(tmp, dest)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return base::errorf("rename {}: {}", dest, e.text());
  }
  plat::syncDir(dir);
  step(bringStep::newIn);
  return {};
}

void claudeCopySubdir(const std::string& src, const std::string& dst) {
  auto side = [](const std::string& p) { return base::hasSuffix(p, ".jsonl") ? p.substr(0, p.size() - 6) : p; };
  std::string from = side(src), to = side(dst);
  if (from == to) return;
  plat::FileInfo fi;
  if (plat::statPath(from, false, fi) || fi.type != plat::FileType::directory) return;
  std::error_code ec;
  // Links are neither followed nor copied: the side folder's own files are what belongs to it.
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    fs::path rel = fs::relative(it->path(), from, sec);
    if (sec) continue;
    std::string out = (fs::path(to) / rel).string();
    if (pathExists(out)) continue;
    auto body = base::readRegularFile(it->path().string());
    if (!body) continue;
    (void)plat::makeFolders(fs::path(out).parent_path().string(), 0700);
    if (base::writeFileAtomic(out, *body, 0600)) return;
  }
}

std::pair<claudeBringResult, base::Error> claudeBringNewest(const std::string& sid, const std::string& cwd,
                                                            const std::string& runRootIn,
                                                            const std::vector<std::string>& otherRoots) {
  if (sid.empty() || runRootIn.empty()) return {{}, base::newError("no session or no config dir")};
  std::string runRoot = cleanPath(runRootIn);
  std::vector<std::string> roots{runRoot};
  roots.insert(roots.end(), otherRoots.begin(), otherRoots.end());
  std::vector<std::pair<std::string, std::string>> skipped;
  auto copies = claudeCopies(sid, claudeRootsFor(roots), &skipped);
  if (copies.empty()) {
    claudeBringResult none;
    none.Skipped = std::move(skipped);
    return {none, {}};
  }
  std::vector<bool> here;
  for (const auto& c : copies) here.push_back(sameFolder(c.Root, runRoot));
  auto sameFile = [](const std::string& a, const std::string& b) {
    plat::FileInfo fa, fb;
    if (!plat::statPath(a, false, fa) && !plat::statPath(b, false, fb)) return plat::sameFile(fa, fb);
    return cleanPath(a) == cleanPath(b);
  };
  claudeBringPlan plan =
      claudePlanBring(sid, cwd, runRoot, copies, here, sameFile, pathExists, std::chrono::system_clock::now());
  claudeBringResult res = plan.res;
  res.Skipped = std::move(skipped);
  if (plan.dests.empty()) return {res, {}};
  size_t b = 0;
  for (size_t i = 0; i < plan.dests.size(); i++) {
    std::string backup = plan.exists[i] ? res.Backups[b++] : "";
    if (base::Error err = claudeReplaceKeeping(plan.from, plan.dests[i], backup)) return {res, err};
    claudeCopySubdir(plan.from, plan.dests[i]);
  }
  res.Copied = true;
  return {res, {}};
}

std::optional<std::pair<std::string, std::vector<std::string>>> claudeRunRoot(const std::string& cfg,
                                                                              const std::string& place) {
  bool local = place.empty() || place == "here";
  // A tab inside a WSL distribution reads that distribution's folders, which this computer
  // does not compare.
  if (!local) return std::nullopt;
  if (cfg.empty()) return std::make_pair(homePath(othersHome(), ".claude"), std::vector<std::string>{});
  return std::make_pair(cfg, std::vector<std::string>{});
}

std::string claudeRootLabel(const std::string& root) {
  std::string def = homePath(othersHome(), ".claude");
  if (root.empty() || sameFolder(root, def)) return "default (~/.claude)";
  return fs::path(cleanPath(root)).filename().string();
}

std::string claudeDur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < 60s) {
    auto s = duration_cast<seconds>(d + 500ms);
    if (s >= 60s) return "1m0s";
    return std::to_string(s.count()) + "s";
  }
  int64_t h = duration_cast<hours>(d).count(), m = duration_cast<minutes>(d).count();
  if (h >= 48) return fmt::format("{}d {}h", h / 24, h % 24);
  if (h == 0) return fmt::format("{}m", m);
  return fmt::format("{}h {}m", h, m % 60);
}

bool claudeHasUUID(const std::string& path, const std::string& uuid) {
  if (uuid.empty()) return true;
  auto fd = plat::openFd(path, plat::oflags::read);
  if (!fd) return false;
  const std::string needle = "\"uuid\":\"" + uuid + "\"";
  std::vector<char> buf(1 << 20);
  std::string window;
  for (;;) {
    auto r = plat::readSome(fd->get(), std::span<char>(buf.data(), buf.size()));
    if (r.err || r.n == 0) return false;
    window.append(buf.data(), static_cast<size_t>(r.n));
    if (window.find(needle) != std::string::npos) return true;
    if (window.size() > needle.size() - 1) window.erase(0, window.size() - (needle.size() - 1));
  }
}

}  // namespace vxm
