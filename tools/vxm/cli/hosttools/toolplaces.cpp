#include "hosttools/toolplaces.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "hosttools/secrets.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

const std::vector<toolPlace>& toolPlaces() {
  static const std::vector<toolPlace> table = {
      // Language toolchains and the programs they installed.
      {".rustup", true, "rustup's toolchains: compilers and standard libraries, no sign-in"},
      {".cargo/bin", true, "the programs cargo installed"},
      {".cargo/registry", true, "the crates cargo downloaded; its sign-in is credentials.toml beside it, not in it"},
      {".cargo/git", true, "the git dependencies cargo checked out"},
      {".nvm", true, "the node versions nvm installed and their global packages"},
      {".pyenv", true, "the python versions pyenv built"},
      {".local/bin", true, "the programs pip, pipx and others installed for the person"},
      {".local/lib", true, "the libraries those programs load"},
      {"go/pkg/mod", true, "go's module cache: the sources of downloaded modules"},
      {"go/bin", true, "the programs go installed"},
      {".cache/go-build", true, "go's build cache: compiled packages"},
      {".sdkman/candidates", true, "the JDKs and build tools the SDK manager installed"},
      // Package caches.
      {".npm", true, "npm's cache of downloaded packages; its tokens live in .npmrc, not here"},
      {".cache/pip", true, "pip's cache of downloaded packages"},
      {".cache/yarn", true, "yarn's cache of downloaded packages"},
      {".yarn/berry/cache", true, "yarn's cache of downloaded packages"},
      {".local/share/pnpm", true, "pnpm's store of downloaded packages"},
      {".m2/repository", true,
       "maven's repository of downloaded artifacts; its passwords are in settings.xml beside it"},
      {".gradle/caches", true, "gradle's caches of downloaded dependencies; its tokens are in gradle.properties"},
      {".gradle/wrapper", true, "the gradle versions the wrapper downloaded"},
      // Settings that builds read, each shown as a copy of what builds read of it.
      {".gitconfig", false, "git's settings: identity, aliases, core, diff, merge, push, pull, init; no sign-in",
       settingsSyntax::git},
      {".config/git/config", false, "git's settings, as the one above", settingsSyntax::git},
      {".config/git/ignore", false, "git's ignore patterns: patterns are all its syntax holds"},
      {".config/git/attributes", false, "git's attributes: patterns and attribute names"},
      {".ssh/config", false, "ssh's host names, users, ports, known hosts files and jumps; no command",
       settingsSyntax::ssh},
      {".ssh/known_hosts", false, "the hosts ssh has met: host key lines only", settingsSyntax::knownHosts},
      {".ssh/*.pub", false, "public keys; the private ones beside them stay out", settingsSyntax::publicKey},
  };
  return table;
}

namespace {

bool regularFile(const std::string& path) {
  plat::FileInfo fi;
  return !plat::statPath(path, true, fi) && fi.type == plat::FileType::regular;
}

// The folder a tool folder kept as a link leads to, when it may be shown: a real folder that is
// no home, holds none and is no place of the secret places' table. Empty otherwise.
std::string linkedToolFolder(const std::string& link, const std::vector<std::string>& homes) {
  std::error_code ec;
  std::string real = std::filesystem::canonical(link, ec).string();
  plat::FileInfo fi;
  if (ec || real == "/" || plat::statPath(real, false, fi) || fi.type != plat::FileType::directory || secretPath(real))
    return "";
  for (const auto& h : homes) {
    std::string home = std::filesystem::canonical(h, ec).string();
    if (ec) home = h;
    if (real == home || base::hasPrefix(home, real + "/")) return "";
  }
  return real;
}

}  // namespace

toolSight toolSightIn(const std::vector<std::string>& homes) {
  toolSight out;
  auto add = [&](const std::string& p) {
    if (std::find(out.bound.begin(), out.bound.end(), p) == out.bound.end()) out.bound.push_back(p);
  };
  auto addCopy = [&](toolCopy c) {
    if (std::none_of(out.copies.begin(), out.copies.end(), [&](const toolCopy& o) { return o.path == c.path; }))
      out.copies.push_back(std::move(c));
  };
  for (const auto& home : homes) {
    // The home is listed once: a place whose first step is not there needs no look of its own
    // (most homes hold a few of the tools). A home that cannot be listed is looked at place by
    // place.
    std::vector<plat::DirEntry> top;
    const bool listed = !plat::listDir(home, top);
    auto mayBeThere = [&](std::string_view where) {
      const std::string_view first = where.substr(0, where.find('/'));
      return !listed || std::any_of(top.begin(), top.end(), [&](const plat::DirEntry& e) { return e.name == first; });
    };
    for (const auto& t : toolPlaces()) {
      if (!mayBeThere(t.where)) continue;
      std::vector<toolCopy> more;
      auto show = [&](const std::string& p) {
        if (t.copy == settingsSyntax::none) return add(p);
        addCopy({p, settingsCopy(t.copy, p, home, homes, more)});
        for (auto& m : more) addCopy(std::move(m));
        more.clear();
      };
      std::string where(t.where);
      if (size_t star = where.find('*'); star != std::string::npos) {
        // A pattern of one step's end (".ssh/*.pub"): the folder is listed once.
        std::string dir = home + "/" + where.substr(0, where.rfind('/'));
        std::string tail = where.substr(star + 1);
        std::vector<plat::DirEntry> entries;
        if (plat::listDir(dir, entries)) continue;
        for (const auto& e : entries)
          if (e.type == plat::FileType::regular && e.name.size() > tail.size() && base::hasSuffix(e.name, tail))
            show(dir + "/" + e.name);
        continue;
      }
      std::string p = home + "/" + where;
      plat::FileInfo fi;
      if (plat::statPath(p, false, fi)) continue;
      if (!t.folder) {
        if (regularFile(p)) show(p);
      } else if (fi.type == plat::FileType::directory) {
        add(p);
      } else if (fi.type == plat::FileType::symlink) {
        // The link comes back as a link; what it leads to comes back at its own place.
        if (std::string real = linkedToolFolder(p, homes); !real.empty()) {
          add(p);
          add(real);
        }
      }
    }
  }
  out.covers = toolSettingsCovers(homes);
  return out;
}

std::vector<std::string> toolPlacesIn(const std::vector<std::string>& homes) {
  toolSight s = toolSightIn(homes);
  std::vector<std::string> out;
  for (const auto& b : s.bound)
    if (std::any_of(homes.begin(), homes.end(), [&](const std::string& h) { return base::hasPrefix(b, h + "/"); }))
      out.push_back(b);
  for (const auto& c : s.copies) out.push_back(c.path);
  return out;
}

std::string toolPlacesNote(const std::vector<std::string>& shown, bool others) {
  if (others)
    return "this command sees none of the home folders on this computer, only its own folder, the system and a "
           "temporary folder of its own; a place it looks for there is not found";
  std::string list;
  for (const auto& p : shown) list += (list.empty() ? "" : ", ") + p;
  return "of the home folders this command sees only the tool places " +
         (list.empty() ? std::string("(none exist here)") : list) +
         ", read-only, each settings file as a copy of what builds read of it; anything else there is not found. To "
         "show it another place, allow reading it: --allow "
         "read:PATH, or an allow rule of kind read in the policy file";
}

}  // namespace vxm
