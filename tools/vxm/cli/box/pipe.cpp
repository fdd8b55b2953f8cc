// `vxm pipe`, `vxm relay` and `vxm ready`: raw box streams for scripts and local sockets, and
// the wait for a box that is still starting.

#include <fmt/format.h>

#include "base/chan.h"
#include "base/ctxio.h"
#include "base/tasks.h"
#include "base/text.h"
#include "box/box.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

// How a copy ended, so the waiting task can tell a clean end from a broken link.
enum class copyEnd { input, output, broken };

// Copies the stream to `w`; a read error other than the end of the stream is a broken link.
copyEnd copyOut(stream& s, base::Writer& w) {
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return copyEnd::broken;
    if (*n == 0) return copyEnd::output;
    if (w.write(std::string_view(buf.data(), *n))) return copyEnd::output;
  }
}

copyEnd copyIn(const base::Context& ctx, base::Reader& r, stream& s) {
  std::vector<char> buf(32 << 10);
  for (;;) {
    auto n = base::readWith(ctx, r, buf);
    if (!n || *n == 0) return copyEnd::input;
    if (s.Write(std::string_view(buf.data(), *n))) return copyEnd::broken;
  }
}

base::Error brokenLink() { return coded(8, base::newError("the connection to your box broke"), true); }

