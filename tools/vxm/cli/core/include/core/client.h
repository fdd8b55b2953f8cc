// The command line's one object, made once at start and passed to every command.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "core/settings.h"

namespace vxm {

struct credStore;  // login stores

/// The HTTP settings every JSON request of a client shares.
struct httpClient {
  std::chrono::seconds timeout{30};
};

/// The line UI's interrupt queue carries empty tokens.
struct intrToken {};
using intrQueue = base::Chan<intrToken>;

/// Fields in their declared order. The standard streams are `stdin_`, `stdout_` and `stderr_`:
/// the plain names are macros of the C library.
struct client {
  std::string server;
  std::shared_ptr<httpClient> http;
  std::shared_ptr<credStore> store;
  std::shared_ptr<base::Reader> stdin_;
  std::shared_ptr<base::Writer> stdout_;
  std::shared_ptr<base::Writer> stderr_;
  std::function<base::Error(const std::string&)> openBrowser;
  std::function<base::Error(const base::Context&, base::Clock::duration)> sleep;
  std::function<std::chrono::system_clock::time_point()> now;
  std::atomic<intrQueue*> lineIntr{nullptr};
  std::string fixedToken;
  std::string fixedFrom;
  std::shared_ptr<base::Writer> loginJSON;
  bool failFast = false;
  /// The login settings this client works with, read once at start (a copy may name another
  /// account's folder).
  vxm::settings settings;
  /// Tasks a command may leave running when it returns (a sign-in's follow-up): each ends
  /// with its Context, and the process stops and joins them all before it exits. Copies share it.
  std::shared_ptr<base::TaskGroup> tasks;

  client() = default;
  /// A copy for work in another folder (the atomics are copied by value).
  std::unique_ptr<client> copy() const;

  /// What SIGINT does: hands Ctrl-C to the line UI when it runs, else cancels the command.
  void interrupt(const base::CancelFunc& cancel);
};

/// The service address: VEXMOOR_URL without trailing "/", else the built-in address.
std::string serviceAddress();
/// The built-in service address (a setting of the build).
extern const char* const defaultServer;

/// Builds the client on the process's standard streams.
std::unique_ptr<client> newClient();
/// Builds the client on the given streams (tests, in-memory runs).
std::unique_ptr<client> newClientWith(std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                                      std::shared_ptr<base::Writer> err);

/// The fixed token from VEXMOOR_TOKEN or VEXMOOR_TOKEN_FILE, and the variable's name.
std::pair<std::string, std::string> envToken();

/// A client bound to the config folder `dir`: none (use `c` itself) when the folder is empty or,
/// cleaned, the client's own; otherwise a new client with the same service, HTTP client, streams,
/// opener, clocks and fail-fast flag, the folder and the folder's own login store. A fixed token,
/// the JSON login writer and the line UI's interrupt are not carried over.
std::unique_ptr<client> forAccountDir(const client& c, const std::string& dir);

/// Consumes a leading "--config-dir DIR" or "--config-dir=DIR", naming the config folder in `s`.
std::vector<std::string> takeConfigDir(std::vector<std::string> args, settings& s);

/// The value of option `name` in args ("NAME VALUE" or "NAME=VALUE"), else `def`.
std::string flagValue(const std::vector<std::string>& args, const std::string& name, const std::string& def);

/// Starts the person's browser on the URL without waiting for it.
base::Error openBrowser(const std::string& url);

/// Suggestions for an unknown command word, best first, at most 3.

/// The process-wide recorded signal code (0, 130, 143, 129).
std::atomic<int>& signalCode();

}  // namespace vxm
