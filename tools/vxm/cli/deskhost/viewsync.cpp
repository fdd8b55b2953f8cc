// The desk host's part of the device-group sync: the timer, the syncs the app asks for or an
// account change starts, and the view code on request. The sync itself stands above this
// folder (it needs the device view), so it is reached through the desk links.
#include <chrono>
#include <mutex>

#include "agents/usage.h"
#include "agents/viewcode.h"
#include "base/crypto.h"
#include "deskhost/host.h"
#include "deskhost/links.h"

namespace vxm {

namespace {

constexpr auto kSyncEvery = std::chrono::seconds(60);

// The rows of the host's session list as the phone view reads them.
std::vector<otherSession> rowsOf(const ojson& list) {
  std::vector<otherSession> out;
  const ojson& rows = list.is_object() && list.contains("sessions") ? list["sessions"] : list;
  if (!rows.is_array()) return out;
  auto text = [](const ojson& j, const char* k) {
    return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
  };
  for (const auto& r : rows) {
    if (!r.is_object()) continue;
    otherSession s;
    s.ID = text(r, "id");
    s.Provider = text(r, "provider");
    s.Title = text(r, "title");
    s.State = text(r, "state");
    s.Parent = text(r, "parent");
    if (r.contains("last") && r["last"].is_number_integer()) s.Last = r["last"].get<int64_t>();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void deskHost::syncNow(bool timer) {
  const auto& link = deskLinksNow().groupSync;
  if (!link) return;
  auto run = [this, timer, &link](const base::Context& ctx) {
    usageDoc usage = usageCached();
    ojson result = link(c, ctx, rowsOf(sessionsWithTabs()), usage);
    if (timer && result.value("off", false)) return;
    result["t"] = "h.sync";
    send(std::move(result));
    ojson m;
    m["t"] = "h.accounts";
    m["accounts"] = accountsView();
    m["providers"] = providerStates(false);
    send(std::move(m));
  };
  if (timer) {
    run(ctx);
    return;
  }
  tasks.go(run);
}

void deskHost::syncLoop(const base::Context& until) {
  while (!until.waitFor(kSyncEvery)) syncNow(true);
}

void deskHost::viewCodeMsg(const std::string& kind) {
  if (kind == "h.view.code") {
    auto code = viewCodeEnsure();
    if (!code) {
      sendError(code.error().text());
      return;
    }
    ojson m{{"t", "h.view.code"}, {"code", viewCodeShown(*code)}};
    base::wipe(*code);
    send(std::move(m));
    return;
  }
  tasks.go([this](const base::Context&) {
    if (!choose("Make a new code",
                "The old code stops opening your sessions and credit once your devices sync. Your iPhone gets the new "
                "one by itself; a browser asks for it once.",
                "Make a new code", "Cancel"))
      return;
    auto code = viewCodeRotate();
    if (!code) {
      sendError("Could not make a new code: " + code.error().text());
      return;
    }
    ojson m{{"t", "h.view.code"}, {"code", viewCodeShown(*code)}, {"fresh", true}};
    base::wipe(*code);
    send(std::move(m));
    syncNow();
  });
}

}  // namespace vxm
