// `vxm desk sidebar`: the running desk host asks the app and its page for their views of the
// session list and joins them with its own (the debug model).
#include <atomic>

#include "base/json.h"
#include "base/text.h"
#include "agents/record.h"
#include "agents/xdcall.h"
#include "core/client.h"
#include "core/links.h"
#include "core/version.h"
#include "diag.h"
#include "deskhost/host.h"
#include "plat/sysinfo.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using answer = std::pair<std::string, nlohmann::json>;

// Requests waiting for the app's answers, by request id.
std::atomic<int64_t> dbgRid{0};
// Guards the map below. It is held just to add, find or erase an entry, not while an answer is
// awaited or queued.
std::mutex dbgMu;
// The queues are shared pointers, so dbgHandle can still push into one whose request has just been
// erased.
std::map<int64_t, std::shared_ptr<base::Chan<answer>>> dbgWaiting;

// A missing key and a value that is not a string both give an empty string, so a malformed row
// cannot throw here.
std::string rowStr(const ojson& r, const char* k) {
  auto it = r.find(k);
  return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const char* const kSidebarUsage =
    "vxm desk sidebar [--json] [--wait S]\n"
    "  What this running Vexmoor Desktop draws in its sidebar, read through the app (no window needed; works over "
    "ssh).\n"
    "  For each session on this computer: its project at each layer (desk-host, the app's bridge, the page, the "
    "relay) and\n"
    "  where the site's layout put it, with why. Then every drawn row's section and group. No titles or transcript "
    "text.\n"
    "  --wait S  how long to wait for the app and its page (default 6)\n"
    "  --json    {\"v\":1,\"vxm\",\"os\",\"device\",\"layers\",\"page\",\"sessions\":[...],\"sidebar\":[...]}";

// What this computer lists to the relay for its agent tabs, as the connector builds it.
std::vector<deskDbgRelayRow> relayRows() {
  std::vector<deskDbgRelayRow> out;
  // With no relayList hook, or when the list call fails, the relay layer is just empty and the
  // rest of the model is still built.
  if (!links().relayList) return out;
  nlohmann::json got;
  if (xdCall(&got, 3s, nlohmann::json{{"op", "list"}}) || !got.is_object()) return out;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  ojson line = links().relayList(got.value("sessions", nlohmann::json::array()), false, now.count());
  if (auto it = line.find("rows"); it != line.end())
    for (const auto& r : *it)
      out.push_back({rowStr(r, "kind"), rowStr(r, "sid"), rowStr(r, "project"), rowStr(r, "dir"), rowStr(r, "series")});
  return out;
}

}  // namespace

// Registers a queue under a new id, sends the question, collects the host's own rows, then waits
// for the two answers that dbgHandle routes back. A silent app or page leaves its optional empty,
// and the model is built without it.
ojson deskHost::dbgSidebar(std::chrono::seconds wait) {
  int64_t rid = ++dbgRid;
  auto q = std::make_shared<base::Chan<answer>>(4);
  {
    // The entry must exist before the question goes out, or a quick answer would find no waiter
    // and be dropped.
    std::lock_guard lk(dbgMu);
    dbgWaiting[rid] = q;
  }
  // Erases the entry on every way out, exceptions included, so abandoned requests do not pile up
  // in the map.
  struct forget {
    int64_t rid;
    ~forget() {
      std::lock_guard lk(dbgMu);
      dbgWaiting.erase(rid);
    }
  } drop{rid};
  ojson ask;
  ask["t"] = "h.dbg.ask";
  ask["rid"] = rid;
  send(std::move(ask));

  std::vector<deskDbgHostRow> rows;
  for (const auto& r : sessionsWithTabs()) {
    deskDbgHostRow h;
    h.provider = rowStr(r, "provider");
    h.id = rowStr(r, "id");
    h.state = rowStr(r, "state");
    h.where = rowStr(r, "where");
    h.project = rowStr(r, "project");
    h.dir = rowStr(r, "dir");
    h.series = rowStr(r, "series");
    if (auto it = r.find("tab"); it != r.end() && it->is_number_integer()) h.tab = it->get<int64_t>();
    rows.push_back(std::move(h));
  }

  std::optional<nlohmann::json> app, page;
  // One deadline covers both answers: with a wait of 6 s and the app answering after 2 s, the page
  // has 4 s left.
  auto end = std::chrono::steady_clock::now() + wait;
  while (!(app && page)) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto got = q->recvFor(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    if (!got) break;
    // Anything but "h.dbg.app" counts as the page's answer. A second answer of the same kind
    // replaces the first and the wait goes on.
    if (got->first == "h.dbg.app") app = got->second;
    else page = got->second;
  }
  ojson model = deskDbgBuild(rows, relayRows(), app, page, buildID);
  ojson device = ojson::object();
  if (std::string name = plat::hostName(); !name.empty()) device["name"] = name;
  model["device"] = device;
  return model;
}

