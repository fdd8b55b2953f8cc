// What other folders may call of the desktop logins: the desktop login stores, `vxm desk-login`,
// and the lent sign-in with its phone approval and kept ended login.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/commands.h"
#include "core/links.h"
#include "core/login.h"
#include "core/loginstore.h"
#include "core/protect.h"

namespace vxm {

struct client;

// ---- desktop login stores

/// The protected login map in one "credentials.dpapi" file (sealed for this user).
class dpapiStore : public credStore {
 public:
  explicit dpapiStore(std::string path) : path_(std::move(path)) {}
  base::Result<credentials> load(const std::string& server) override;
  /// The path followed by " (sealed for this user)": the seal is this program's own, not a
  /// facility of the system, and the name says what protects the file.
  std::string name() const override { return path_ + " (sealed for this user)"; }
  base::Error remove(const std::string& server) override;
  base::Error save(const credentials& c) override;

  /// Every login: a missing file is empty; a file that cannot be unsealed gives
  /// "could not open PATH: ..."; other read failures are returned.
  base::Result<credMap> all() const;
  /// Seals and replaces the file; an empty map removes it.
  base::Error write(const credMap& m) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The protected store with the folder's plain "credentials.json" as the logins' earlier place:
/// a login found only there is moved into the protected file.
class movingStore : public credStore {
 public:
  movingStore(std::shared_ptr<dpapiStore> sec, std::shared_ptr<fileStore> legacy)
      : sec(std::move(sec)), legacy(std::move(legacy)) {}
  base::Result<credentials> load(const std::string& server) override;
  std::string name() const override { return sec->name(); }
  base::Error remove(const std::string& server) override;
  base::Error save(const credentials& c) override;

  std::shared_ptr<dpapiStore> sec;
  std::shared_ptr<fileStore> legacy;
};

/// True when the folder lies directly in the desktop data folder's "accounts" folder.
bool isDeskAccountDir(const std::string& folder);
/// The protected (moving) store of a folder; the plain file store when the settings say
/// VEXMOOR_CREDENTIALS=file.
std::shared_ptr<credStore> deskStoreFor(const std::string& folder, const settings& s);
/// The desktop's answers to the core (login stores and lending), for the program shell.
deskLogins& hxDeskLogins();

/// The desktop logins' command: desk-login.
commandSet hxCommands();

/// `vxm desk-login secure|webticket|forget`.
base::Error deskLoginCmd(client& c, const base::Context& ctx, const std::vector<std::string>& rest);

// ---- lent sign-in

/// "lent-login" in the config folder.
std::string lentLoginPath(const std::string& configFolder);
/// On: writes the time to the folder's marker (the login was approved by the desktop app); off:
/// removes it.
void lendMarkLent(const std::string& configFolder, bool on);
/// Whether the folder's marker exists.
bool lentLogin(const std::string& configFolder);
/// Keeps a login the service just ended in the client's config folder (its refresh token
/// sealed at rest); nothing without a refresh token; failures are not reported.
void lendKeepEnded(const client& c, const credentials& login, int64_t at);
/// The kept ended login for a server (a record without a server matches any).
struct lendEnded {
  std::string Server, RefreshToken, Email;
  int64_t At = 0;
};
/// The kept ended login in the client's config folder.
std::optional<lendEnded> lendLoadEnded(const client& c, const std::string& server);

/// Asks the desktop app, else the phone, to approve the code. True when somebody was asked
/// (the caller then shows the address instead of opening it). `openPage` runs at most once.
bool loginLend(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
               std::function<void()> openPage, const deviceStart& start, const credentials& stored);
/// Asks the phone through the service; true when it was asked.
bool loginAskPhone(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
                   const deviceStart& start, const credentials& stored);

}  // namespace vxm
