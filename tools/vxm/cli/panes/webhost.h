// The desk host's browser pane on Linux: "web-pane.sock" served over a chromium of its own,
// driven over the debugging pipe. Private to this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct webHostOptions {
  std::string sock;     ///< where to listen
  std::string profile;  ///< the browser's own profile folder
  /// The browser to start; empty when none is installed.
  std::string program;
  bool headless = true;
  /// Asks the person (title, detail, the allowing button's label): true for a yes. Empty when
  /// there is nobody to ask.
  std::function<bool(const std::string&, const std::string&, const std::string&)> confirm;
  /// Whether the agent in desk tab `term` runs under Agents never ask.
  std::function<bool(int64_t term)> neverAsk;
  /// The sites the person allowed ("browser-allow.json"), read at every check.
  std::string allowPath;
};

class webHost {
 public:
  explicit webHost(webHostOptions o);
  ~webHost();
  webHost(const webHost&) = delete;
  webHost& operator=(const webHost&) = delete;

  /// Listens at the socket (a private folder, the socket 0600): the listener's error else.
  base::Error listen();
  /// Serves until `ctx` ends; the browser is stopped then.
  void serve(const base::Context& ctx);
  /// The browser's process id, 0 while none runs (for the tests).
  int browserPid();
  /// How many of the browser's targets interception is on in, as the host last told the browser
  /// on its pipe (for the tests).
  size_t intercepting();
  /// How many frames the host keeps a record of, over all tabs (for the tests).
  size_t frameRecords();

  struct impl;

 private:
  std::shared_ptr<impl> p_;
};

/// The text every op but "hello" answers when no chromium is installed.
inline constexpr const char* kWebNoBrowser = "the agent browser needs Debian's chromium: sudo apt-get install chromium";

}  // namespace vxm
