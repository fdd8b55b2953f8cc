// Reaching another device: the relay upgrade (with its capture tap), the dial and its key
// check, opening and calling a service, the peer's log head, and naming a device.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/files.h"
#include "base/hedged.h"
#include "base/json.h"
#include "base/text.h"
#include "box/bufread.h"
#include "box/netconn.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "core/version.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "remote/remote.h"
#include "remote/shared.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// Caps one status or header line, as well as the whole body read from a refusal. Sizing the body
// buffer with the same constant is what keeps each read inside it.
constexpr size_t kAnswerBuf = 4096;

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// The parts of a server URL. hostPort keeps the URL's own form, brackets included, and goes into
// the Host header. host has no brackets and, with port, is what gets dialed. A default port is
// filled into port only, never into hostPort.
struct address {
  std::string scheme, hostPort, host, port;
};

base::Result<address> splitAddress(const std::string& addr) {
  address a;
  size_t sep = addr.find("://");
  if (sep == std::string::npos) return std::unexpected(base::newError("server URL must be http or https"));
  a.scheme = base::lower(addr.substr(0, sep));
  std::string rest = addr.substr(sep + 3);
  a.hostPort = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = a.hostPort.rfind('@'); at != std::string::npos) a.hostPort = a.hostPort.substr(at + 1);
  const std::string& hp = a.hostPort;
  // A bracketed IPv6 host has colons of its own, so the port is looked for only after the closing
  // bracket. The search for the last colon below would cut "[::1]" in the wrong place.
  if (!hp.empty() && hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return std::unexpected(base::newError("server URL has a broken host"));
    a.host = hp.substr(1, close - 1);
    if (close + 1 < hp.size() && hp[close + 1] == ':') a.port = hp.substr(close + 2);
  } else if (size_t colon = hp.rfind(':'); colon != std::string::npos) {
    a.host = hp.substr(0, colon);
    a.port = hp.substr(colon + 1);
  } else {
    a.host = hp;
  }
  if (a.scheme == "http") {
    if (a.port.empty()) a.port = "80";
  } else if (a.scheme == "https") {
    if (a.port.empty()) a.port = "443";
  } else {
    return std::unexpected(base::newError("server URL must be http or https"));
  }
  return a;
}

// The capture of one relay stream: what came from the relay from the first byte, what went
// to it only once the upgrade was answered (so the bearer token is never written down).
class tapConn final : public netConn {
 public:
  tapConn(std::unique_ptr<netConn> inner, plat::Fd from, plat::Fd to)
      : inner_(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}
  ~tapConn() override { inner_->close(); }
  base::Result<size_t> read(std::span<char> buf, const base::Context* stop) override {
    // The read happens outside the lock, so a read waiting for data does not hold up a writer that
    // wants to record its bytes. A failed capture write is ignored, and the connection's own
    // result is returned either way.
    auto r = inner_->read(buf, stop);
    if (r && *r > 0) {
      std::lock_guard lk(mu_);
      (void)plat::writeAll(from_.get(), std::string_view(buf.data(), *r));
    }
    return r;
  }
  base::Error write(std::string_view data) override {
    base::Error e = inner_->write(data);
    // Only data that the inner connection accepted is recorded, and only once capture is set. The
    // upgrade request passes through here while it is still false.
    if (!e && capture.load()) {
      std::lock_guard lk(mu_);
      (void)plat::writeAll(to_.get(), data);
    }
    return e;
  }
  void close() override { inner_->close(); }
  void setDeadline(std::optional<base::Clock::time_point> t) override { inner_->setDeadline(t); }
  // Starts false and is set through tapSwitch::on after a 101 answer. It is atomic because write
  // reads it without taking mu_.
  std::atomic<bool> capture{false};

 private:
  std::unique_ptr<netConn> inner_;
  std::mutex mu_;
  plat::Fd from_, to_;
};

// One counter for the whole process. It keeps file names apart when two streams are tapped within
// the same millisecond.
std::atomic<int64_t>& tapCounter() {
  static std::atomic<int64_t> n{0};
  return n;
}

}  // namespace

