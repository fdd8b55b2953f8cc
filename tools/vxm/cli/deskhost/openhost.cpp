// The desk host's side of page opening: the decision for commands' brokers, "open.sock" for
// the brokers of other processes, links clicked in agent tabs and the decisions' client events.
#include <condition_variable>

#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/json.h"
#include "core/hello.h"
#include "deskhost/host.h"
#include "deskhost/noask.h"
#include "deskhost/open.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr size_t kOpenConns = 64;
// The whole exchange of one connection, the decision and the answer included.
constexpr auto kOpenExchange = 5s;

bool knownKind(const std::string& k) { return k == "own" || k == "lent" || k == "remote" || k == "shared"; }

}  // namespace

ojson deskHost::openPages(const openOrigin& origin, const std::vector<std::string>& addresses,
                          const std::string& where) {
  return deskOpenServe(
      stateDir, origin, addresses, where, deskDeviceOwner(stateDir), [this](ojson m) { send(std::move(m)); },
      [this](const ojson& row) { openLogSend(row); });
}

// Delivers the row from a task with a 15 second limit, so a slow delivery does not hold up the
// decision that produced it. Setting the variable to 0 turns the delivery off.
void deskHost::openLogSend(const ojson& row) {
  if (plat::getEnv("VEXMOOR_OPEN_LOG_SITE") == "0") return;
  std::shared_ptr<client> own;
  {
    std::lock_guard lk(mu);
    // The task keeps its own reference, so the client stays alive if acctCli is replaced
    // meanwhile; with none set, the host's c is used instead.
    own = acctCli;
  }
  std::map<std::string, std::string> fields = {
      {"type", "open"}, {"session", row.value("session", std::string())}, {"detail", deskOpenDetail(row)}};
  tasks.go([this, own, fields](const base::Context& until) {
    auto [limited, cancel] = base::withTimeout(until, 15s);
    (void)clientEventFields(own ? *own : c, limited, fields);
    cancel();
  });
}

// Blocks its caller: accepts until ctx ends, the wait fails or a task is refused, then returns
// once no connection's task is left.
void deskHost::openServe() {
  if (plat::getEnv("VEXMOOR_OPEN_SOCK_OFF") == "1") return;
  auto l = xdListenWhenFree("open.sock", ctx);
  if (!l) return;
  const std::string path = l->path;
  const int listener = l->fd.get();
  (void)plat::setNonBlocking(listener, true);
  std::mutex slotMu;
  std::condition_variable slotFree;
  size_t busy = 0;
  for (;;) {
    {
      // A full house waits for a place rather than refusing: every connection ends within
      // its exchange limit.
      std::unique_lock lk(slotMu);
      while (busy >= kOpenConns && !ctx.done()) slotFree.wait_for(lk, 100ms);
    }
    auto w = plat::waitIO(listener, false, ctx.fd(), -1);
    if (!w || *w != plat::Wake::ready) break;
    auto fd = plat::unixAccept(listener);
    if (!fd) {
      // The listener does not block, so a peer that gave up between the wait and the accept shows
      // here as nothing to take.
      if (fd.error().is(plat::errWouldBlock)) continue;
      // Other failures, such as running out of descriptors, can leave the listener ready; the
      // pause keeps the loop from spinning, and the end of ctx cuts it short.
      if (ctx.waitFor(50ms)) break;
      continue;
    }
    // Another user's program never gets a byte read or written.
    if (plat::peerUid(fd->get()) != plat::ownUid()) continue;
    {
      std::lock_guard lk(slotMu);
      // Counted before the task is started, so the wait at the end also covers a task that has not
      // run yet.
      busy++;
    }
    auto conn = std::make_shared<plat::Fd>(std::move(*fd));
    bool started = tasks.go([this, conn, &slotMu, &slotFree, &busy](const base::Context&) {
      {
        xdLink link(std::move(*conn), kOpenExchange);
        openAnswer(link);
      }
      std::lock_guard lk(slotMu);
      busy--;
      // Notified with slotMu still held: openServe cannot see busy at 0 and return, destroying the
      // mutex and the condition, until this call is done with them.
      slotFree.notify_all();
    });
    if (!started) {
      std::lock_guard lk(slotMu);
      busy--;
      break;
    }
  }
  // The connections' tasks refer to the slots: they finish within their exchange limit.
  std::unique_lock lk(slotMu);
  while (busy > 0) slotFree.wait_for(lk, 100ms);
  (void)plat::removeFile(path);
}

void deskHost::openAnswer(xdLink& link) {
  auto bad = [&] {
    (void)link.writeAll(R"({"error":"bad request"})"
                        "\n");
  };
  auto line = link.readLine(kOpenLineMax);
  if (!line) {
    // Too long is answered; silence or a closed connection is not.
    if (line.error().text() == "the answer is too long") bad();
    return;
  }
  auto req = openSockRead(*line);
  if (!req || req->urls.empty() || req->urls.size() > kOpenMaxPages) return bad();
  // The kind is the sender's own word, so an unknown one is not an error but is decided as
  // "shared".
  if (!knownKind(req->origin.kind)) req->origin.kind = "shared";
  (void)link.writeAll(base::jsonEncode(openPages(req->origin, req->urls, req->where)) + "\n");
}

openOrigin deskHost::tabLinkOrigin(const std::shared_ptr<deskTab>& t) {
  openOrigin o;
  bool remote;
  std::string provider, sid;
  {
    std::lock_guard lk(t->mu);
    remote = t->Remote;
    provider = t->Provider;
    sid = t->Sid;
  }
  // A remote tab stays "remote" even under a lent login.
  o.kind = remote ? "remote" : deskLentLogin(c) ? "lent" : "own";
  if (!sid.empty()) o.session = deskOpenCut(provider + ":" + sid, 80);
  o.account = accountNow();
  return o;
}

void deskHost::tabLink(const nlohmann::json& msg) {
  const int64_t id = num(msg, "tab", 0);
  // The range check comes before the narrowing: 4294967297 would otherwise become 1 and stand for
  // another tab. A missing id reads as 0 and finds none.
  auto t = id > 0 && id <= INT32_MAX ? tab(static_cast<int>(id)) : nullptr;
  auto u = msg.find("url");
  if (!t || u == msg.end() || !u->is_string()) return;
  const std::string address = deskOpenURL(u->get<std::string>());
  if (address.empty()) return;
  auto w = msg.find("where");
  // Only the presence of a wish counts: "window" and "tab" both become "default", while a missing,
  // empty or non-string value becomes "".
  const std::string where = w != msg.end() && w->is_string() && !w->get<std::string>().empty() ? "default" : "";
  const openOrigin origin = tabLinkOrigin(t);
  const std::string owner = deskDeviceOwner(stateDir);
  const openDecision d = deskOpenDecide(origin.kind, origin.session, origin.account, owner, where);
  deskOpenLog(
      stateDir, [this](const ojson& row) { openLogSend(row); },
      deskOpenLogRow(origin, owner, address, d, std::time(nullptr)));
  ojson answer;
  answer["t"] = "h.tab.link";
  answer["tab"] = id;
  answer["url"] = address;
  answer["target"] = d.target;
  if (d.target == "none") {
    answer["note"] = "Not opened: " + d.reason + ".";
  } else {
    // The request to open the page goes out before the answer; with target "none" only the answer
    // is sent, with the reason in its note.
    send({{"t", "h.open"}, {"url", address}, {"where", d.where}});
  }
  send(std::move(answer));
}

}  // namespace vxm
