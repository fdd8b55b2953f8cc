// The box stream: the hand-written HTTP/1.1 upgrade, its retries and waits, and the stream
// that carries a box protocol afterwards.
#include <cctype>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "box/box.h"
#include "box/bufread.h"
#include "box/netconn.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/hello.h"
#include "core/version.h"
#include "plat/fs.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Opens a box stream by writing an HTTP/1.1 upgrade request on a raw connection and reading the
// answer itself. connect loops: it gets a token, runs upgradeWatched, and decides from the result
// whether to hand out the stream, try again or stop. upgradeWatched runs upgrade in a thread and
// asks for the service's state while the answer is outstanding. After a 101 the connection and its
// buffered reader move into the stream together, since box bytes may already sit in the buffer.
// The context used for reads sits in one shared slot, which upgrade resets and bind later fills.
constexpr size_t kAnswerBuf = 4096;
constexpr size_t kMaxAnswerLine = 64 << 10;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// hostPort keeps the brackets and port as written, for the Host header; host and port are the
// separated parts used for dialing.
struct serverURL {
  std::string scheme, hostPort, host, port;
};

base::Result<serverURL> parseServer(const std::string& addr) {
  serverURL u;
  size_t sep = addr.find("://");
  if (sep == std::string::npos) {
    // Without a slash the second find gives npos, which is larger than any position, so
    // "localhost:8080" takes this branch too.
    if (addr.find(':') != std::string::npos && addr.find(':') < addr.find('/'))
      return std::unexpected(
          base::errorf("parse {}: first path segment in URL cannot contain colon", base::quote(addr)));
    return std::unexpected(base::newError("server URL must be http or https"));
  }
  u.scheme = base::lower(addr.substr(0, sep));
  std::string rest = addr.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  u.hostPort = rest.substr(0, end);
  // User info is cut off here so that it does not reach the Host header; the last '@' is the
  // separator.
  if (size_t at = u.hostPort.rfind('@'); at != std::string::npos) u.hostPort = u.hostPort.substr(at + 1);
  std::string hp = u.hostPort;
  // Brackets are handled before the plain colon search, which would cut an IPv6 address at its
  // last colon.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos)
      return std::unexpected(base::errorf("parse {}: missing ']' in host", base::quote(addr)));
    u.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') u.port = hp.substr(close + 2);
  } else if (size_t colon = hp.rfind(':'); colon != std::string::npos) {
    u.host = hp.substr(0, colon);
    u.port = hp.substr(colon + 1);
  } else {
    u.host = hp;
  }
  for (char ch : u.port)
    if (ch < '0' || ch > '9')
      return std::unexpected(base::errorf("parse {}: invalid port {}", base::quote(addr), base::quote(":" + u.port)));
  return u;
}

// connect recognises these failures by how their text begins ("could not reach" or "gateway:"), so
// rewording them changes what is retried.
base::Error unreachable(base::Error inner) { return coded(8, std::move(inner), true); }

}  // namespace

// ---- stream ----

stream::stream(std::unique_ptr<netConn> c, std::unique_ptr<bufReader> b, std::string boxName)
    : conn(std::move(c)), br(std::move(b)), box(std::move(boxName)) {}
stream::~stream() = default;

// Reads go through the buffered reader and not the connection, or box bytes that arrived together
// with the answer's headers would be lost.
base::Result<size_t> stream::Read(std::span<char> buf) {
  auto r = br->read(buf);
  if (r) recv.fetch_add(static_cast<int64_t>(*r));
  return r;
}

// A failed write adds nothing to sent, even if part of the data went out.
base::Error stream::Write(std::string_view data) {
  base::Error e = conn->write(data);
  if (!e) sent.fetch_add(static_cast<int64_t>(data.size()));
  return e;
}

base::Error stream::Close() {
  conn->close();
  return {};
}

void stream::setDeadline(std::optional<base::Clock::time_point> t) { conn->setDeadline(t); }

// Replaces the context inside the slot that the reader's callback also holds, so later reads
// follow the new one. Without a slot the call does nothing.
void stream::bind(const base::Context& ctx) {
  if (readCtx) *readCtx = ctx;
}

// ---- one upgrade ----

