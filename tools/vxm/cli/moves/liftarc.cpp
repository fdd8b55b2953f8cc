// The work folder's archive: packing in walk order with the left-out paths listed, and
// unpacking through a folder handle that no name and no earlier link can lead out of.
#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "base/tar.h"
#include "base/text.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "moves/agentmove.h"
#include "moves/lift.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

constexpr size_t kPiece = 256 << 10;
constexpr int64_t kLiftRoomMargin = 256LL << 20;
// Git configs are small; one beyond this is left out rather than carried with a password.
constexpr int64_t kGitConfigMax = 1 << 20;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view lastStep(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return ".";
  size_t cut = rel.rfind('/');
  return cut == std::string_view::npos ? rel : rel.substr(cut + 1);
}

bool isGitConfig(std::string_view rel) { return rel == ".git/config" || base::hasSuffix(rel, "/.git/config"); }

// The steps of a relative name with "." and empty steps dropped and ".." applied; none when a
// ".." climbs above the start.
std::optional<std::string> cleanRel(std::string_view name) {
  std::vector<std::string_view> steps;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string_view::npos) end = name.size();
    std::string_view s = name.substr(pos, end - pos);
    if (s == "..") {
      if (steps.empty()) return std::nullopt;
      steps.pop_back();
    } else if (!s.empty() && s != ".") {
      steps.push_back(s);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto s : steps) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

bool reservedDevice(std::string_view step) {
  std::string base = lower(step.substr(0, step.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  if (base == "con" || base == "prn" || base == "aux" || base == "nul" || base == "conin$" || base == "conout$")
    return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) &&
         std::isdigit(static_cast<unsigned char>(base[3]));
}

// Whether the relative name lies in a repository's own ".git" folder: those bytes are the
// tracked files' history, which travels with the checkout.
bool inGitDir(std::string_view rel) { return rel.starts_with(".git/") || rel.find("/.git/") != std::string_view::npos; }

struct packer {
  base::TarWriter& tw;
  std::vector<std::string> skipped;
  int64_t total = 0;
  // What the folder's repositories track, and the folders that hold such files: their bytes
  // are in the ".git" that travels with them, so leaving them out protects nothing and the
  // checkout would show them deleted where it lands.
  std::unordered_set<std::string> tracked, trackedDirs;
  judgement judged;

  void learnRepository(const std::string& dir, const std::string& prefix) {
    auto listed = xdGit(dir, {"ls-files", "-z"});
    if (listed.err) return;
    std::string_view rest = listed.out;
    while (!rest.empty()) {
      size_t cut = rest.find('\0');
      std::string rel = prefix + std::string(rest.substr(0, cut));
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      if (rel.size() == prefix.size()) continue;
      for (size_t slash = rel.find('/', prefix.size()); slash != std::string::npos; slash = rel.find('/', slash + 1))
        trackedDirs.insert(rel.substr(0, slash));
      tracked.insert(std::move(rel));
    }
  }

  base::Error file(const std::string& path, const std::string& rel, const plat::FileInfo& fi) {
    auto fd = plat::openFd(path, plat::oflags::read | plat::oflags::noFollow);
    if (!fd) return {};
    int64_t size = static_cast<int64_t>(fi.size);
    std::string content;
    bool whole = isGitConfig(rel);
    if (whole) {
      if (size > kGitConfigMax) {
        skipped.push_back(rel + " (too large)");
        return {};
      }
      base::FdReader r(fd->get());
      auto all = base::readAll(r, static_cast<size_t>(kGitConfigMax));
      if (!all) return all.error();
      content = liftCleanGitConfig(*all);
      // A token kept in the config otherwise (a header for a host, say) stays here with it.
      if (std::string why = judged.secretInText(content); !why.empty()) {
        skipped.push_back(rel);
        return {};
      }
      size = static_cast<int64_t>(content.size());
    }
    total += size;
    if (total > kLiftTotalMax) return base::newError("this folder is larger than a lift carries (2 GiB); use git");
    base::TarEntry e{rel, base::TarType::file, size, fi.mode, fi.mtimeNs / 1000000000, {}};
    if (auto err = tw.add(e)) return err;
    if (whole) return tw.data(content);
    std::string buf(kPiece, '\0');
    int64_t left = size;
    while (left > 0) {
      plat::IoResult n = plat::readSome(fd->get(), std::span<char>(buf.data(), buf.size()));
      if (n.err) return base::newError(n.err.text());
      if (n.n == 0) break;
      size_t take = static_cast<size_t>(std::min<int64_t>(n.n, left));
      if (auto err = tw.data(std::string_view(buf.data(), take))) return err;
      left -= static_cast<int64_t>(take);
    }
    // A file that shrank while it was read is padded out, so the archive stays whole.
    if (left > 0) return tw.data(std::string(static_cast<size_t>(left), '\0'));
    return {};
  }

  base::Error walk(const std::string& dir, const std::string& prefix) {
    std::vector<plat::DirEntry> entries;
    if (plat::listDir(dir, entries)) return {};
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (!inGitDir(prefix) && std::any_of(entries.begin(), entries.end(), [](const auto& e) {
          // A ".git" file points at a repository elsewhere, whose history does not travel.
          return e.name == ".git" && e.type == plat::FileType::directory;
        }))
      learnRepository(dir, prefix);
    for (const auto& ent : entries) {
      std::string rel = prefix + ent.name, path = dir + "/" + ent.name;
      // The other device refuses such a name; it stays here, and the notes say where.
      if (liftControlName(ent.name)) {
        skipped.push_back("a name with a control character in " + (prefix.empty() ? std::string(".") : prefix));
        continue;
      }
      const bool isDir = ent.type == plat::FileType::directory;
      const bool carried = isDir ? trackedDirs.contains(rel) : tracked.contains(rel);
      // What is not tracked is judged as every file that leaves this computer is.
      if (!carried && (liftSkip(rel, isDir) || (!inGitDir(rel) && !judged.keptHomeWhy(path).empty()))) {
        skipped.push_back(rel);
        continue;
      }
      plat::FileInfo fi;
      if (plat::statPath(path, false, fi)) continue;
      base::Error err;
      switch (fi.type) {
        case plat::FileType::symlink: {
          auto target = plat::readLink(path);
          if (!target || liftControlName(*target)) continue;
          err = tw.add({rel, base::TarType::symlink, 0, fi.mode, fi.mtimeNs / 1000000000, *target});
          break;
        }
        case plat::FileType::regular:
          if (static_cast<int64_t>(fi.size) > kLiftFileMax) {
            skipped.push_back(rel + " (too large)");
            continue;
          }
          err = file(path, rel, fi);
          break;
        case plat::FileType::directory:
          err = tw.add({rel + "/", base::TarType::dir, 0, fi.mode, fi.mtimeNs / 1000000000, {}});
          if (!err) err = walk(path, rel + "/");
          break;
        default: continue;
      }
      if (err) return err;
    }
    return {};
  }
};

}  // namespace

