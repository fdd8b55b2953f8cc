#include "hosttools/toolplaces.h"

#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "hosttools/judge.h"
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
      // Settings that builds read, each shown only while it holds no secret.
      {".gitconfig", false, "git's settings: names, aliases; shown only while it holds no token"},
      {".config/git/config", false, "git's settings; shown only while it holds no token"},
      {".config/git/ignore", false, "git's ignore patterns"},
      {".config/git/attributes", false, "git's attributes"},
      {".ssh/config", false, "ssh's host settings; shown only while it holds no secret"},
      {".ssh/known_hosts", false, "the hosts ssh has met, public keys only"},
      {".ssh/*.pub", false, "public keys; the private ones beside them stay out"},
  };
  return table;
}

namespace {

// A file shows only while what it holds is no secret; one that cannot be read shows nothing.
bool cleanFile(judgement& judged, const std::string& path) {
  plat::FileInfo fi;
  if (plat::statPath(path, true, fi) || fi.type != plat::FileType::regular) return false;
  auto text = base::readFile(path, kJudgedBytes);
  return text && judged.secretInText(*text).empty();
}

}  // namespace

std::vector<std::string> toolPlacesIn(const std::vector<std::string>& homes) {
  std::vector<std::string> out;
  judgement judged;
  auto add = [&](const std::string& p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const auto& home : homes) {
    for (const auto& t : toolPlaces()) {
      std::string where(t.where);
      if (size_t star = where.find('*'); star != std::string::npos) {
        // A pattern of one step's end (".ssh/*.pub"): the folder is listed once.
        std::string dir = home + "/" + where.substr(0, where.rfind('/'));
        std::string tail = where.substr(star + 1);
        std::vector<plat::DirEntry> entries;
        if (plat::listDir(dir, entries)) continue;
        for (const auto& e : entries)
          if (e.type == plat::FileType::regular && e.name.size() > tail.size() && base::hasSuffix(e.name, tail) &&
              cleanFile(judged, dir + "/" + e.name))
            add(dir + "/" + e.name);
        continue;
      }
      std::string p = home + "/" + where;
      plat::FileInfo fi;
      if (plat::statPath(p, false, fi)) continue;
      if (t.folder ? fi.type == plat::FileType::directory || fi.type == plat::FileType::symlink : cleanFile(judged, p))
        add(p);
    }
  }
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
         ", read-only; anything else there is not found. To show it another place, allow reading it: --allow "
         "read:PATH, or an allow rule of kind read in the policy file";
}

}  // namespace vxm