void deskHost::dbgHandle(const std::string& kind, const nlohmann::json& msg) {
  int64_t rid = msgNum(msg, "rid", 0);
  std::shared_ptr<base::Chan<answer>> q;
  {
    std::lock_guard lk(dbgMu);
    auto it = dbgWaiting.find(rid);
    // An answer that comes after the deadline finds its entry gone and is dropped.
    if (it == dbgWaiting.end()) return;
    // Copies the pointer under the lock so that the send happens outside it.
    q = it->second;
  }
  (void)q->trySend({kind, msg});
}

base::Error deskSidebarCmd(client& c, const std::vector<std::string>& args) {
  bool asJSON = false;
  int64_t wait = 6;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help" || a == "help") {
      (void)c.stdout_->write(std::string(kSidebarUsage) + "\n");
      return {};
    }
    if (a == "--json") {
      asJSON = true;
      continue;
    }
    if (a == "--wait") {
      // Takes the next argument as the value; a trailing --wait with no value leaves the default
      // of 6.
      if (i + 1 < args.size()) wait = msgNum(nlohmann::json{{"w", args[++i]}}, "w", 0);
      continue;
    }
    return base::errorf("vxm desk sidebar: unexpected {}\n{}", base::quote(a), kSidebarUsage);
  }
  // Keeps the wait within 1 to 60 seconds: 0 becomes 1 and 600 becomes 60.
  wait = std::clamp<int64_t>(wait, 1, 60);
  nlohmann::json req = {{"op", "sidebar"}, {"wait", wait}};
  auto notServing = [](const std::string& why) {
    if (!xdEnabled())
      return base::newError("agent sessions are off on this computer: vxm xd on, then restart Vexmoor Desktop");
    return base::newError("Vexmoor Desktop is not serving agent tabs here (is it open?): " + why);
  };
  nlohmann::json got;
  // The call outlasts the host's own wait by 5 s, because the host may spend up to 3 s more on
  // relayRows after it. With a wait of 6 that is 11 s.
  if (base::Error err = xdCall(&got, std::chrono::seconds(wait + 5), req)) return notServing(err.text());
  const nlohmann::json* v = &got;
  // A reply without a model carries either the host's error text or, from a host that does not
  // know this op, nothing usable.
  if (!v->contains("model") || !(*v)["model"].is_object()) {
    std::string e = v->value("error", std::string());
    if (e.empty())
      e = "this computer's desk-host is from before `vxm desk sidebar`; it answers once Vexmoor Desktop runs this "
          "vxm's build";
    return base::newError(e);
  }
  // The reply is plain json while deskSidebarText is given an ojson, so the model is converted
  // through its text.
  ojson model = ojson::parse((*v)["model"].dump());
  if (asJSON) (void)c.stdout_->write(base::jsonEncode((*v)["model"]) + "\n");
  else (void)c.stdout_->write(deskSidebarText(model));
  return {};
}

}  // namespace vxm
