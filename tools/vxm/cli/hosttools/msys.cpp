// The msys program mirror: moving a contained command's msys programs into a private copy of
// their install, and building, reusing and replacing those copies.
#include "msys.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "hosttools/contain.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// Begins with a slash so that it can be appended directly to a root. A folder counts as an msys
// root when this file exists below it.
constexpr std::string_view kRuntime = "/usr/bin/msys-2.0.dll";
// Written into a mirror after its build has succeeded; its presence alone makes a later call reuse
// that mirror.
constexpr std::string_view kMarker = ".vxm-ok";
// A mount table that already contains this text is taken over as it is, without adding the mounts
// again.
constexpr std::string_view kTableMark = "# vxm msys-low";

// The first `bytes` bytes of the text's SHA-256, as hex.
std::string shortSum(std::string_view text, size_t bytes) { return base::sha256Hex(text).substr(0, bytes * 2); }

// Blanks separate the fields of a mount table, so a space inside a path must be written as \040:
// "/Program Files/Git" becomes "/Program\040Files/Git". Other characters pass through unchanged.
std::string mountEscape(std::string s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("\\040") : std::string(1, c);
  return out;
}

// Makes an install folder appear at its usual place inside the copy. Root "/p/Git" with rel
// "usr/lib" gives a line that starts "/p/Git/usr/lib /usr/lib ntfs".
std::string mountLine(const std::string& root, const std::string& rel) {
  return mountEscape(root + "/" + rel) + " " + mountEscape("/" + rel) + " ntfs binary,posix=0,noacl,user 0 0";
}

// Follows links, and a path that cannot be looked at counts as no folder.
bool isFolder(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, true, fi) && fi.type == plat::FileType::directory;
}

// Sorting makes the order of the mount lines, and which failure is met first, independent of the
// order in which the system lists a folder.
base::Result<std::vector<plat::DirEntry>> listSorted(const std::string& dir) {
  std::vector<plat::DirEntry> out;
  if (plat::SysError rc = plat::listDir(dir, out); rc) return std::unexpected(base::errorf("{}: {}", dir, rc.text()));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// A folder entry as the install shows it: a link to a folder counts as a folder.
bool entryIsDir(const std::string& dir, const plat::DirEntry& e) {
  return e.type == plat::FileType::directory || (e.type == plat::FileType::symlink && isFolder(dir + "/" + e.name));
}

// Truncates a temporary file left by an earlier attempt and creates new ones with execute
// permission, since programs are what is copied. On failure the partial file stays behind, and
// linkOrCopy removes it.
base::Error copyBytes(const std::string& source, const std::string& tmp) {
  auto inOpened = plat::openFd(source, plat::oflags::read);
  if (!inOpened) return base::errorf("open {}: {}", source, inOpened.error().text());
  plat::Fd in = std::move(*inOpened);
  auto outOpened = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::truncate, 0755);
  if (!outOpened) return base::errorf("open {}: {}", tmp, outOpened.error().text());
  plat::Fd out = std::move(*outOpened);
  char buf[65536];
  for (;;) {
    auto r = plat::readSome(in.get(), buf);
    if (r.err) return base::errorf("read {}: {}", source, r.err.text());
    if (r.n == 0) break;
    if (auto w = plat::writeAll(out.get(), std::string_view(buf, static_cast<size_t>(r.n))); w.err)
      return base::errorf("write {}: {}", tmp, w.err.text());
  }
  // The data is flushed before the file is closed, so a write error that shows up late still fails
  // the copy before linkOrCopy renames it into place. Both paths close the descriptor.
  int fd = out.release();
  if (plat::SysError rc = plat::syncFd(fd); rc) {
    plat::Fd(fd).reset();
    return base::errorf("close {}: {}", tmp, rc.text());
  }
  plat::Fd(fd).reset();
  return {};
}

}  // namespace