bool liftUnderGit(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  size_t cut = rel.rfind('/');
  if (cut == std::string_view::npos) return false;
  std::string head = lower(rel.substr(0, cut));
  size_t pos = 0;
  while (pos <= head.size()) {
    size_t end = head.find('/', pos);
    if (end == std::string::npos) end = head.size();
    if (base::hasSuffix(std::string_view(head).substr(pos, end - pos), ".git")) return true;
    pos = end + 1;
  }
  return false;
}

bool liftSkip(std::string_view rel, bool isDir) {
  std::string_view name = lastStep(rel);
  if (isDir) {
    // What is built or fetched again where the folder lands.
    static const char* const left[] = {"Pods",   "dist",    ".venv",       "venv",        "build",       "target",
                                       ".cache", ".gradle", "DerivedData", "__pycache__", "node_modules"};
    for (const char* d : left)
      if (name == d) return true;
    if (name == "hooks") return liftUnderGit(rel);
    if (name == "vexmoor") {
      std::string_view r = rel;
      while (!r.empty() && r.back() == '/') r.remove_suffix(1);
      if (r == "vexmoor") return true;
    }
  }
  return false;
}

bool liftCoversHome(const std::string& folder) {
  std::string home = plat::homeDir();
  if (home.empty()) return true;
  auto dir = plat::resolvePath(folder);
  if (!dir) return true;
  auto h = plat::resolvePath(home);
  std::string homeDir = h ? *h : home;
  if (*dir == "/") return true;
  return homeDir == *dir || base::hasPrefix(homeDir, *dir + "/");
}

