// Where logins are kept: the config folder, the login store interface every consumer uses,
// the plain file store, the store a process uses by default, and the cross-process login lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "core/settings.h"

namespace vxm {

/// One stored login.
struct credentials {
  std::string Server;         ///< "server"
  std::string RefreshToken;   ///< "refresh_token"; a login without one counts as absent
  std::string AccessToken;    ///< "access_token"
  int64_t AccessExpires = 0;  ///< "access_expires", Unix seconds
  std::string Email;          ///< "email"; left out of the file when empty
};

/// The JSON object of one login ("email" left out when empty).
nlohmann::json credJSON(const credentials& c);
/// Reads one login object; fields of the wrong type are an error.
base::Result<credentials> credFromJSON(const nlohmann::json& v);

/// The login map: service address to login.
using credMap = std::map<std::string, credentials>;
/// The map as the login files hold it (keys in byte order).
nlohmann::json credMapJSON(const credMap& m);
/// Parses a login map; JSON null is an empty map; anything but an object of logins is an error.
base::Result<credMap> parseCredMap(std::string_view text);

/// The error of a missing login: "not signed in" (compared by identity).
extern const base::Error errNotSignedIn;

/// A login store. Its operations in their order: load, name, remove, save.
struct credStore {
  virtual ~credStore() = default;
  /// The login filed under the address; errNotSignedIn when there is none.
  virtual base::Result<credentials> load(const std::string& server) = 0;
  /// Where the store lives, for people.
  virtual std::string name() const = 0;
  virtual base::Error remove(const std::string& server) = 0;
  /// Files the login under its own Server.
  virtual base::Error save(const credentials& c) = 0;
};

/// The plain store on one "credentials.json".
class fileStore : public credStore {
 public:
  explicit fileStore(std::string path) : path_(std::move(path)) {}
  base::Result<credentials> load(const std::string& server) override;
  std::string name() const override { return path_; }
  base::Error remove(const std::string& server) override;
  base::Error save(const credentials& c) override;

  /// The whole map: a missing file (or JSON null) is empty; other failures are errors.
  base::Result<credMap> all() const;
  /// The login without waiting for a tab's child login.
  base::Result<credentials> loadNow(const std::string& server) const;
  /// Replaces the file with the map (folder 0700, file 0600, by rename).
  base::Error write(const credMap& m) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Moves an unreadable login file aside to PATH + ".bad" (replacing an older one), so that a
/// save does not throw away the logins it could not read. Errors are ignored.
void moveAside(const std::string& path);

/// ~/.config/vexmoor, or ".vexmoor" when no home folder is known.
std::string defaultConfigDir();
/// The login store the settings name: a desktop account folder's own store, else the plain
/// file under VEXMOOR_CREDENTIALS=file, else the protected store of the folder.
std::shared_ptr<credStore> storeOf(const settings& s);

/// Runs `step` holding the folder's login lock (".credentials.lock", byte 0); the folder is
/// made 0700 and the lock file 0600 when missing. A lock that cannot be taken is the error and
/// the step does not run; otherwise the step's error.
base::Error withLockIn(const std::string& folder, const std::function<base::Error()>& step);
/// Waits for the exclusive lock on byte 0 of an open file; the system's error on failure.
base::Error lockFile(int fd);
/// Releases it.
base::Error unlockFile(int fd);

/// Lexically cleaned path ("a//b/./c/" is "a/b/c").
std::string cleanPath(const std::string& p);

}  // namespace vxm
