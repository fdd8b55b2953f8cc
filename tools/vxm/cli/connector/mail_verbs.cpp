// Sealed messages between the person's devices, and a live byte channel to a service another
// device installed, for programs built on the device group.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/tasks.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "member.h"

namespace vxm {

namespace {

using args_t = std::vector<std::string>;

// A refresh that fails only because the service's log disagrees with ours is passed over: the
// pinned copy is the one trusted.
base::Error refresh(rcLocal& r, const base::Context& ctx) {
  auto pulled = r.pull(ctx);
  if (pulled || base::is(pulled.error(), errLogContradicts)) return {};
  return pulled.error();
}

base::Error cmdSeal(rcLocal& r, const base::Context& ctx, const args_t& args) {
  if (auto err = r.requireMember()) return err;
  rcArgs a = readArgs(args, {"--topic", "--to"});
  auto topic = a.get("--topic");
  if (!topic) return base::newError("usage: vxm remote seal --topic T [--to DEVICE|all] < data");
  std::string to = a.get("--to").value_or("all");
  if (auto err = refresh(r, ctx)) return err;
  // One byte past the limit is enough to know the message is too large.
  std::string data;
  std::array<char, 4096> buf{};
  while (data.size() <= kSealedMax) {
    auto n = r.c.stdin_->read(std::span<char>(buf.data(), std::min(buf.size(), kSealedMax + 1 - data.size())));
    if (!n) {
      if (base::is(n.error(), base::errEOF)) break;
      return n.error();
    }
    if (*n == 0) break;
    data.append(buf.data(), *n);
  }
  if (data.size() > kSealedMax) return base::errorf("a sealed message holds at most {} bytes", kSealedMax);
  auto sent = r.sealAll(ctx, to, *topic, data);
  if (!sent) return sent.error();
  if (a.has("--json")) return printJSON(*r.c.stdout_, nlohmann::ordered_json{{"sent", *sent}});
  say(r.c, fmt::format("Sealed for {} devices.\n", *sent));
  return {};
}

base::Error cmdInbox(rcLocal& r, const base::Context& ctx, const args_t& args) {
  if (auto err = r.requireMember()) return err;
  rcArgs a = readArgs(args, {"--topic"});
  std::string topic = a.get("--topic").value_or("");
  // Offline, what already arrived is still opened.
  base::Error err = refresh(r, ctx);
  if (!err) err = r.fetchInbox(ctx);
  if (err) sayErr(r.c, "vxm: reading what already arrived: " + err.text() + "\n");
  auto mail = r.readInbox(topic);
  if (!mail) return mail.error();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : *mail) list.push_back(mailJSON(m));
  if (auto werr = printJSON(*r.c.stdout_, nlohmann::ordered_json{{"messages", list}})) return werr;
  if (a.has("--take")) return r.inboxTake(topic);
  return {};
}

base::Error cmdCall(rcLocal& r, const base::Context& ctx, const args_t& args) {
  rcArgs a = readArgs(args, {});
  if (a.pos.size() != 2) return base::newError("usage: vxm remote call DEVICE NAME");
  auto d = resolveDevice(r, ctx, a.pos[0]);
  if (!d) return d.error();
  rcRequest req;
  req.svc = "x/" + a.pos[1];
  rcReply reply;
  auto opened = r.openService(ctx, *d, req, &reply);
  if (!opened) return opened.error();
  std::unique_ptr<noiseConn> conn = std::move(*opened);
  base::Error cut;
  {
    base::TaskGroup tasks(ctx);
    tasks.go([&](const base::Context& tctx) {
      bool ended = !readStdin(tctx, [&](std::string_view chunk) { return !conn->write(chunk); });
      if (ended) (void)conn->CloseWrite();
    });
    std::array<char, 16384> buf{};
    for (;;) {
      auto n = conn->read(buf);
      if (!n) {
        if (!base::is(n.error(), base::errEOF)) cut = n.error();
        break;
      }
      if (*n == 0) break;
      if (auto werr = r.c.stdout_->write(std::string_view(buf.data(), *n))) {
        cut = werr;
        break;
      }
    }
    (void)conn->Close();
    tasks.stop();
  }
  if (cut) return base::errorf("the connection ended early, so that output is incomplete: {}", cut);
  return {};
}

}  // namespace

void addMailVerbs(std::map<std::string, rcVerbRow>& t) {
  t["seal"] = {cmdSeal, true};
  t["inbox"] = {cmdInbox, true};
  t["call"] = {cmdCall, true};
}

}  // namespace vxm
