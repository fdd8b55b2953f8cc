// The Agents page's calls to the person's other devices, made inside the desk host: the checks
// every call passes, the requests on the device channel, the screen watches the page polls and
// the live terminal views it types into. Private to this folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/record.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "deskhost/host.h"
#include "remote/remote.h"
#include "screen/termgrid.h"

namespace vxm {

using pageClock = std::chrono::steady_clock;

/// A refusal the bridge makes itself, with the status the page reads.
class xdPageErr final : public base::ErrorNode {
 public:
  xdPageErr(int s, std::string m) : status(s), msg(std::move(m)) {}
  std::string text() const override { return msg; }
  int status;
  std::string msg;
};
base::Error pageErr(int status, std::string msg);
/// The answer's status: an xdPageErr's own; 404 for a text naming a missing agent session or
/// one not running; none otherwise.
std::optional<int> xdPageStatus(const base::Error& err);

/// The folder when a far device may take it as a work folder, else the empty text.
std::string xdPageCwd(std::string_view cwd);
/// A size frame of the far terminal: {rows, cols} with keys of any case, both above 0; none
/// for anything else.
std::optional<std::pair<int, int>> xdTermSize(std::string_view payload);

/// One far service's open stream. Any task may `close` it, more than once; a read waiting on it
/// then returns.
class xdFarStream : public base::Reader, public base::Writer {
 public:
  virtual void close() = 0;
};
using xdFarPtr = std::shared_ptr<xdFarStream>;

/// One call's view of this device's remote control.
class xdPageDevices {
 public:
  virtual ~xdPageDevices() = default;
  /// Remote control is switched on here.
  virtual bool on() = 0;
  /// The device of that id among the group (or the computers lent to this one).
  virtual base::Result<groupDevice> device(const base::Context& ctx, const std::string& id) = 0;
  /// The far service, past its reply line.
  virtual base::Result<xdFarPtr> openService(const base::Context& ctx, const groupDevice& d, const rcRequest& req) = 0;
  /// The far service's one result line.
  virtual base::Error callService(const base::Context& ctx, const groupDevice& d, nlohmann::json& out,
                                  const rcRequest& req) = 0;
};

/// What the bridge needs of this computer: the real one stands on the app's account's client
/// (else the host's own) and opens the device's state afresh for every call.
class xdPageRemote {
 public:
  virtual ~xdPageRemote() = default;
  virtual bool signedIn() = 0;
  virtual base::Result<std::unique_ptr<xdPageDevices>> open() = 0;
};
std::unique_ptr<xdPageRemote> xdPageRemoteOf(deskHost& h);

/// The read-only screen of one far session, shared by every poll of its view key. Fields under
/// `mu`.
struct xdScreen {
  std::mutex mu;
  termGrid g{200, 50, 0};
  int64_t v = 0;
  std::string err;
  bool ended = false;
  pageClock::time_point seen{};
  std::shared_ptr<xdSignal> ch = std::make_shared<xdSignal>();
  std::function<void()> stop;

  /// Wakes the waiters; with `mu` held.
  void wake();
  /// The screen's lines without trailing blanks or trailing empty lines, and the widest line's
  /// length in characters (at least 40); with `mu` held.
  std::pair<std::vector<std::string>, int> lines() const;
};

/// One received item of a terminal view: output bytes, or the far screen's size.
struct xdTermItem {
  std::string b;
  int rows = 0, cols = 0;
};

/// One open terminal view, shared by every call of its view key. Fields under `mu`.
struct xdTerm {
  std::mutex mu;
  int64_t gen = 0;
  std::vector<xdTermItem> items;
  int64_t bytes = 0;
  bool ended = false;
  std::string err;
  pageClock::time_point seen{};
  std::shared_ptr<xdSignal> ch = std::make_shared<xdSignal>();
  xdFarPtr w;
  int64_t acks = 0;
  std::function<void()> stop;

