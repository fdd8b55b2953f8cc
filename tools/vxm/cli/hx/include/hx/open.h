// Page-open brokers: the private socket each brokered command asks through, the forwarder to
// the desk host's "open.sock" for processes other than the desk host, the origins of chats'
// and remote-control commands, and `vxm open-url`.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "deskhost/open.h"
#include "hosttools/hosttools.h"
#include "plat/fd.h"

namespace vxm {

struct client;
struct command;
struct deskHost;

/// One command's broker: a socket only this user can reach, served one connection at a time,
/// counting the pages its command asked for over its whole run.
class deskOpener final : public hostOpenBroker {
 public:
  deskOpener(std::string path, plat::Fd listener, openOrigin origin, openBroker broker);
  ~deskOpener() override;
  deskOpener(const deskOpener&) = delete;
  deskOpener& operator=(const deskOpener&) = delete;

  /// Adds "VXM_OPEN_SOCK=" and the socket path as the last entry of the command's environment.
  void apply(command& c) const;
  std::vector<std::string> env(std::vector<std::string> list) const override;
  /// Stops serving and removes the socket file; later calls do nothing.
  void close();
  const std::string& path() const { return path_; }

 private:
  void serve();
  void answer(plat::Fd conn);

  std::string path_;
  plat::Fd listener_;
  openOrigin origin_;
  openBroker broker_;
  size_t asked_ = 0;
  plat::Event stop_;
  std::once_flag closed_;
  std::thread serving_;
};

/// A broker on a fresh "open-" + 12 hex + ".sock" in the agent temporary folder; none when the
/// socket cannot be made (the command then runs without one).
/// The socket lies in `folder` when one is given (a group chat's own temporary folder), else in
/// the agent temporary folder.
std::shared_ptr<deskOpener> hxOpener(const openOrigin& origin, openBroker broker, const std::string& folder = "");

/// The decision function of processes other than the desk host: the request goes to
/// "open.sock"; when that fails it is refused and logged (in the desk state folder) here.
nlohmann::ordered_json xdOpenBroker(const std::string& stateDir, const openOrigin& origin,
                                    const std::vector<std::string>& addresses, const std::string& where);

/// Who a desktop chat's page requests come from: "own", or "shared" for a group chat.
openOrigin hxOrigin(deskHost& h, const std::string& chat);

/// The remote device a page request is made for, as its origin needs it.
struct rcOpenDevice {
  std::string id, name, grant;
};
/// "remote" (or "shared" for a device that came in through a share grant) with the device's
/// id and name; kind "remote" alone without a record.
openOrigin rcOpenOrigin(const rcOpenDevice* device);

/// The usage text of `vxm open-url`.
extern const std::string_view kOpenURLHelp;
/// `vxm open-url ADDRESS...` (with "-a APP" or "-b BUNDLE"): asks the command's broker.
base::Error openURLCmd(client& c, const std::vector<std::string>& args);

/// Installs the host tools' brokers (forwarding through `xdOpenBroker`).
void installHxOpener();

}  // namespace vxm