// A lone "/" and an empty path come back unchanged.
std::string winClean(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// "/a/b/" gives "/a". "/a" gives an empty string, because its parent is "/", and so does a name
// without a slash.
std::string winDirOf(const std::string& path) {
  std::string s = winClean(path);
  size_t slash = s.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return s.substr(0, slash);
}

// The slash added to the root stops "/a/bc" from counting as inside "/a/b". The comparison is
// case-sensitive.
std::pair<std::string, bool> underFold(const std::string& path, const std::string& root) {
  std::string p = winClean(path), r = winClean(root);
  if (p == r) return {"", true};
  if (base::hasPrefix(p, r + "/")) return {p.substr(r.size()), true};
  return {"", false};
}

// Tries the parent first and then the grandparent: "<root>/bin" is found at the first step,
// "<root>/usr/bin" at the second. The folder itself is not tried, so a search path element that is
// the root gets no owner and stays where it is.
std::string msysRootOf(const std::string& folder, const msysExistsFn& exists) {
  std::string f = winClean(folder);
  if (f.empty() || f[0] != '/') return "";
  std::string p1 = winDirOf(f);
  std::string p2 = p1.empty() ? "" : winDirOf(p1);
  for (const auto& p : {p1, p2})
    if (!p.empty() && exists(p + std::string(kRuntime))) return p;
  return "";
}

// Besides the three fixed names, the form "x/bin" with exactly one slash counts if it holds git.
// "mingw64/bin" can pass, while "usr/local/bin" has two slashes and cannot.
bool msysRealDir(const std::string& folder, const msysExistsFn& hasGit) {
  std::string f = folder;
  if (f == "bin" || f == "cmd" || f == "usr/bin") return true;
  size_t slash = f.find('/');
  if (slash == std::string::npos || f.find('/', slash + 1) != std::string::npos) return false;
  return f.substr(slash + 1) == "bin" && slash > 0 && hasGit(f);
}

// The program goes first and then the elements of PATH, all through the same two caches. The
// mirror callback, which may copy a whole set of folders, therefore runs at most once per root in
// a call.
std::pair<std::vector<std::string>, std::string> msysMove(const std::vector<std::string>& env,
                                                          const std::string& program, const msysMirrorFn& mirror,
                                                          const msysExistsFn& lookUp) {
  // A search path names the same folders' parents more than once (/usr/bin and /usr/local/bin
  // both look in /usr): each place is looked at once.
  std::map<std::string, bool> looked;
  const msysExistsFn exists = [&](const std::string& p) {
    auto [it, fresh] = looked.try_emplace(p, false);
    if (fresh) it->second = lookUp(p);
    return it->second;
  };
  std::map<std::string, std::string> mirrors;  // root -> mirror (empty: none)
  std::vector<std::string> order;              // roots in the order first seen
  // An empty answer from `mirror` is remembered as well, so a root whose copy failed is not tried
  // again, and its paths are returned as they came.
  auto move = [&](const std::string& p, const std::string& root) -> std::string {
    if (root.empty()) return p;
    auto it = mirrors.find(root);
    if (it == mirrors.end()) {
      it = mirrors.emplace(root, mirror(root)).first;
      order.push_back(root);
    }
    auto [rest, under] = underFold(p, root);
    if (it->second.empty() || !under) return p;
    return it->second + rest;
  };

  std::string prog = program;
  // A program without a leading slash is left alone. If it is found through PATH, the moved
  // elements lead it to the mirror.
  if (!prog.empty() && prog[0] == '/') prog = move(prog, msysRootOf(winDirOf(prog), exists));

  std::vector<std::string> out;
  std::map<std::string, bool> names;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    std::string name = eq == std::string::npos ? e : e.substr(0, eq);
    // Names are collected from all entries before the git variables are considered, so a value the
    // caller has set wins wherever it stands in the list.
    names[name] = true;
    if (eq == std::string::npos || name != "PATH") {
      out.push_back(e);
      continue;
    }
    std::vector<std::string> parts = splitPathList(std::string_view(e).substr(eq + 1));
    std::string joined;
    // Elements that belong to no install, relative ones included, keep both their text and their
    // place, so the search order does not change.
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) joined += ":";
      joined += move(parts[i], msysRootOf(parts[i], exists));
    }
    out.push_back(name + "=" + joined);
  }

  // The git folders are named in the install and not in the mirror, because on disk the mirror's
  // flavour folder holds just `bin`; its other subfolders exist as mount lines. The first root
  // that has both a mirror and a flavour with git decides, and the rest are not looked at.
  for (const auto& root : order) {
    if (mirrors[root].empty()) continue;
    for (const char* flavour : {"mingw64", "clangarm64", "mingw32"}) {
      std::string v = root + "/" + flavour;
      if (!exists(v + "/bin/git.exe")) continue;
      if (!names["GIT_EXEC_PATH"]) out.push_back("GIT_EXEC_PATH=" + v + "/libexec/git-core");
      if (!names["GIT_TEMPLATE_DIR"]) out.push_back("GIT_TEMPLATE_DIR=" + v + "/share/git-core/templates");
      return {out, prog};
    }
  }
  return {out, prog};
}