bool liftControlName(std::string_view name) {
  for (size_t i = 0; i < name.size(); i++) {
    auto ch = static_cast<unsigned char>(name[i]);
    if (ch < 0x20 || ch == 0x7f) return true;
    // C1 controls as UTF-8 (U+0080 to U+009F) start escapes on terminals too.
    if (ch == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

bool liftLocalPath(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  if (name.find(':') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  // Checked with both separators, so an archive that is safe here is safe for every peer.
  std::string slashed(name);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t pos = 0;
  while (pos <= slashed.size()) {
    size_t end = slashed.find('/', pos);
    if (end == std::string::npos) end = slashed.size();
    if (reservedDevice(std::string_view(slashed).substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return cleanRel(slashed).has_value();
}

std::string liftCleanGitConfig(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    std::string line(text.substr(pos, stop - pos));
    pos = stop;
    size_t k = line.find_first_not_of(" \t");
    size_t eq = line.find('=');
    if (k != std::string::npos && eq != std::string::npos) {
      std::string key = lower(line.substr(k, eq - k));
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
      size_t scheme = line.find("://", eq);
      if ((key == "url" || key == "pushurl") && scheme != std::string::npos) {
        size_t host = scheme + 3;
        size_t slash = line.find_first_of("/\r\n", host);
        size_t at = line.rfind('@', slash == std::string::npos ? line.size() : slash);
        if (at != std::string::npos && at >= host) line.erase(host, at + 1 - host);
      }
    }
    out += line;
  }
  return out;
}

base::Result<std::vector<std::string>> writeLiftTar(base::Writer& w, const std::string& folder) {
  base::TarWriter tw(w);
  packer p{tw, {}, 0};
  if (auto err = p.walk(folder, "")) return std::unexpected(err);
  if (auto err = tw.close()) return std::unexpected(err);
  return std::move(p.skipped);
}

base::Error extractLiftTar(base::Reader& r, const std::string& folder) {
  auto dir = plat::ConfinedDir::open(folder);
  if (!dir) return base::newError(dir.error().text());
  base::TarReader tr(r);
  int64_t total = 0, entries = 0, declared = 0;
  // What the file system holds free now, less a margin for everything else on this device.
  auto freeNow = plat::freeBytes(folder);
  int64_t room = freeNow ? static_cast<int64_t>(std::min<uint64_t>(*freeNow, INT64_MAX)) - kLiftRoomMargin : INT64_MAX;
  std::string buf(kPiece, '\0');
  for (;;) {
    auto next = tr.next();
    if (!next) return next.error();
    if (!*next) return {};
    if (++entries > kLiftEntriesMax) return base::newError("the archive is larger than a lift carries");
    const base::TarEntry& e = **next;
    std::string name = e.name;
    if (!name.empty() && name.back() == '/') name.pop_back();
    auto refuse = [&](const plat::SysError& err) {
      return base::errorf("refusing {}: {}", base::quote(e.name), base::newError(err.text()));
    };
    // A name that would print escapes or break a line wherever it is shown is refused too.
    if (liftControlName(e.name) || liftControlName(e.link))
      return base::errorf("refusing {}: its name holds a control character", base::quote(e.name));
    auto clean = liftLocalPath(name) ? cleanRel(name) : std::nullopt;
    if (!clean || (clean->empty() && e.type != base::TarType::dir))
      return base::errorf("refusing {}: it leaves the folder", base::quote(e.name));
    if (clean->empty()) continue;
    size_t cut = clean->rfind('/');
    if (cut != std::string::npos)
      if (auto err = dir->makeDirs(clean->substr(0, cut), 0755)) return refuse(err);
    switch (e.type) {
      case base::TarType::file: {
        // The sizes the archive declares are checked before a byte is written: one that would
        // pass what a lift carries, or the room this device has, stops here.
        declared += std::max<int64_t>(e.size, 0);
        if (declared > kLiftTotalMax) return base::newError("the archive is larger than a lift carries");
        if (declared > room) return base::newError("this device has no room for the lift");
        auto fd = dir->createFile(*clean, (e.mode & 0755) | 0600);
        if (!fd) return refuse(fd.error());
        int64_t left = kLiftTotalMax + 1 - total;
        for (;;) {
          auto n = tr.read(std::span<char>(buf.data(), buf.size()));
          if (!n) return n.error();
          if (*n == 0) break;
          size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*n), left));
          if (plat::IoResult wr = plat::writeAll(fd->get(), std::string_view(buf.data(), take)); wr.err)
            return base::newError(wr.err.text());
          total += static_cast<int64_t>(take);
          left -= static_cast<int64_t>(take);
          if (total > kLiftTotalMax) return base::newError("the archive is larger than a lift carries");
        }
        fd->reset();
        (void)dir->setTime(*clean, e.mtime);
        break;
      }
      case base::TarType::symlink: {
        std::string target = e.link;
        bool unsafe = target.empty() || target[0] == '/' || target.find('\\') != std::string::npos ||
                      target.find(':') != std::string::npos;
        for (size_t pos = 0; !unsafe && pos <= target.size();) {
          size_t end = target.find('/', pos);
          if (end == std::string::npos) end = target.size();
          unsafe = target.substr(pos, end - pos) == "..";
          pos = end + 1;
        }
        if (unsafe) continue;
        if (auto err = dir->makeLink(target, *clean)) return refuse(err);
        break;
      }
      case base::TarType::dir:
        if (auto err = dir->makeDirs(*clean, 0755)) return refuse(err);
        break;
      default: break;
    }
  }
}

base::Error writeInside(const std::string& folder, const std::string& name, std::string_view bytes) {
  auto dir = plat::ConfinedDir::open(folder);
  if (!dir) return base::newError(dir.error().text());
  (void)dir->remove(name);
  auto fd = dir->createFile(name, 0600);
  if (!fd) return base::newError(fd.error().text());
  if (plat::IoResult wr = plat::writeAll(fd->get(), bytes); wr.err) return base::newError(wr.err.text());
  return {};
}

std::string liftFolderName(const std::string& title, int64_t unixSeconds) {
  std::string slug = deviceSlug(title);
  return (slug.empty() ? "session" : slug) + "-" + std::to_string(unixSeconds);
}

}  // namespace vxm