// Nothing is escaped here, so path must arrive ready for a request line; dial passes its query
// values through queryEscape for this reason. The blank line at the end closes the headers.
std::string relayRequest(std::string_view hostPort, std::string_view path, std::string_view token) {
  return fmt::format(
      "GET /vxm/v1/remote/{} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: Upgrade\r\n"
      "Upgrade: vxm-remote/1\r\nUser-Agent: vxm/{} (linux/{})\r\n\r\n",
      path, hostPort, token, buildID, kArch);
}

// Takes ownership of conn and hands back either conn itself or a tapConn around it. With RCTAP_DIR
// unset, or when either file cannot be opened, the connection goes on untapped and sw->on stays
// empty, so callers must test it before calling.
std::unique_ptr<netConn> rcTap(std::unique_ptr<netConn> conn, const std::string& name, tapSwitch* sw) {
  std::string dir = plat::getEnv("RCTAP_DIR");
  if (dir.empty()) return conn;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string stem = fmt::format("{}/{}-{}-{}", dir, ms, ++tapCounter(), name);
  int flags = plat::oflags::write | plat::oflags::create | plat::oflags::append;
  auto from = plat::openFd(stem + ".from-relay", flags, 0600);
  auto to = plat::openFd(stem + ".to-relay", flags, 0600);
  if (!from || !to) return conn;
  auto t = std::make_unique<tapConn>(std::move(conn), std::move(*from), std::move(*to));
  // The switch holds a plain pointer to the tap, so it may be called only while the returned
  // connection is alive.
  if (sw) sw->on = [p = t.get()] { p->capture.store(true); };
  return t;
}

