// What the core asks of the features that stand on it. The core may not include them, so it
// declares here what it needs; the program shell installs the features' answers once at start,
// before any thread runs. Without them the core works alone: plain login files, no lending,
// no wait for the box.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/login.h"
#include "core/loginstore.h"

namespace vxm {

struct client;

/// The desktop's login stores and the lent sign-in.
struct deskLogins {
  virtual ~deskLogins() = default;
  /// True when the folder lies directly in the desktop data folder's "accounts" folder.
  virtual bool isDeskAccountDir(const std::string& folder) = 0;
  /// The protected store of a folder (the plain file store when the settings switch protection off).
  virtual std::shared_ptr<credStore> storeFor(const std::string& folder, const settings& s) = 0;
  /// Marks (or clears) in the client's config folder that the desktop app approved the login.
  virtual void markLent(const client& c, bool on) = 0;
  /// Keeps a login the service just ended in the client's config folder; failures are not reported.
  virtual void keepEnded(const client& c, const credentials& login, int64_t at) = 0;
  /// Asks the desktop app, else the phone, to approve the code; true when somebody was asked.
  virtual bool lend(client& c, const base::Context& ctx, bool stillSignedIn, const std::string& host,
                    std::function<void()> openPage, const deviceStart& start, const credentials& stored) = 0;
};

struct featureLinks {
  deskLogins* desk = nullptr;
  /// `vxm ready`: waits until the box answers (after a sign-in).
  std::function<base::Error(client&, const base::Context&, std::chrono::seconds)> boxReady;
  /// The console's bug report (the text after "R;"): the OSC 7712 answer for the box.
  std::function<std::string(client&, const base::Context&, const std::string& report, const std::string& box)>
      bugReport;
  /// Posts the console's queued bug reports.
  std::function<void(client&, const base::Context&)> flushBugReports;
  /// After a sign-in: joins this device to the account's devices (the login's arguments); only prints.
  std::function<void(client&, const base::Context&, const std::vector<std::string>&)> loginJoin;
  /// The model's devices tool (the host tools' "devices"): (client, context, arguments, ask to
  /// see, ask to run, live output or none) → result.
  std::function<nlohmann::json(client&, const base::Context&, const nlohmann::json&,
                               const std::function<bool(const std::string&)>&,
                               const std::function<bool(const std::string&)>&, base::Writer*)>
      devicesTool;
  /// `vxm git-setup`: the person's git wired for the login (run after a sign-in).
  std::function<base::Error(client&, const base::Context&)> gitSetup;
  /// `vxm github` with the words after it, writing to the writer (the chat's "/github" line).
  std::function<base::Error(client&, const base::Context&, const std::vector<std::string>&, base::Writer&)> githubCmd;
  /// One GitHub request of the box console (the payload after "Q;"): its answers go to `reply`;
  /// `narration` reads (empty value) or sets the narration and gives (the setting, its sentence).
  std::function<void(
      client&, const base::Context&, const std::string& request, const std::function<void(std::string)>& reply,
      const std::function<base::Result<std::pair<std::string, std::string>>(const std::string&)>& narration)>
      githubTUI;
  /// The relay's list line for session rows (a JSON array), as the connector sends it.
  std::function<nlohmann::ordered_json(const nlohmann::json& rows, bool agents, int64_t at)> relayList;
};

/// Installs the links; called once by the program shell before any thread starts.
void installLinks(featureLinks l);
const featureLinks& links();

/// The plain store of a folder's "credentials.json", or the desktop's store for a desktop
/// account folder (as the settings have it kept).
std::shared_ptr<credStore> storeForDir(const std::string& folder, const settings& s);

}  // namespace vxm
