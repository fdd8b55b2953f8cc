// The connector's hook socket: the agent programs its broker runs report their hook events
// and status line here, each report bound to its session by the key in the program's
// environment. Only this user's programs are heard, a few at a time, briefly each.
#include <nlohmann/json.hpp>

#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/tasks.h"
#include "connector/broker.h"
#include "moves/moves.h"
#include "plat/fd.h"
#include "plat/net.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

constexpr size_t kHookLineMax = 1 << 20;
constexpr int kHookConns = 64;
constexpr auto kHookExchange = 3s;

struct hookSock {
  std::string path;
  std::atomic<int> conns{0};
};

// The sockets' tasks outlive any one socket's record, which their tasks hold.
base::TaskGroup& hookTasks() {
  static base::TaskGroup tasks{base::Context::background()};
  return tasks;
}

std::mutex hookMu;
// One socket per connector; a connector that stopped leaves its entry for the next start.
std::map<rcDaemon*, std::shared_ptr<hookSock>>& hookSocks() {
  static std::map<rcDaemon*, std::shared_ptr<hookSock>> m;
  return m;
}

std::string textOf(const nlohmann::json& v, const char* k) {
  auto it = v.find(k);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void serveHook(rcDaemon& d, plat::Fd fd) {
  xdLink link(std::move(fd), std::chrono::duration_cast<std::chrono::milliseconds>(kHookExchange));
  auto line = link.readLine(kHookLineMax);
  if (!line) return;
  xdHookReq req = xdHookParse(*line);
  if (req.op.empty()) return;
  if (!req.key.empty()) {
    for (const auto& s : d.broker->all()) {
      if (!s->agent || !base::constantTimeEqual(s->agent->Key, req.key)) continue;
      if (req.op == "hook") s->agent->hook(req.ev, xdClock::now());
      else s->agent->status(req.model, req.line, req.cost);
      break;
    }
  }
  (void)link.writeAll("{\"ok\":true}\n");
}

void acceptLoop(rcDaemon& d, const std::shared_ptr<hookSock>& hs, plat::Fd listener, const base::Context& own) {
  (void)plat::setNonBlocking(listener.get(), true);
  for (;;) {
    auto w = plat::waitIO(listener.get(), false, own.fd(), -1, d.ctx.fd());
    if (!w || *w != plat::Wake::ready) return;
    auto fd = plat::unixAccept(listener.get());
    if (!fd) {
      if (fd.error().is(plat::errWouldBlock)) continue;
      if (d.ctx.waitFor(50ms)) return;
      continue;
    }
    // Another user's program is closed before a byte is read.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    if (hs->conns.fetch_add(1) >= kHookConns) {
      hs->conns.fetch_sub(1);
      continue;
    }
    auto conn = std::make_shared<plat::Fd>(std::move(*fd));
    bool went = hookTasks().go([&d, hs, conn](const base::Context&) {
      serveHook(d, std::move(*conn));
      hs->conns.fetch_sub(1);
    });
    if (!went) hs->conns.fetch_sub(1);
  }
}

}  // namespace

xdHookReq xdHookParse(std::string_view line) {
  xdHookReq r;
  auto v = base::jsonParse(line);
  if (!v || !v->is_object()) return r;
  std::string op = textOf(*v, "op");
  if (op != "hook" && op != "status") return r;
  r.op = op;
  r.key = textOf(*v, "key");
  r.model = textOf(*v, "model");
  r.line = textOf(*v, "line");
  if (auto it = v->find("ev"); it != v->end() && it->is_object()) r.ev = *it;
  if (auto it = v->find("cost"); it != v->end() && it->is_number()) r.cost = it->get<double>();
  return r;
}

base::Result<std::string> xdHookSock(rcDaemon& d) {
  std::lock_guard lk(hookMu);
  auto& socks = hookSocks();
  if (auto it = socks.find(&d); it != socks.end()) return it->second->path;
  auto l = xdListen("conn.sock");
  if (!l) return std::unexpected(l.error());
  auto hs = std::make_shared<hookSock>();
  hs->path = l->path;
  auto listener = std::make_shared<plat::Fd>(std::move(l->fd));
  if (!hookTasks().go([&d, hs, listener](const base::Context& own) {
        acceptLoop(d, hs, std::move(*listener), own);
        // The socket goes with the connector: nobody is heard on it any more.
        std::lock_guard lk2(hookMu);
        hookSocks().erase(&d);
      }))
    return std::unexpected(base::newError("the hook socket could not start"));
  socks[&d] = hs;
  return hs->path;
}

}  // namespace vxm
