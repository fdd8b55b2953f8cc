// The Chrome bridge: a local socket through which the person's Chrome, with our extension, speaks
// the DevTools protocol and a few methods of our own. This is its client side: frames of a
// 4-byte big-endian length and one JSON object, requests matched with their answers by number,
// events handed to one callback in arrival order.
//
// Use: `cdpDial` a connection, share it among any number of threads for `call` and `post`, and
// watch `done`/`doneFd` to learn it has ended; it never reopens (dial a new one instead).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "plat/fd.h"

namespace vxm {

/// The longest frame body a reader takes.
inline constexpr uint32_t kCdpFrameMax = 64u << 20;

/// One message of the bridge. `params` and `result` are the raw JSON text of those members
/// (empty when absent), pointing into the frame: valid only while the event callback runs.
struct cdpMsg {
  int64_t id = 0;
  std::string method, sessionId, relayError;
  std::string_view params, result;
  std::optional<std::string> error;  ///< the "message" of an "error" member
  /// An event has a method or no number; anything else answers a request.
  bool isEvent() const { return id == 0 || !method.empty(); }
};

/// Decodes a frame body; none for anything but an object whose known members have their types.
/// The raw members are checked as JSON but never decoded.
std::optional<cdpMsg> cdpDecode(std::string_view body);
/// The raw text of one member of a JSON object (the last of that name); none when `obj` is no
/// object, is not JSON or lacks the member.
std::optional<std::string_view> cdpRawMember(std::string_view obj, std::string_view key);
/// Whether `text` is one JSON value and nothing else (blanks around it allowed).
bool cdpValidJSON(std::string_view text);

/// The bridge socket: "chrome-ext.sock" in the runtime folder (`deskRuntimeDir`).
std::string extSockPath();

/// A member of a decoded object as a number: a number as it is, a text parsed as a decimal
/// number (0 when it does not parse), 0 for anything else or nothing.
double fnum(const nlohmann::json& obj, std::string_view key);

/// A time limit as the bridge's messages write it: "5s", "500ms", "2m30s".
std::string cdpDuration(std::chrono::milliseconds d);

class cdpConn {
 public:
  using eventFn = std::function<void(const cdpMsg&)>;

  ~cdpConn();
  cdpConn(const cdpConn&) = delete;
  cdpConn& operator=(const cdpConn&) = delete;

  /// Sends a request and waits up to `limit` for its answer: the raw "result" (empty when the
  /// answer had none), the answer's error message, "Chrome connection closed", or
  /// "METHOD: no answer from Chrome in LIMIT". `params` must be JSON; none sends {}.
  base::Result<std::string> call(std::string_view method, std::optional<std::string_view> params,
                                 std::string_view session, std::chrono::milliseconds limit);
  /// Sends a request whose answer is not awaited (none sends "params" as null); failures are
  /// dropped. An unanswered post is forgotten after 10 s.
  void post(std::string_view method, std::optional<std::string_view> params, std::string_view session);
  /// Ends the connection (once; later calls do nothing): waiting calls fail at once.
  void close(const std::string& reason);

  bool done() const;
  /// Readable once the connection has ended.
  int doneFd() const { return doneEv_.fd(); }
  /// Why the connection ended; empty while it is open.
  std::string err() const;
  /// Requests waiting for an answer, posts included (for tests of the clean-up).
  size_t waiting() const;

 private:
  friend base::Result<std::shared_ptr<cdpConn>> cdpOver(plat::Fd fd, eventFn onEvent);
  struct slot;
  cdpConn(plat::Fd fd, eventFn onEvent);
  void readLoop();
  void sweepLoop();
  void deliver(const cdpMsg& m);
  base::Result<std::pair<int64_t, std::shared_ptr<slot>>> write(std::string_view method,
                                                                std::optional<std::string_view> params,
                                                                std::string_view session, bool forPost);

  plat::Fd fd_;
  eventFn onEvent_;
  std::mutex wmu_;         ///< keeps whole frames from interleaving on the socket
  mutable std::mutex mu_;  ///< guards next_, waits_, posted_, done_, err_
  std::condition_variable_any sweepCv_;
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<slot>> waits_;
  /// Posts in the order sent with when they are forgotten; the sweeper walks it from the front.
  std::vector<std::pair<int64_t, std::chrono::steady_clock::time_point>> posted_;
  size_t postedHead_ = 0;
  bool done_ = false;
  std::string err_;
  plat::Event doneEv_;
  std::thread reader_, sweeper_;
};

/// Connects to the bridge at `path` within 1 s and starts reading. Events go to `onEvent` on
/// the reading thread, one at a time, before the next frame is read; none drops them. The last
/// reference must not be let go inside `onEvent`.
base::Result<std::shared_ptr<cdpConn>> cdpDial(const std::string& path, cdpConn::eventFn onEvent);
/// The same over a socket already connected (the connection owns it from now on).
base::Result<std::shared_ptr<cdpConn>> cdpOver(plat::Fd fd, cdpConn::eventFn onEvent);

}  // namespace vxm