// Makes one attempt with one token. A 101 answer fills res.s; other outcomes fill res.err.
// res.status is set only after all headers were read, so a failure before that is not mistaken for
// an HTTP answer. The dial has its own 15 second limit, and limit counts from the moment the
// connection stands.
rcUpgrade rcLocal::upgradeWith(const base::Context& ctx, const std::string& path, base::Clock::duration limit,
                               const std::string& token) {
  rcUpgrade res;
  auto a = splitAddress(c.server);
  if (!a) {
    res.err = a.error();
    return res;
  }
  auto dialed = dialConn(ctx, a->host, a->port, a->scheme == "https", a->host, 15s);
  if (!dialed) {
    res.err = base::errorf("could not reach the service at {}: {}", c.server, dialed.error());
    return res;
  }
  tapSwitch sw;
  std::string tapName = path.substr(0, path.find_first_of("?/"));
  // Ownership is shared because the cancel hook, the buffered reader and the finished stream each
  // keep the connection alive on their own.
  std::shared_ptr<netConn> nc(rcTap(std::move(*dialed), tapName, &sw));
  auto until = base::Clock::now() + limit;
  if (auto d = ctx.deadline(); d && *d < until) until = *d;
  nc->setDeadline(until);
  // Reads below are given no stop context, so closing the connection is how a cancelled ctx ends a
  // read that is waiting.
  uint64_t hook = ctx.onDone([nc] { nc->close(); });
  // The hook comes off before the close. A cancelled ctx shows up here as a read or write error on
  // the closed connection, so ctx's own error is reported in its place.
  auto fail = [&](base::Error e) {
    ctx.removeOnDone(hook);
    nc->close();
    res.err = ctx.done() ? ctx.err() : std::move(e);
    return res;
  };
  if (base::Error e = nc->write(relayRequest(a->hostPort, path, token))) return fail(e);
  auto br = std::make_unique<bufReader>([nc](std::span<char> b) { return nc->read(b, nullptr); }, kAnswerBuf);
  auto broken = [&](base::Error e) {
    return fail(base::errorf("relay: {}", e == base::errEOF ? errUnexpectedEOF : e));
  };
  auto line = br->readLine(kAnswerBuf);
  if (!line) return broken(line.error());
  auto words = base::fields(base::trimSpace(*line));
  // "HTTP/1.1 101 Switching Protocols" passes with words[1] = "101". Requiring exactly three
  // digits also means std::stoi below cannot throw.
  if (words.size() < 2 || !base::hasPrefix(words[0], "HTTP/") || words[1].size() != 3 || !base::allDigits(words[1]))
    return broken(base::errorf("malformed HTTP response {}", base::quote(base::trimSpace(*line))));
  int status = std::stoi(words[1]);
  // Used as it stands when the header is absent or unusable. Otherwise the smaller value wins: a
  // Content-Length of 120 gives 120, and 70000 gives 4096.
  size_t contentLength = kAnswerBuf;
  for (;;) {
    auto h = br->readLine(kAnswerBuf);
    if (!h) return broken(h.error());
    std::string_view hv = base::trimSpace(*h);
    if (hv.empty()) break;
    size_t colon = hv.find(':');
    if (colon == std::string_view::npos) return broken(base::errorf("malformed MIME header line: {}", hv));
    if (base::lower(base::trimSpace(hv.substr(0, colon))) == "content-length") {
      std::string v(base::trimSpace(hv.substr(colon + 1)));
      // Fewer than ten digits always fit std::stoul, so an overlong number is ignored instead of
      // throwing.
      if (base::allDigits(v) && !v.empty() && v.size() < 10)
        contentLength = std::min<size_t>(kAnswerBuf, std::stoul(v));
    }
  }
  res.status = status;
  if (status == 101) {
    // Once the hook is gone, cancelling ctx no longer touches the stream. The check right after
    // catches a cancel that came earlier, when the hook may already have closed the connection.
    ctx.removeOnDone(hook);
    if (ctx.done()) {
      nc->close();
      res.err = ctx.err();
      return res;
    }
    // The deadline belonged to the upgrade alone; left in place, it would cut off the stream
    // later.
    nc->setDeadline(std::nullopt);
    if (sw.on) sw.on();
    // The reader goes along with the connection because it may already hold stream bytes that
    // arrived together with the headers.
    res.s = std::make_shared<rcStream>(nc, std::move(br));
    return res;
  }
  std::string body;
  // An error or end of input just stops the loop. What has arrived so far is still tried as JSON,
  // and the status is reported in any case.
  while (body.size() < contentLength) {
    char tmp[kAnswerBuf];
    auto r = br->read(std::span<char>(tmp, contentLength - body.size()));
    if (!r || *r == 0) break;
    body.append(tmp, *r);
  }
  ctx.removeOnDone(hook);
  nc->close();
  auto ae = std::make_shared<apiError>();
  ae->Status = status;
  if (auto j = base::jsonParse(body); j && j->is_object()) {
    // The value is fetched as plain JSON first to test its type, since asking nlohmann::json for a
    // string throws when the member holds another type. A body that is not a JSON object leaves
    // Code empty, which upgrade relies on for a 404.
    ae->Code = j->value("error", nlohmann::json("")).is_string() ? j->value("error", std::string()) : "";
    ae->Message = j->value("message", nlohmann::json("")).is_string() ? j->value("message", std::string()) : "";
  }
  res.err = base::Error(ae);
  return res;
}

// Gets a token and tries the upgrade, with one retry after a 401. The refused token is passed to
// accessToken for the second try, and a second 401 goes back to the caller as an error. Each try
// gets the full limit.
base::Result<rcStreamPtr> rcLocal::upgrade(const base::Context& ctx, const std::string& path,
                                           base::Clock::duration limit) {
  auto token = accessToken(c, ctx, "");
  if (!token) return std::unexpected(token.error());
  rcUpgrade r = upgradeWith(ctx, path, limit, *token);
  if (r.status == 401) {
    auto again = accessToken(c, ctx, *token);
    if (!again) return std::unexpected(again.error());
    r = upgradeWith(ctx, path, limit, *again);
  }
  if (r.s) return r.s;
  // A 404 without an error code is taken to mean that remote access is not enabled. One with a
  // code, such as "not_found", keeps its own error, which dial looks at.
  if (auto* a = base::as<apiError>(r.err); a && a->Status == 404 && a->Code.empty())
    return std::unexpected(base::wrapError(errRemoteNotEnabled.text(), {errRemoteNotEnabled, r.err}));
  return std::unexpected(r.err);
}

