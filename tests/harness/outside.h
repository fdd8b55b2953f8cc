// Test worlds whose folders lie outside the shared temporary folders (/tmp, /var/tmp, /dev/shm).
// A contained command gets fresh, empty ones of those, so in them every place is out of its
// sight whatever the sandbox's own rules say; a test of those rules lays its world elsewhere.
#pragma once

#include <cstdio>
#include <string>

#include "harness/test_env.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"

namespace vxmtest {

/// Whether a path lies in one of the shared temporary folders.
inline bool inSharedTemp(const std::string& path) {
  for (const char* t : {"/tmp", "/var/tmp", "/dev/shm"})
    if (path == t || path.rfind(std::string(t) + "/", 0) == 0) return true;
  return false;
}

/// Where such a world is made: the system's temporary folder when it lies elsewhere; else, for
/// root (as CI runs), /media, which is neither a system folder nor anyone's home; else the
/// temporary folder all the same, where the sandbox's rules are not what keeps places hidden.
inline std::string outsideSharedTemp() {
  std::string tmp = plat::tempDir();
  if (!tmp.empty() && !inSharedTemp(tmp)) return tmp;
  plat::FileInfo fi;
  if (plat::ownUid() == 0 && !plat::statPath("/media", false, fi) && fi.type == plat::FileType::directory)
    return "/media";
  return tmp;
}

/// Whether a check of a test cannot run because the test's folders lie in a shared temporary
/// folder (a normal account whose TMPDIR is there: every other place it may write lies in a
/// home, which the sandbox covers as well). Then it says so on standard error, loudly, with
/// the check it leaves unchecked.
inline bool uncheckedInSharedTemp(const std::string& root, const std::string& check) {
  if (!inSharedTemp(root)) return false;
  std::fprintf(stderr,
               "[ UNCHECKED ] %s: the test's folders lie in %s, a shared temporary folder the command gets an empty "
               "one of, so this check cannot tell the sandbox's rules from that; run as root or with TMPDIR outside "
               "/tmp, /var/tmp and /dev/shm\n",
               check.c_str(), root.c_str());
  return true;
}

/// `TestEnv::create` in that folder.
inline base::Result<std::unique_ptr<TestEnv>> createOutsideSharedTemp() {
  const bool had = plat::hasEnv("TMPDIR");
  const std::string saved = plat::getEnv("TMPDIR");
  plat::setEnv("TMPDIR", outsideSharedTemp());
  auto made = TestEnv::create();
  if (had) plat::setEnv("TMPDIR", saved);
  else plat::unsetEnv("TMPDIR");
  return made;
}

}  // namespace vxmtest