// The first part depends on the path alone and stays the same when the install is updated; the
// second changes with the runtime's size or time, so a new runtime leads to a new folder.
// Normalizing first lets "/a/./Git/" and "/a/Git" share one name.
std::string msysMirrorName(const std::string& root) {
  plat::FileInfo fi;
  if (plat::statPath(root + std::string(kRuntime), true, fi) || fi.type != plat::FileType::regular) return "";
  return shortSum(winClean(fs::path(root).lexically_normal().string()), 6) + "-" +
         shortSum(fmt::format("{}|{}", fi.size, fi.mtimeNs), 4);
}

std::string msysMirror(const std::string& root) { return msysMirrorIn(root, plat::dataHome()); }

std::string msysMirrorIn(const std::string& root, const std::string& dataFolder) {
  std::string name = msysMirrorName(root);
  if (name.empty() || dataFolder.empty()) return "";
  std::string base = dataFolder + "/Vexmoor/msys-low";
  std::string mirror = base + "/" + name;
  plat::FileInfo fi;
  if (!plat::statPath(mirror + "/" + std::string(kMarker), true, fi)) return mirror;
  // A failed build leaves its partial folder without the marker, so the next call builds again.
  // copyFlat skips files that are already there, so that build carries on from what was done.
  if (base::Error e = msysBuild(root, mirror)) {
    (void)plat::writeAll(2, fmt::format("vxm: (Git's bash inside the sandbox: could not make its own copy of {}: {}; "
                                        "using the install itself)\n",
                                        root, e.text()));
    return "";
  }
  (void)base::writeFileAtomic(mirror + "/" + std::string(kMarker), root + "\n", 0644);
  // Twelve digits and the "-" identify the install's path, so this matches mirrors of the same
  // install made for other runtimes. They are removed after the new one is complete, and one that
  // cannot be removed does not fail the call.
  std::string prefix = name.substr(0, 13);
  std::vector<plat::DirEntry> entries;
  if (!plat::listDir(base, entries))
    for (const auto& e : entries)
      if (base::hasPrefix(e.name, prefix) && e.name != name) (void)msysRemove(base + "/" + e.name);
  return mirror;
}

// Sorts the root's folders into four kinds: `etc` is copied whole, `dev` and `tmp` are left out,
// program folders are copied without their subfolders, and the rest stay in the install and become
// mount lines. Files directly in the root are not carried over.
base::Error msysBuild(const std::string& root, const std::string& mirror) {
  auto entries = listSorted(root);
  if (!entries) return entries.error();
  auto hasGit = [&](const std::string& rel) {
    plat::FileInfo fi;
    return !plat::statPath(root + "/" + rel + "/git.exe", true, fi) && fi.type != plat::FileType::directory;
  };
  std::vector<std::string> mounts;
  for (const auto& e : *entries) {
    if (!entryIsDir(root, e)) continue;
    const std::string& n = e.name;
    base::Error err;
    if (n == "etc") {
      err = copyTree(root + "/" + n, mirror + "/" + n);
    } else if (n == "dev" || n == "tmp") {
      continue;
    } else if (msysRealDir(n, hasGit)) {
      err = copyFlat(root + "/" + n, mirror + "/" + n);
    } else if (msysRealDir(n + "/bin", hasGit)) {
      // Reached for folders such as `usr` or `mingw64`, which are no program folders themselves
      // but contain one. `usr` is split here: "usr/bin" is copied, while "usr/lib" is mounted from
      // the install.
      auto subs = listSorted(root + "/" + n);
      if (!subs) return subs.error();
      for (const auto& s : *subs) {
        if (!entryIsDir(root + "/" + n, s)) continue;
        if (s.name == "bin") {
          if (base::Error ce = copyFlat(root + "/" + n + "/bin", mirror + "/" + n + "/bin")) return ce;
        } else {
          mounts.push_back(mountLine(root, n + "/" + s.name));
        }
      }
    } else {
      mounts.push_back(mountLine(root, n));
    }
    if (err) return err;
  }

  // A table that cannot be read counts as empty, and the mounts are still added.
  std::string table;
  if (auto t = base::readFile(root + "/etc/fstab", 1 << 20)) table = *t;
  if (table.find(kTableMark) == std::string::npos) {
    // The leading newline keeps the mark off the table's last line, in case that line has no
    // newline of its own.
    table +=
        "\n" + std::string(kTableMark) + ": the install's own folders below, mounted for a contained command's copy\n";
    for (size_t i = 0; i < mounts.size(); i++) table += (i ? "\n" : "") + mounts[i];
    table += "\n";
  }
  // A file of the mirror's own: the copy made above may be a hard link to the install's table.
  return base::writeFileAtomic(mirror + "/etc/fstab", table, 0644);
}