// ---- dialling

base::Result<std::unique_ptr<noiseConn>> rcLocal::dial(const base::Context& ctx, const groupDevice& d) {
  // Must come first: the path and the handshake below both dereference keys.
  if (auto err = loadKeys()) return std::unexpected(base::errorf("this device's keys: {}", err));
  std::string path = "dial?to=" + base::queryEscape(d.ID) + "&from=" + base::queryEscape(keys->id());
  if (!d.Grant.empty()) path += "&grant=" + base::queryEscape(d.Grant);
  auto raw = upgrade(ctx, path, 30s);
  if (!raw) {
    // The service no longer routes this share: it ended, so it is forgotten here and the next
    // call by the same name reaches a live one.
    if (auto* a = base::as<apiError>(raw.error()); a && !d.Grant.empty() && a->Status == 404 && a->Code == "not_found")
      (void)changeShared(*this, [&](std::vector<rcShared>& list) {
        // Only entries with this same grant are dropped; other shares in the list stay.
        std::erase_if(list, [&](const rcShared& s) { return s.Grant == d.Grant; });
      });
    return std::unexpected(raw.error());
  }
  // The handshake gets 15 seconds of its own after the upgrade, or less if ctx ends sooner.
  auto until = base::Clock::now() + 15s;
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  (*raw)->setDeadline(until);
  // This device's log length and head go into the handshake, and the peer's come back in hs for
  // notePeerHead to compare.
  group held = grp();
  // A caller that gives up (a hedged try that lost) must not wait out the handshake's limit.
  uint64_t hook = ctx.onDone([s = *raw] { s->close(); });
  auto hs = noiseHandshake(*raw, true, keys->noiseKey(), "", static_cast<int64_t>(held.Records.size()), held.Head);
  ctx.removeOnDone(hook);
  // The handshake can succeed just as ctx is cancelled, when the hook may have closed the stream
  // already. Such a connection is not handed out.
  if (hs && ctx.done()) {
    (void)hs->conn->Close();
    return std::unexpected(ctx.err());
  }
  if (!hs) {
    (*raw)->close();
    return std::unexpected(ctx.done() ? ctx.err() : hs.error());
  }
  // The handshake yields the key of whoever answered, and this comparison ties it to the device
  // that was asked for. Without it, any peer able to finish the handshake would be accepted as d.
  if (!base::constantTimeEqual(hs->conn->peer, d.Noise)) {
    (void)hs->conn->Close();
    return std::unexpected(base::errorf("the device that answered is not {}; refusing it", d.Name));
  }
  (*raw)->setDeadline(std::nullopt);
  // A device reached through a grant is left out of the log comparison.
  if (d.Grant.empty()) notePeerHead(ctx, d, hs->len, hs->head);
  return std::move(hs->conn);
}

