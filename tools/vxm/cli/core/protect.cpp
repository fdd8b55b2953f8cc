// The stand-in for the per-user data protection of the desktop: a sealed blob opens only with
// the key of the user who sealed it, and the key never lies beside the blobs, so a copied
// login file alone is useless.
#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "core/protect.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace vxm {

namespace {

constexpr std::string_view kMagic = "VXMSEAL1";
constexpr size_t kKeyLen = base::kSealKeySize;

// Reads the key, or makes one. A new key is written whole to a private temporary file and
// then linked to its name, so two processes making one at once agree on the winner's key.
base::Result<std::string> userKey() {
  std::string path = protectKeyPath();
  if (path.empty()) return std::unexpected(base::newError("no home folder for this user's key"));
  auto have = base::readFile(path, 4096);
  if (have && have->size() == kKeyLen) return *have;
  if (have) return std::unexpected(base::errorf("{}: not a key", path));
  if (!base::isNotExist(have.error())) return std::unexpected(have.error());

  std::string dir = std::filesystem::path(path).parent_path().string();
  if (plat::SysError e = plat::makeFolders(dir, 0700))
    return std::unexpected(base::errorf("create {}: {}", dir, e.text()));
  (void)plat::chmodPath(dir, 0700);
  std::string key = base::randomBytes(kKeyLen);
  std::string tmp = path + ".new." + std::to_string(plat::currentPid());
  auto made = plat::openFd(tmp, plat::oflags::write | plat::oflags::create | plat::oflags::exclusive, 0600);
  if (!made) return std::unexpected(base::errorf("create {}: {}", tmp, made.error().text()));
  {
    plat::Fd owned = std::move(*made);
    int fd = owned.get();
    if (plat::writeAll(fd, key).err || plat::syncFd(fd)) {
      std::filesystem::remove(tmp);
      return std::unexpected(base::errorf("write {}", tmp));
    }
  }
  std::error_code ec;
  std::filesystem::create_hard_link(tmp, path, ec);
  std::filesystem::remove(tmp);
  if (ec && ec != std::errc::file_exists) return std::unexpected(base::errorf("store {}: {}", path, ec.message()));
  plat::syncDir(dir);
  auto now = base::readFile(path, 4096);
  if (!now) return std::unexpected(now.error());
  if (now->size() != kKeyLen) return std::unexpected(base::errorf("{}: not a key", path));
  return *now;
}

}  // namespace

const base::Error errNotProtected = base::newError("the data is not protected");

std::string protectKeyPath() {
  std::string data = plat::dataHome();
  return data.empty() ? std::string() : data + "/vexmoor-protect/user.key";
}

base::Result<std::string> protectData(std::string_view plain) {
  if (!base::cryptoReady()) return std::unexpected(base::newError("the crypto library did not start"));
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  auto sealed = base::seal(*key, plain, kMagic);
  base::wipe(*key);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kMagic) + *sealed;
}

base::Result<std::string> unprotectData(std::string_view sealed) {
  if (sealed.substr(0, kMagic.size()) != kMagic) return std::unexpected(errNotProtected);
  if (!base::cryptoReady()) return std::unexpected(base::newError("the crypto library did not start"));
  std::string_view rest = sealed.substr(kMagic.size());
  if (rest.size() < base::kSealNonceSize + base::kSealTagSize)
    return std::unexpected(base::newError("the protected data is cut short"));
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  auto plain = base::open(*key, rest, kMagic);
  base::wipe(*key);
  if (!plain) return std::unexpected(base::newError("the protected data does not open with this user's key"));
  return plain;
}

}  // namespace vxm
