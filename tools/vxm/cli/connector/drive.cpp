// A terminal session on another device driven from this console: keys go out as typed frames,
// the session's output comes back, and ctrl-] leaves it running there.
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"
#include "plat/fd.h"
#include "plat/signals.h"
#include "plat/term.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

constexpr char kLeaveKey = 0x1D;  // ctrl-]
constexpr int kStdin = 0, kStdout = 1;

// Rows come first in the call but the names decide in the frame: 24 and 80 give
// {"Cols":80,"Rows":24}.
std::string sizeFrame(int rows, int cols) { return nlohmann::json{{"Cols", cols}, {"Rows", rows}}.dump(); }

// Sends the console's keys until the input ends, the stream fails, or ctrl-] is typed.
void sendKeys(const base::Context& ctx, noiseConn& conn, bool console) {
  // more is false only when the input ended; a stop by ctrl-] or by a failed write gives true, so
  // the line after the loop does not treat it as end of input.
  bool more = readStdin(ctx, [&](std::string_view chunk) {
    if (console) {
      // Looked for only on a console, so piped data may contain this byte. Keys typed before it in
      // the same chunk are still sent, and those after it are dropped. Closing the stream is what
      // makes driveTerm's read loop end.
      if (auto at = chunk.find(kLeaveKey); at != std::string_view::npos) {
        if (at > 0) (void)writeTyped(conn, 'd', chunk.substr(0, at));
        (void)conn.Close();
        return false;
      }
    }
    return !writeTyped(conn, 'd', chunk);
  });
  // Piped input that ends leaves the stream open, so the session's output keeps coming.
  if (!more && console && !ctx.done()) (void)conn.Close();
}

// Sends the console's size whenever it changes: on the resize signal, and every 500 ms besides.
void watchSize(const base::Context& ctx, noiseConn& conn, int rows, int cols) {
  int sig = plat::watchResizeSignal();
  for (;;) {
    std::vector<int> fds{ctx.fd()};
    if (sig >= 0) fds.push_back(sig);
    // The result is the index of the ready descriptor: 0 is the context, 1 the resize signal. A
    // timeout is neither and goes on to the size check.
    int ready = plat::pollReadable(fds, 500);
    if (ready == 0 || ctx.done()) return;
    if (ready == 1) {
      // Unread bytes would leave the descriptor readable and turn the next polls into a busy loop.
      std::array<char, 64> drain{};
      (void)plat::readSome(sig, drain);
    }
    int r = 0, c = 0;
    // The opening request already carried the first size, so nothing is sent until it really
    // differs.
    if (!plat::windowSize(kStdout, r, c) || (r == rows && c == cols)) continue;
    rows = r;
    cols = c;
    if (writeTyped(conn, 'w', sizeFrame(rows, cols))) return;
  }
}

}  // namespace

// Returns false when the input ends or fails, and true when the context ends or chunk asks to
// stop. Polling the context together with stdin is what lets a blocked read be called off.
bool readStdin(const base::Context& ctx, const std::function<bool(std::string_view)>& chunk) {
  std::array<char, 4096> buf{};
  for (;;) {
    const int fds[] = {kStdin, ctx.fd()};
    if (plat::pollReadable(fds, -1) != 0) return true;
    auto n = plat::readSome(kStdin, buf);
    if (n.err || n.n <= 0) return false;
    if (!chunk(std::string_view(buf.data(), static_cast<size_t>(n.n)))) return true;
  }
}

