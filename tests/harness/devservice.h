// The devservice as a test starts it: the real vxm-devservice on a free loopback port.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "harness/http_client.h"
#include "harness/process.h"

namespace vxmtest {

class DevService {
 public:
  /// Starts `vxm-devservice --listen 127.0.0.1:0 --state STATE_DIR` with `cmd`'s environment
  /// and reads the URL from its first line. Fails when the line does not come within 10 s.
  static base::Result<std::unique_ptr<DevService>> start(Command cmd, const std::string& stateDir);

  /// "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  const std::string& stateDir() const { return stateDir_; }
  Child& process() { return *child_; }

  /// One request on a fresh connection (safe from several threads).
  base::Result<HttpReply> get(std::string_view target) const;
  base::Result<HttpReply> post(std::string_view target, std::string_view body) const;

  /// POST /_dev/state; an error unless the service answered 200.
  base::Error setState(const std::string& state, const std::string& message = {}, long long retryIn = 0) const;
  /// GET /_dev/log, one parsed object per logged request, oldest first.
  base::Result<std::vector<nlohmann::json>> log() const;

  /// SIGTERM, then waits for the exit (killing it at `timeout`).
  ExitInfo stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Ends the service (SIGKILL when `kill`, as a crash would, else SIGTERM) and starts it again
  /// on the same port with the same state folder: the same URL serves once this returns.
  base::Error restart(bool kill);

 private:
  DevService() = default;
  base::Error launch(int port);
  Command cmd_;
  std::unique_ptr<Child> child_;
  std::string url_, stateDir_;
  int port_ = 0;
};

}  // namespace vxmtest