base::Error copyFlat(const std::string& source, const std::string& target) {
  if (plat::SysError rc = plat::makeFolders(target, 0755)) return base::errorf("{}: {}", target, rc.text());
  auto entries = listSorted(source);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    if (entryIsDir(source, e)) continue;
    std::string to = target + "/" + e.name;
    plat::FileInfo fi;
    // The target is looked at without following links, and whatever already stands there is kept.
    // This is what lets an interrupted build continue.
    if (!plat::statPath(to, false, fi)) continue;
    if (base::Error err = linkOrCopy(source + "/" + e.name, to)) return base::errorf("{}: {}", e.name, err);
  }
  return {};
}

base::Error copyTree(const std::string& source, const std::string& target) {
  if (base::Error e = copyFlat(source, target)) return e;
  auto entries = listSorted(source);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    // Linked folders are not entered. A link that points back to a parent would otherwise make the
    // recursion endless.
    if (e.type != plat::FileType::directory || isReparse(source + "/" + e.name)) continue;
    if (base::Error err = copyTree(source + "/" + e.name, target + "/" + e.name)) return err;
  }
  return {};
}

base::Error linkOrCopy(const std::string& source, const std::string& target) {
  std::error_code ec;
  // A hard link needs no extra space but shares its content with the install's file, so a mirror
  // file must be replaced and not written in place. Linking fails across file systems, among other
  // cases, and then the copy below takes over.
  fs::create_hard_link(source, target, ec);
  if (!ec) return {};
  // The process id keeps two processes that fill the same mirror from writing to one temporary
  // file. The rename within the folder then makes the finished copy appear in one step.
  std::string tmp = target + ".part-" + std::to_string(plat::currentPid());
  base::Error err = copyBytes(source, tmp);
  if (!err) {
    if (plat::SysError rc = plat::renamePath(tmp, target); rc) err = base::errorf("rename {}: {}", tmp, rc.text());
  }
  if (!err) return {};
  fs::remove(tmp, ec);
  plat::FileInfo fi;
  if (!plat::statPath(target, false, fi)) return {};  // another helper copied it meanwhile
  return err;
}

// A failed look counts as a link, so copyTree and msysRemove do not descend into something they
// could not identify.
bool isReparse(const std::string& path) {
  plat::FileInfo fi;
  return plat::statPath(path, false, fi) || fi.type == plat::FileType::symlink;
}

// Works from the inside out, because a folder must be empty before it can be removed. Links are
// deleted themselves, and deleting a hard-linked file leaves the install's own name for it intact.
// The first failure stops the removal and leaves the rest in place.
base::Error msysRemove(const std::string& folder) {
  std::vector<plat::DirEntry> entries;
  if (plat::SysError rc = plat::listDir(folder, entries); rc) return base::errorf("{}: {}", folder, rc.text());
  for (const auto& e : entries) {
    std::string p = folder + "/" + e.name;
    if (e.type == plat::FileType::directory && !isReparse(p)) {
      if (base::Error err = msysRemove(p)) return err;
      continue;
    }
    if (plat::SysError rc = plat::removeFile(p); rc) return base::errorf("{}: {}", p, rc.text());
  }
  std::error_code ec;
  fs::remove(folder, ec);
  if (ec) return base::errorf("{}: {}", folder, ec.message());
  return {};
}

}  // namespace vxm