// Opens or joins a session and runs it until it ends or is left. The size goes into the request so
// the session starts at the right width, and raw mode comes only after a successful open, so an
// open error needs no terminal repair.
base::Error driveTerm(rcLocal& r, const base::Context& ctx, const groupDevice& d, rcRequest req) {
  bool console = plat::isTty(kStdin);
  if (console) {
    int rows = 0, cols = 0;
    if (plat::windowSize(kStdout, rows, cols)) {
      req.rows = rows;
      req.cols = cols;
    }
  }
  rcReply reply;
  auto opened = r.openService(ctx, d, req, &reply);
  if (!opened) return opened.error();
  std::unique_ptr<noiseConn> conn = std::move(*opened);
  std::function<void()> restore;
  if (console) {
    if (auto err = plat::makeRaw(kStdin, restore)) {
      (void)conn->Close();
      return base::errorf("{}", err.text());
    }
    // Raw mode no longer turns a newline into a return to column one, hence the explicit \r\n here
    // and in the farewell.
    sayErr(r.c, fmt::format("vxm: driving {} on {}; ctrl-] leaves it running\r\n", rcClean(reply.id), d.Name));
  } else {
    sayErr(r.c, fmt::format("vxm: session {} on {}\n", rcClean(reply.id), d.Name));
  }
  base::Error result;
  // True when the session reported its exit or the local output failed. It stays false when the
  // stream just closed, as after ctrl-], and that is what brings up the "left the session" line.
  bool ended = false;
  {
    // The tasks use conn by reference, so the group gets its own scope, which closes while conn is
    // still alive.
    base::TaskGroup tasks(ctx);
    tasks.go([&](const base::Context& tctx) { sendKeys(tctx, *conn, console); });
    if (console)
      tasks.go([&, rows = req.rows, cols = req.cols](const base::Context& tctx) {
        watchSize(tctx, *conn, static_cast<int>(rows), static_cast<int>(cols));
      });
    for (;;) {
      auto f = readTyped(*conn);
      if (!f) break;
      auto& [type, payload] = *f;
      if (type == 'd') {
        if (auto err = r.c.stdout_->write(payload)) {
          result = err;
          ended = true;
          break;
        }
      } else if (type == 'x') {
        int code = 0;
        // The payload has to be a number from end to end: "3" becomes an exitError with code 3,
        // while "0" leaves the result empty, which means success.
        auto [at, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), code);
        if (ec == std::errc() && at == payload.data() + payload.size() && code != 0)
          result = base::Error(std::make_shared<exitError>(code));
        ended = true;
        break;
      }
    }
    (void)conn->Close();
    // The key task may be waiting on a keyboard nobody touches; ending its context wakes that
    // poll, as it does the one in watchSize.
    tasks.stop();
  }
  // Runs once the tasks are over and before control goes back to the shell. It is empty when the
  // input was piped or raw mode was never set.
  if (restore) restore();
  if (!ended && console) sayErr(r.c, "\r\nvxm: left the session; it keeps running on " + d.Name + "\r\n");
  return result;
}

namespace {

base::Error cmdNew(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {"--title", "--cwd", "--cloud"});
  if (a.pos.empty())
    return base::newError("usage: vxm remote new DEVICE [--shell] [--title T] [--cwd DIR] [-- CMD ARGS]");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "term";
  req.New = true;
  req.title = a.get("--title").value_or("");
  req.cwd = a.get("--cwd").value_or("");
  if (a.has("--shell")) req.cmd = "shell";
  req.argv = a.rest;
  if (auto cloud = a.get("--cloud")) {
    req.meta = nlohmann::json{{"cloud", *cloud}};
    // A command given after -- wins; the resume command fills in only when there is none. The
    // cloud id travels in meta either way.
    if (req.argv.empty()) req.argv = {"vxm", "--resume", *cloud};
  }
  // With --detached the session is opened and let go at once, and its id is all that goes to
  // stdout, so a script can pass it on to attach.
  if (!a.has("--detached")) return driveTerm(r, ctx, *d, req);
  rcReply reply;
  auto conn = r.openService(ctx, *d, req, &reply);
  if (!conn) return conn.error();
  (void)(*conn)->Close();
  say(r.c, rcClean(reply.id) + "\n");
  return {};
}

base::Error cmdAttach(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 2) return base::newError("usage: vxm remote attach DEVICE ID");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "term";
  // Same service as a new session; an id in place of the New flag makes it join one that is
  // already running.
  req.id = a.pos[1];
  return driveTerm(r, ctx, *d, req);
}

}  // namespace

void addDriveVerbs(std::map<std::string, rcVerbRow>& t) {
  t["new"] = {cmdNew};
  t["attach"] = {cmdAttach};
}

}  // namespace vxm