  /// One frame to the far side, written whole; 409 once the view has ended.
  base::Error send(char type, std::string_view payload);
  void wake();
};

/// How a view reaches its far terminal: the open stream.
using xdTermOpener = std::function<base::Result<xdFarPtr>(const base::Context&)>;

/// Limits of the views; tests of the idle stop shorten them.
struct xdPageLimits {
  std::chrono::milliseconds screenIdle{60000}, screenTick{10000};
  std::chrono::milliseconds termIdle{45000}, termTick{11250};
  std::chrono::milliseconds keepEnded{60000};
  int64_t termMax = 8388608;
};

/// The bridge's state in one desk host: the screen watches and terminal views by view key
/// (device id, "/", session id), each registry under its own lock, and the last "state" event
/// handed to the page per view key.
struct xdPageState {
  std::mutex screensMu;
  std::map<std::string, std::shared_ptr<xdScreen>> screens;
  std::mutex memoMu;
  std::map<std::string, std::string> memo;
  std::mutex termsMu;
  std::map<std::string, std::shared_ptr<xdTerm>> terms;
  std::unique_ptr<xdPageRemote> remote;
  xdPageLimits limits;
};

/// The host's bridge state, made on first use.
xdPageState& xdPageOf(deskHost& h);

/// One call checked and performed: the answer's "data", or the refusal.
base::Result<ojson> xdPageCall(deskHost& h, xdPageState& st, const base::Context& ctx, const nlohmann::json& msg);

/// The four terminal ops on the view of `key`.
base::Result<ojson> xdPageTerm(deskHost& h, xdPageState& st, const base::Context& ctx, const std::string& op,
                               const nlohmann::json& msg, const std::string& key, const std::string& devName,
                               const xdTermOpener& opener);
/// The live view of the key, opened when there is none.
base::Result<std::shared_ptr<xdTerm>> xdTermGet(deskHost& h, xdPageState& st, const base::Context& ctx,
                                                const std::string& key, const xdTermOpener& opener,
                                                const std::string& devName);
/// One long poll of a view from item `next` of generation `gen`.
ojson xdTermRead(const base::Context& ctx, xdTerm& t, int64_t gen, int64_t next, int64_t wait);
/// The live view of the key; none when it ended or there is none.
std::shared_ptr<xdTerm> xdTermOf(xdPageState& st, const std::string& key);

/// Stops a watch or view (`x` has `mu`, `seen` and `stop`) once it has gone unused longer than
/// `idle`, looked at every `tick`; the task ends with `ctx`.
template <class T>
void xdIdleStop(deskHost& h, const std::shared_ptr<T>& x, const base::Context& ctx, std::chrono::milliseconds tick,
                std::chrono::milliseconds idle) {
  h.tasks.go([x, ctx, tick, idle](const base::Context&) {
    while (!ctx.waitFor(tick)) {
      bool unused;
      {
        std::lock_guard lk(x->mu);
        unused = pageClock::now() - x->seen > idle;
      }
      if (unused) {
        x->stop();
        return;
      }
    }
  });
}

/// Takes an ended watch or view out of its registry `after` its end, unless a fresh one holds
/// its key by then. Ended ones stay a while so that a slow page still reads their last items.
template <class T>
void xdDropLater(deskHost& h, std::mutex& mu, std::map<std::string, std::shared_ptr<T>>& reg, const std::string& key,
                 const std::shared_ptr<T>& item, std::chrono::milliseconds after) {
  h.tasks.go([&mu, &reg, key, item, after](const base::Context& tctx) {
    (void)tctx.waitFor(after);
    std::lock_guard lk(mu);
    auto it = reg.find(key);
    if (it != reg.end() && it->second == item) reg.erase(it);
  });
}

/// Waits until the signal closes, the time passes or the context ends; true when it closed.
bool xdPageWait(const base::Context& ctx, const std::shared_ptr<xdSignal>& ch, pageClock::time_point until);

}  // namespace vxm