upgradeRes upgrade(client& c, const base::Context& ctx, const std::string& token, const std::string& proto) {
  // The outcome is in one of three places: s for an open stream, ae with status for another HTTP
  // answer, err for a failure before a usable answer.
  upgradeRes res;
  auto u = parseServer(c.server);
  if (!u) {
    res.err = u.error();
    return res;
  }
  bool tls = false;
  std::string port = u->port;
  if (u->scheme == "http") {
    if (port.empty()) port = "80";
  } else if (u->scheme == "https") {
    tls = true;
    if (port.empty()) port = "443";
  } else {
    res.err = base::newError("server URL must be http or https");
    return res;
  }
  auto conn = dialConn(ctx, u->host, port, tls, u->host, 15s);
  if (!conn) {
    res.err = unreachable(base::errorf("could not reach the service at {}: {}", c.server, conn.error()));
    return res;
  }
  // Shared because the cancel hook, the reader's callback and the finished stream each need the
  // connection.
  std::shared_ptr<netConn> nc(std::move(*conn));
  // One deadline covers sending the request and reading the whole answer; it is lifted once the
  // upgrade succeeds.
  nc->setDeadline(base::Clock::now() + kAnswerWait);
  // Closing the connection is what ends a blocked write or read when the context is done.
  uint64_t hook = ctx.onDone([nc] { nc->close(); });
  auto fail = [&](base::Error e) {
    ctx.removeOnDone(hook);
    nc->close();
    res.err = std::move(e);
    return res;
  };

  std::string req = fmt::format(
      "GET /vxm/v1/connect?proto={} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: Upgrade\r\n"
      "Upgrade: vxm-stream/1\r\nUser-Agent: vxm/{} (linux/{})\r\nVxm-Hello: {}\r\n\r\n",
      base::formEscape(proto), u->hostPort, token, buildID, kArch, helloValue(c));
  if (base::Error e = nc->write(req)) return fail(e);

  // Every read of the link, the answer's and the box protocol's after it, ends with the
  // context it is bound to (this attempt's until connect hands the stream out).
  auto stop = std::make_shared<base::Context>(ctx);
  // The callback reads through the stop pointer at each call, so changing the context it points to
  // redirects later reads without rebuilding the reader.
  auto br = std::make_unique<bufReader>([nc, stop](std::span<char> b) { return nc->read(b, stop.get()); }, kAnswerBuf);
  auto gateway = [&](base::Error e) { return fail(unreachable(base::errorf("gateway: {}", e))); };
  auto line = br->readLine(kMaxAnswerLine);
  // An end of stream here means a cut-off answer, so it is reported as unexpected and not as a
  // normal end.
  if (!line) return gateway(line.error() == base::errEOF ? errUnexpectedEOF : line.error());
  std::string statusLine(base::trimSpace(*line));
  auto words = base::fields(statusLine);
  int status = 0;
  // Exactly three digits are required, which keeps the stoi below from throwing. "HTTP/1.1 101
  // Switching Protocols" gives 101.
  if (words.size() < 2 || !base::hasPrefix(words[0], "HTTP/") || words[1].size() != 3 ||
      !std::isdigit(static_cast<unsigned char>(words[1][0])) ||
      !std::isdigit(static_cast<unsigned char>(words[1][1])) || !std::isdigit(static_cast<unsigned char>(words[1][2])))
    return gateway(base::errorf("malformed HTTP response {}", base::quote(statusLine)));
  status = std::stoi(words[1]);
  std::string boxName, contentLength;
  bool haveBox = false;
  // Reads headers up to the blank line. The first vxm-box wins, while a repeated content-length
  // keeps the last value.
  for (;;) {
    auto h = br->readLine(kMaxAnswerLine);
    if (!h) return gateway(h.error() == base::errEOF ? errUnexpectedEOF : h.error());
    std::string_view hv = base::trimSpace(*h);
    if (hv.empty()) break;
    size_t colon = hv.find(':');
    if (colon == std::string_view::npos)
      return gateway(base::errorf("malformed MIME header line: {}", std::string(hv)));
    std::string name = base::lower(base::trimSpace(hv.substr(0, colon)));
    std::string value(base::trimSpace(hv.substr(colon + 1)));
    if (name == "vxm-box" && !haveBox) {
      boxName = value;
      haveBox = true;
    } else if (name == "content-length") {
      contentLength = value;
    }
  }
  res.status = status;
  if (status == 101) {
    // The hook goes before the stream is handed out, because upgradeWatched cancels this context
    // afterwards and would close the live connection.
    ctx.removeOnDone(hook);
    // The context may have ended just before the hook was removed, in which case the connection is
    // already closed.
    if (ctx.done()) {
      nc->close();
      res.err = ctx.err();
      return res;
    }
    nc->setDeadline(std::nullopt);
    // The stream owns the connection from here; the reader may already hold the box's bytes.
    class sharedConn final : public netConn {
     public:
      // The stream wants sole ownership of a netConn while the reader's callback holds the same
      // connection, so this thin adapter forwards to the shared one.
      explicit sharedConn(std::shared_ptr<netConn> c) : c_(std::move(c)) {}
      base::Result<size_t> read(std::span<char> b, const base::Context* st) override { return c_->read(b, st); }
      base::Error write(std::string_view d) override { return c_->write(d); }
      void close() override { c_->close(); }
      void setDeadline(std::optional<base::Clock::time_point> t) override { c_->setDeadline(t); }

     private:
      std::shared_ptr<netConn> c_;
    };
    // The attempt's context ends as soon as connect has its stream: from here the reads are
    // bound to nothing until a caller binds them (bind).
    *stop = base::Context::background();
    res.s = std::make_shared<stream>(std::make_unique<sharedConn>(nc), std::move(br), boxName);
    res.s->readCtx = stop;
    return res;
  }
  // Any other answer: its body (at most 4 KiB) is the service's error object.
  std::string body;
  // Without a length the body runs to the end of the connection.
  size_t want = kAnswerBuf;
  // A length that does not parse leaves the limit at 4096. A length of 120 reads at most 120
  // bytes, and 10000 is cut to 4096.
  if (!contentLength.empty()) {
    try {
      want = std::min<size_t>(kAnswerBuf, std::stoull(contentLength));
    } catch (const std::exception&) {
    }
  }
  // Asks only for what is still wanted, so tmp cannot overflow. An error or an early end keeps
  // what has arrived.
  while (body.size() < want) {
    char tmp[kAnswerBuf];
    auto r = br->read(std::span<char>(tmp, want - body.size()));
    if (!r || *r == 0) break;
    body.append(tmp, *r);
  }
  ctx.removeOnDone(hook);
  nc->close();
  auto ae = std::make_shared<apiError>();
  ae->Status = status;
  // A body that is not a JSON object leaves the fields empty, and the error still carries the
  // status.
  if (auto j = base::jsonParse(body); j && j->is_object()) {
    auto str = [&](const char* k) {
      auto it = j->find(k);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    ae->Code = str("error");
    ae->Message = str("message");
    ae->Ended = str("ended");
    if (auto it = j->find("interval"); it != j->end() && it->is_number_integer()) ae->Interval = it->get<int>();
  }
  res.ae = base::Error(ae);
  return res;
}

// ---- one watched attempt ----

upgradeRes upgradeWatched(client& c, const base::Context& ctx, const std::string& token, const std::string& proto,
                          std::optional<svcState>& seen) {
  auto [actx, cancel] = base::withCancel(ctx);
  // Room for one result, so the thread can leave its answer without anyone waiting for it.
  auto results = std::make_shared<base::Chan<upgradeRes>>(1);
  // The thread uses c by reference; the jthread joins when this function returns, so c outlives
  // it.
  std::jthread task([&c, actx = actx, token, proto, results] { results->trySend(upgrade(c, actx, token, proto)); });
  std::string lastLine;
  auto wait = std::chrono::duration_cast<base::Clock::duration>(3s);
  upgradeRes out;
  // The loop does not test ctx itself. When ctx ends, the attempt's own context ends with it, and
  // the attempt's result leads out.
  for (;;) {
    if (auto r = results->recvFor(wait)) {
      out = std::move(*r);
      break;
    }
    std::optional<svcState> st = service(c, ctx);
    // With no known trouble the attempt just goes on, and the state is asked for less often, after
    // 10 seconds instead of the first 3.
    if (!st || st->State.empty() || st->State == "ok") {
      wait = 10s;
      continue;
    }
    // Tells connect that there was an outage, even if this attempt succeeds in the end.
    seen = *st;
    if (st->State == "down" && c.failFast) {
      cancel();
      task.join();
      // The attempt may have succeeded between the state check and the cancel. Joining first makes
      // its result final, and an open stream is then used instead of being thrown away.
      auto r = results->tryRecv();
      if (r && r->s) {
        out = std::move(*r);
      } else {
        out = upgradeRes{};
        out.err = errServiceDown(*st);
      }
      break;
    }
    std::string l = st->line();
    // The same state line is printed once, not at each check.
    if (l != lastLine) {
      (void)c.stderr_->write(fmt::format("vxm: {} Waiting; what you sent is kept.\n", l));
      lastLine = l;
    }
    // Zero or less means 5 seconds, and other values are held between 2 and 30: 1 becomes 2 and 45
    // becomes 30.
    int64_t s = st->RetryIn <= 0 ? 5 : std::clamp<int64_t>(st->RetryIn, 2, 30);
    wait = std::chrono::seconds(s);
  }
  // Ends the attempt's context. A stream already handed out is unaffected, because its hook is
  // gone and its reads are bound to the background context.
  cancel();
  return out;
}

// ---- opening a stream ----

base::Clock::duration updateWait() {
  std::string v = plat::getEnv("VXM_UPDATE_WAIT_S");
  // Accepts one to nine digits, which cannot overflow; anything else gives 900 seconds. With "0",
  // connect stops at the first trouble without waiting.
  if (!v.empty() && v.size() < 10 && std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return std::chrono::seconds(std::stoll(v));
  return 900s;
}

base::Clock::duration jitter(base::Clock::duration d) {
  // The result lies between half of d and d, so 2s gives 1s to 2s. Tiny, zero and negative values
  // return unchanged, which keeps the distribution's range valid.
  if (d <= 1ns) return d;
  // The generator is shared by callers on different threads, so drawing from it needs the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  auto half = d / 2;
  std::lock_guard lk(mu);
  std::uniform_int_distribution<int64_t> dist(0, half.count());
  return half + base::Clock::duration(dist(rng));
}

base::Result<streamPtr> connect(client& c, const base::Context& ctx, const std::string& proto) {
  std::string refused, lastMsg;
  std::optional<base::Clock::time_point> giveUp;
  bool trouble = false;
  bool first = true;
  for (;;) {
    // refused is empty until the service rejects a token with 401, and then carries that token
    // back to accessToken.
    auto tok = accessToken(c, ctx, refused);
    if (!tok) return std::unexpected(tok.error());
    std::optional<svcState> seen;
    upgradeRes r = upgradeWatched(c, ctx, *tok, proto, seen);
    if (seen) trouble = true;
    bool wasFirst = first;
    first = false;
    if (r.s) {
      if (trouble) (void)c.stderr_->write("vxm: Vexmoor is back.\n");
      return r.s;
    }
    if (r.err && isServiceDown(r.err)) return std::unexpected(r.err);
    // Only the first attempt may trade a 401 for another token. A later 401 finds no trouble text
    // below and ends the loop, so a bad login cannot spin.
    if (wasFirst && r.status == 401 && !r.err) {
      refused = *tok;
      continue;
    }
    std::string troubleText;
    if (r.err) {
      std::string t = r.err.text();
      // A cancelled context closes the connection, which can look like a gateway failure, so it
      // must not count as trouble worth waiting for.
      if (!ctx.done() && (base::hasPrefix(t, "could not reach") || base::hasPrefix(t, "gateway:")))
        troubleText = "Vexmoor is not answering just now";
    } else if (r.status == 502 || r.status == 503 || r.status == 504) {
      const apiError* ae = base::as<apiError>(r.ae);
      // A gateway status with a specific code and no message is a final answer. With a message,
      // without a code, or with "backend", it is waited out.
      bool quietCode = ae && !ae->Code.empty() && ae->Code != "backend" && ae->Message.empty();
      if (!quietCode) troubleText = r.ae.text();
    }
    auto end = [&]() -> base::Result<streamPtr> { return std::unexpected(r.err ? r.err : r.ae); };
    if (troubleText.empty()) return end();
    // Set at the first trouble and not moved afterwards, so the limit covers the whole wait and
    // not one attempt.
    if (!giveUp) giveUp = base::Clock::now() + updateWait();
    if (base::Clock::now() >= *giveUp) return end();
    std::optional<svcState> st = service(c, ctx);
    if (!st || st->State.empty() || st->State == "ok") {
      if (troubleText != lastMsg) {
        // The text continues after a semicolon, so "Try later." is shown as "Try later; waiting".
        std::string shown = troubleText;
        while (!shown.empty() && (shown.back() == '.' || shown.back() == ' ')) shown.pop_back();
        (void)c.stderr_->write(fmt::format("vxm: {}; waiting, and what you sent is kept\n", shown));
        lastMsg = troubleText;
      }
      // A sleep that ends with an error, such as on a cancelled context, ends connect with it.
      if (base::Error e = c.sleep(ctx, 3s)) return std::unexpected(e);
      continue;
    }
    if (st->State == "down" && c.failFast) return std::unexpected(errServiceDown(*st));
    trouble = true;
    int64_t s = st->RetryIn <= 0 ? 5 : std::clamp<int64_t>(st->RetryIn, 2, 30);
    if (base::Error e = svcWait(c, ctx, *st, std::chrono::seconds(s))) return std::unexpected(e);
    // After an outage notice the plain waiting line may be shown again, even with the same text.
    lastMsg.clear();
  }
}

// ---- terminal probes ----

base::Writer* chatConn::stepLines() const { return console.errorTTY ? c.stderr_.get() : nullptr; }

chatConsole consoleOf(client& c) {
  chatConsole k;
  // Both checks are needed: descriptor 0 may be a terminal while c reads from something else, and
  // c may use descriptor 0 when it is a pipe.
  k.inputTTY = c.stdin_ && c.stdin_->fd() == 0 && isTerminal(0);
  k.outputTTY = c.stdout_ && c.stdout_->fd() == 1 && isTerminal(1);
  k.errorTTY = c.stderr_ && c.stderr_->fd() == 2 && isTerminal(2);
  k.cards = k.inputTTY;
  // The console layer's size query arrives with the line UI; pipe-TTY mode already knows it.
  k.cols = [] { return pipeTTYOn() ? pipeTTYSize().second : 80; };
  return k;
}

}  // namespace vxm