// A local socket connection as a reader and writer.
class fdStream final : public base::Reader, public base::Writer {
 public:
  explicit fdStream(int fd) : fd_(fd) {}
  base::Result<size_t> read(std::span<char> b) override {
    plat::IoResult r = plat::recvSome(fd_, b.data(), b.size());
    if (r.err) return std::unexpected(base::newError(r.err.text()));
    return static_cast<size_t>(r.n);
  }
  base::Error write(std::string_view d) override {
    while (!d.empty()) {
      plat::IoResult r = plat::sendSome(fd_, d.data(), d.size());
      if (r.err) return base::newError(r.err.text());
      d.remove_prefix(static_cast<size_t>(r.n));
    }
    return {};
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Error pipe(client& c, const base::Context& ctx, const std::string& proto) {
  auto sp = connect(c, ctx, proto);
  if (!sp) return sp.error();
  streamPtr s = *sp;
  auto ends = std::make_shared<base::Chan<copyEnd>>(2);
  // Both copies end before this returns: the input copy's reads of standard input end with
  // the group's Context, the output copy's reads when the stream closes.
  base::TaskGroup copies(ctx);
  copies.go([in = c.stdin_, s, ends](const base::Context& cctx) { ends->trySend(copyIn(cctx, *in, *s)); });
  copies.go([out = c.stdout_, s, ends](const base::Context&) { ends->trySend(copyOut(*s, *out)); });
  auto finish = [&](base::Error e) {
    s->Close();
    copies.stop();
    return e;
  };

  auto first = ends->recv(ctx);
  if (!first) return finish({});
  if (*first == copyEnd::broken) return finish(brokenLink());
  if (*first == copyEnd::output) return finish({});
  // The input ended: keep the output flowing until the box has been quiet for 2 s.
  for (;;) {
    int64_t before = s->recv.load();
    auto [wctx, cancel] = base::withTimeout(ctx, 2s);
    auto e = ends->recv(wctx);
    cancel();
    if (e) return finish(*e == copyEnd::broken ? brokenLink() : base::Error{});
    if (ctx.done() || s->recv.load() == before) return finish({});
  }
}

base::Error relay(client& c, const base::Context& ctx, const std::string& path, const std::string& proto) {
  // A socket left by an earlier relay is replaced; a live one, or any other kind of file, is
  // the person's and stays.
  switch (plat::pathKind(path)) {
    case plat::PathKind::missing: break;
    case plat::PathKind::socket: {
      plat::Fd probe = plat::unixConnect(path).value_or(plat::Fd());
      if (probe.valid()) return base::errorf("{} is in use by another program; not replacing it", path);
      (void)plat::removeFile(path);
      break;
    }
    case plat::PathKind::other: return base::errorf("{} exists and is not a socket; not replacing it", path);
    case plat::PathKind::error: break;
  }
  auto listening = plat::unixListen(path);
  if (!listening) return base::errorf("listen unix {}: {}", path, listening.error().text());
  plat::Fd ln = std::move(*listening);
  if (plat::SysError e = plat::chmodPath(path, 0600)) {
    (void)plat::removeFile(path);
    return base::errorf("chmod {}: {}", path, e.text());
  }
  (void)c.stderr_->write(fmt::format("vxm: relaying {} to your box (ctrl-c stops)\n", path));
  long me = plat::ownUid();
  base::Error result;
  // Handlers use the client, which ends with this command: the relay stops and joins them
  // (their Context ends, their sockets are shut) before it returns.
  base::TaskGroup handlers(ctx);
  for (;;) {
    int fds[2] = {ln.get(), ctx.fd()};
    int ready = plat::pollReadable(fds, -1);
    if (ready != 0) break;
    auto accepted = plat::unixAccept(ln.get());
    if (!accepted) {
      result = base::errorf("accept unix {}: {}", path, accepted.error().text());
      break;
    }
    plat::Fd conn = std::move(*accepted);
    // The socket's mode keeps others out; the peer check also covers the moment between
    // creating the socket and setting its mode.
    if (plat::peerUid(conn.get()) != me) continue;
    handlers.go([&c, proto, fd = std::make_shared<plat::Fd>(std::move(conn))](const base::Context& hctx) {
      auto local = std::make_shared<fdStream>(fd->get());
      auto sp = connect(c, hctx, proto);
      if (!sp) {
        (void)c.stderr_->write(fmt::format("vxm: {}\n", sp.error().text()));
        return;
      }
      streamPtr s = *sp;
      auto done = std::make_shared<base::Chan<int>>(2);
      base::TaskGroup copies(hctx);
      copies.go([s, local, done](const base::Context&) {
        copyOut(*s, *local);
        done->trySend(1);
      });
      copies.go([s, local, done](const base::Context& cctx) {
        copyIn(cctx, *local, *s);
        done->trySend(1);
      });
      (void)done->recv(hctx);
      // Either end stopping ends both copies: the stream's reads end when it closes, the
      // socket's when it is shut.
      s->Close();
      plat::shutdownBoth(fd->get());
      copies.stop();
    });
  }
  (void)plat::removeFile(path);
  handlers.stop();
  if (ctx.done()) return {};
  return result;
}

std::tuple<std::string, bool, base::Error> readyOnce(client& c, const base::Context& ctx) {
  auto d = helloDial(c, ctx, "vxm-cli");
  if (!d) {
    const base::Error& e = d.error();
    if (const apiError* ae = base::as<apiError>(e); ae && ae->Status == 503) {
      std::string msg(base::trimSpace(ae->Message));
      return {msg.empty() ? "your box is starting" : msg, false, {}};
    }
    // Only a link that broke is worth another check; a box that sends what no reader takes
    // sends it again.
    if (base::as<connError>(e) && retryable(e)) return {"connecting to your box", false, {}};
    return {"", false, e};
  }
  auto& r = d->first;
  auto ans = r->request("READY", {}, nullptr, {});
  r->s()->Close();
  if (ans) return {"", true, {}};
  const base::Error& e = ans.error();
  if (base::as<connError>(e) && retryable(e)) return {"connecting to your box", false, {}};
  if (const vxmdErr* ve = base::as<vxmdErr>(e)) {
    if (ve->code == "unknown") return {"", true, {}};
    if (ve->code == "preparing") return {ve->msg, false, {}};
    return {"", false, base::errorf("your box is not ready: {}", std::string(base::trimSpace(ve->msg)))};
  }
  return {"", false, e};
}

base::Error ready(client& c, const base::Context& ctx, base::Clock::duration limit) {
  auto deadline = c.now() + limit;
  (void)c.stdout_->write("Checking your box (its first start takes about a minute)...\n");
  base::Clock::duration wait = 1s;
  std::optional<std::string> last;
  std::string progress;
  for (;;) {
    auto [text, ok, err] = readyOnce(c, ctx);
    if (err) return err;
    if (ok) {
      (void)c.stdout_->write("Your box is ready.\n");
      return {};
    }
    progress = text;
    if (!last || *last != text) {
      (void)c.stdout_->write(fmt::format("Preparing your box: {}\n", text));
      last = text;
    }
    if (!(c.now() < deadline)) break;
    if (base::Error e = c.sleep(ctx, jitter(wait))) return e;
    wait = wait <= 0s ? base::Clock::duration(1s) : std::min<base::Clock::duration>(wait * 2, 30s);
  }
  return base::errorf("your box is still preparing after {} ({}); run vxm ready to keep waiting",
                      base::durationText(limit), progress);
}

}  // namespace vxm