// Dials, sends the request as one JSON line and reads one reply line. On success the connection
// comes back with no deadline and no cancel hook, so the caller must set its own limits. reply may
// be null; it is filled once a reply was parsed, even a refusal, so answered tells a refusal by
// the device from a failure to reach it.
base::Result<std::unique_ptr<noiseConn>> rcLocal::openService(const base::Context& ctx, const groupDevice& d,
                                                              rcRequest req, rcReply* reply) {
  // The variable overrides whatever origin the caller had put in the request.
  if (!plat::getEnv("VXM_AGENT_CONTEXT").empty()) req.origin = "agent";
  auto conn = dial(ctx, d);
  if (!conn) return std::unexpected(conn.error());
  // The request and its reply keep to the caller's limit; the service's own data after it does
  // not, so a stream outlives the limit of its opening.
  rcStreamPtr raw = (*conn)->raw;
  raw->setDeadline(ctx.deadline());
  uint64_t hook = ctx.onDone([raw] { raw->close(); });
  auto stopped = [&](base::Error e) {
    ctx.removeOnDone(hook);
    (void)(*conn)->Close();
    return std::unexpected(ctx.done() ? ctx.err() : std::move(e));
  };
  if (auto err = writeJSONLine(**conn, req.json())) return stopped(err);
  nlohmann::json line;
  base::Error err = readJSONLine(**conn, line, kReplyLineMax);
  // Hook and deadline come off before the outcome is judged, and ctx is then checked once more,
  // since the hook may have closed the stream after the line was read.
  ctx.removeOnDone(hook);
  raw->setDeadline(std::nullopt);
  if (!err && ctx.done()) err = ctx.err();
  base::Result<rcReply> r = std::unexpected(err);
  if (!err) r = rcReply::parse(line);
  if (!r) {
    (void)(*conn)->Close();
    if (ctx.done()) return std::unexpected(ctx.err());
    return std::unexpected(base::errorf("{} closed the connection: {}", d.Name, r.error()));
  }
  // The error text comes from the peer, so it goes through rcClean before it is stored in reply or
  // turned into an error here.
  r->error = rcClean(r->error);
  r->answered = true;
  if (reply) *reply = *r;
  if (!r->ok) {
    (void)(*conn)->Close();
    return std::unexpected(base::newError(r->error));
  }
  return conn;
}

namespace {

// One result line. It may be long: it is read through a buffer, not byte by byte.
base::Result<std::string> resultLine(noiseConn& conn) {
  // Chunks are joined up to the first newline: `{"a":` followed by `1}` and a newline gives
  // `{"a":1}`. Bytes after the newline in the same chunk are dropped, so this fits only the last
  // line wanted from a connection; both callers close it right afterwards.
  std::string line;
  char buf[32768];
  for (;;) {
    auto n = conn.read(std::span<char>(buf, sizeof buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(base::newError("remote: the stream ended before a whole line"));
    std::string_view got(buf, *n);
    size_t nl = got.find('\n');
    // Without a newline nl is npos, and substr then takes the whole chunk.
    line.append(got.substr(0, nl));
    if (line.size() > kResultLineMax) return std::unexpected(base::newError("remote: request too long"));
    if (nl != std::string_view::npos) return line;
  }
}

// Whether another try cannot do better than this failed opening: the device refused with a
// reason, or the service itself answered.
bool openingFinal(const rcReply& reply, const base::Error& err) {
  // A relay answer such as 404 counts as final and so does a device's refusal, while a timeout or
  // a broken connection leaves room for another try.
  return reply.answered || base::as<apiError>(err) != nullptr;
}

constexpr auto kHedgeStagger = 500ms;
constexpr auto kHedgeOpening = 5s;
// A try that is connected and reading its answer gets this long before another one joins it.
constexpr auto kHedgeReading = 1500ms;

}  // namespace

// A single try: opens the service, reads one result line, closes the connection and parses the
// line. out is left untouched on any error.
base::Error rcLocal::callService(const base::Context& ctx, const groupDevice& d, nlohmann::json& out,
                                 const rcRequest& req) {
  auto conn = openService(ctx, d, req, nullptr);
  if (!conn) return conn.error();
  // openService cleared the deadline, so it is set again to bound the wait for the result.
  if (auto dl = ctx.deadline()) (*conn)->raw->setDeadline(*dl);
  auto line = resultLine(**conn);
  (void)(*conn)->Close();
  if (!line) return line.error();
  auto v = base::jsonParse(*line);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

// The tries of a race use this view and may outlive the call by moments (a try that lost is
// cancelled and its opening closes its stream at once): they run in the view's task group, so
// the view's end waits for them.
base::Error rcLocal::callServiceHedged(const base::Context& ctx, const groupDevice& d, nlohmann::json& out,
                                       base::Clock::duration budget, const rcRequest& req) {
  // Steady-clock ticks of the last opening; 0 while no try has opened.
  auto opened = std::make_shared<std::atomic<int64_t>>(0);
  base::Hedge<std::string> h;
  h.deadline = base::Clock::now() + budget;
  h.stagger = kHedgeStagger;
  // Holds new tries back while an opened one may still be reading. If a try opened at 1.0 s, none
  // may join before 2.5 s; with no opening yet, this sets no limit.
  h.mayStart = [opened] {
    int64_t at = opened->load();
    return at == 0 || base::Clock::now() - base::Clock::time_point(base::Clock::duration(at)) >= kHedgeReading;
  };
  h.spawn = [this](std::function<void()> run) {
    return bg_.go([run = std::move(run)](const base::Context&) { run(); });
  };
  // d and req are captured by value because a losing try can still be running after the caller's
  // references are gone.
  h.attempt = [this, d, req, opened](const base::Context& tctx) -> base::Attempt<std::string> {
    // The five seconds cover the opening only. Reading the result afterwards is bound by tctx,
    // through the deadline and hook set below.
    auto [octx, ocancel] = base::withTimeout(tctx, kHedgeOpening);
    rcReply reply;
    auto conn = openService(octx, d, req, &reply);
    ocancel();
    if (!conn) return {{}, conn.error(), openingFinal(reply, conn.error())};
    opened->store(base::Clock::now().time_since_epoch().count());
    rcStreamPtr raw = (*conn)->raw;
    raw->setDeadline(tctx.deadline());
    uint64_t hook = tctx.onDone([raw] { raw->close(); });
    auto line = resultLine(**conn);
    tctx.removeOnDone(hook);
    (void)(*conn)->Close();
    // A read that fails while the try is still wanted is final and ends the race; a failure caused
    // by cancelling the try is not.
    if (!line) return {{}, line.error(), !tctx.done()};
    return {std::move(*line), {}, true};
  };
  auto got = base::hedged(ctx, std::move(h));
  if (got.err) return got.err;
  auto v = base::jsonParse(got.value);
  if (!v) return v.error();
  out = std::move(*v);
  return {};
}

// Races openings only and gives the winner's open connection to the caller, who reads from it and
// closes it. Nothing is read here beyond the reply line.
base::Result<std::unique_ptr<noiseConn>> rcLocal::openServiceHedged(const base::Context& ctx, const groupDevice& d,
                                                                    base::Clock::time_point deadline,
                                                                    const rcRequest& req, rcReply* reply) {
  struct opening {
    std::unique_ptr<noiseConn> conn;
    rcReply reply;
  };
  // The connection can only be moved, so the shared_ptr lets the result be copied about. It also
  // carries the reply of a failed try.
  base::Hedge<std::shared_ptr<opening>> h;
  h.deadline = deadline;
  h.stagger = kHedgeStagger;
  h.tryLimit = kHedgeOpening;
  h.spawn = [this](std::function<void()> run) {
    return bg_.go([run = std::move(run)](const base::Context&) { run(); });
  };
  h.attempt = [this, d, req](const base::Context& tctx) -> base::Attempt<std::shared_ptr<opening>> {
    auto o = std::make_shared<opening>();
    auto conn = openService(tctx, d, req, &o->reply);
    if (!conn) return {o, conn.error(), openingFinal(o->reply, conn.error())};
    o->conn = std::move(*conn);
    return {o, {}, true};
  };
  // A channel that opened after the race was decided is nobody's: it is closed.
  h.drain = [](std::shared_ptr<opening> o) {
    if (o && o->conn) (void)o->conn->Close();
  };
  auto got = base::hedged(ctx, std::move(h));
  // The reply is copied out before the error check, so the caller sees a refusal's details too.
  // The value is null when the race ended without any try's result.
  if (reply && got.value) *reply = got.value->reply;
  if (got.err) return std::unexpected(got.err);
  return std::move(got.value->conn);
}

// ---- the peer's log

void rcLocal::notePeerHead(const base::Context& ctx, const groupDevice& d, int64_t len, const std::string& head) {
  (void)ctx;
  group held = grp();
  auto mine = static_cast<int64_t>(held.Records.size());
  // With 12 records held here, a peer at 15 starts a fetch, a peer at 12 with another head is
  // noted as a fork, and a peer at 9 is ignored.
  if (len > mine) {
    // One fetch at a time: the fetch's own dial meets the same longer log.
    if (peerFetch_.exchange(true)) return;
    // The fetch runs on the task group's context, so it does not end with the caller's. The flag
    // is cleared at the end of the task, or below if the task never started; a path that left it
    // set would stop all later fetches.
    bool started = bg_.go([this, d](const base::Context& gctx) {
      auto [sub, cancel] = base::withTimeout(gctx, 20s);
      rcRequest req;
      req.svc = "logsync";
      nlohmann::json out;
      // callService returns an error, so `!` here means it succeeded.
      if (!callService(sub, d, out, req) && out.is_object() && out.contains("entries"))
        if (auto recs = recordsFrom(out["entries"])) (void)adopt(*recs, "device " + d.Name);
      cancel();
      peerFetch_.store(false);
    });
    if (!started) peerFetch_.store(false);
  } else if (len == mine && head != held.Head) {
    (void)noteFork("device " + d.Name +
                   " has a different group log at the same length; the server may have shown you different logs");
  }
}

// ---- naming a device

base::Result<groupDevice> rcLocal::findDevice(const std::string& text) {
  std::string want = text;
  // If the keys cannot be loaded, "this" stays as typed and is looked up like any other name.
  if (want == "this" && !loadKeys()) want = "id:" + keys->id();
  group g = grp();
  // The "id:" form takes a full id only, with no prefix match, and a revoked device gets the same
  // answer as an unknown one.
  if (base::hasPrefix(want, "id:")) {
    auto it = g.Devices.find(want.substr(3));
    if (it == g.Devices.end() || it->second.Revoked)
      return std::unexpected(base::newError("no such device in your group"));
    return it->second;
  }
  std::string low = base::lower(want);
  std::vector<groupDevice> named, prefixed;
  for (const auto& [id, d] : g.Devices) {
    if (d.Revoked) continue;
    // A full id wins at once, even over names already collected.
    if (id == want) return d;
    // Names match without regard to case, by full name or by slug; id prefixes below are compared
    // exactly as typed.
    if (base::lower(d.Name) == low || deviceSlug(d.Name) == low) {
      named.push_back(d);
    } else if (base::hasPrefix(base::lower(d.Name), low) || base::hasPrefix(id, want)) {
      prefixed.push_back(d);
    }
  }
  // Full names go before prefixes: with devices "lap" and "laptop", "lap" finds the first and is
  // not ambiguous. Several devices sharing a name are settled by pickSameName, while several
  // prefix matches are an error.
  if (!named.empty()) return pickSameName(named);
  if (prefixed.size() == 1) return prefixed[0];
  if (prefixed.size() > 1) return std::unexpected(base::errorf("{} could be more than one device", base::quote(want)));
  return std::unexpected(base::errorf("no device called {} in your group", base::quote(want)));
}

// Needs at least one device, as the final line dereferences the maximum. Devices that are online
// come first, and among those the one added last wins.
groupDevice rcLocal::pickSameName(const std::vector<groupDevice>& devices) {
  if (devices.size() == 1) return devices[0];
  std::vector<groupDevice> pool = devices;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 10s);
  // This can wait on the network for up to 10 seconds. If it fails, or none of the devices is
  // online, the choice is made among all of them.
  if (auto online = pull(ctx)) {
    std::vector<groupDevice> live;
    for (const auto& d : devices)
      if (std::find(online->begin(), online->end(), d.ID) != online->end()) live.push_back(d);
    if (!live.empty()) pool = std::move(live);
  }
  cancel();
  return *std::max_element(pool.begin(), pool.end(), [](const groupDevice& a, const groupDevice& b) {
    if (a.AddedAt != b.AddedAt) return a.AddedAt < b.AddedAt;
    // The reversed comparison makes the smaller id win a tie: of "a1" and "b2" added at the same
    // time, "a1" is chosen, whatever the order of the list.
    return a.ID > b.ID;
  });
}

}  // namespace vxm
