// One session's event stream: a page of older events, or the recent ones followed by new
// events and state changes for as long as the client stays.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/events.h"
#include "agents/transcript.h"
#include "base/json.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

base::Error writeEvent(const xdStreamIO& io, const xdEvent& e) {
  return io.write(base::jsonEncode(xdEventJSON(e)) + "\n");
}

base::Error writeLine(const xdStreamIO& io, const nlohmann::ordered_json& j) {
  return io.write(base::jsonEncode(j) + "\n");
}

}  // namespace

xdEvent xdStateEvent(xdAgent& ag, xdTime now) {
  auto [state, ask] = ag.State(now);
  xdEvent e;
  e.T = "state";
  e.State = state;
  if (ask) {
    e.Ask = *ask;
    e.Ask->SessionOK = ag.sessionOK();
  }
  if (state == "idle") {
    xdAgentInfo info = ag.Info(now);
    e.Tokens = info.Tokens;
    e.CostUSD = info.CostUSD;
    e.Ms = info.Ms;
  }
  return e;
}

void xdServeEvents(const xdStreamIO& io, const std::shared_ptr<xdAgent>& ag, int64_t since, int64_t tail,
                   int64_t before, bool follow) {
  nlohmann::ordered_json reply;
  if (!ag) {
    reply["ok"] = false;
    reply["error"] = "not an agent session";
    (void)writeLine(io, reply);
    return;
  }
  if (ag->Provider != "claude" && ag->Provider != "codex" && !follow) {
    reply["ok"] = false;
    reply["error"] = "this provider has no structured view; use the terminal";
    (void)writeLine(io, reply);
    return;
  }
  reply["ok"] = true;
  if (writeLine(io, reply)) return;

  if (before > 0) {
    auto page = ag->eventsBefore(before, tail > 0 ? static_cast<int>(std::min<int64_t>(tail, 1 << 20)) : 50);
    for (const auto& e : page)
      if (writeEvent(io, e)) return;
    xdEvent h;
    h.T = "hist";
    (void)writeEvent(io, page.empty() ? h : ag->histEvent(page.front().Seq));
    return;
  }

  // Anything the client sends, or its going, ends the stream.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto goneSig = std::make_shared<xdSignal>();
  std::jthread watcher;
  if (follow) {
    watcher = std::jthread([&io, gone, goneSig] {
      io.watch();
      gone->store(true);
      goneSig->close();
    });
  }
  const int limit = tail > 0 ? static_cast<int>(std::min<int64_t>(tail, kXdKeptEvents)) : 0;
  std::string lastState, lastTool, lastText;
  bool wrote = false, first = true;
  auto run = [&]() -> bool {
    xdWait w = ag->wait();
    if (first && since == 0 && tail > 0) ag->primeTail(limit);
    auto now = xdClock::now();
    auto evs = ag->eventsAfter(since, first ? limit : 0, now);
    for (const auto& e : evs) {
      if (writeEvent(io, e)) return false;
      since = e.Seq;
    }
    if (first && writeEvent(io, ag->histEvent(evs.empty() ? 0 : evs.front().Seq))) return false;
    first = false;
    xdEvent st = xdStateEvent(*ag, now);
    std::string tool = st.Ask ? st.Ask->Tool : "", text = st.Ask ? st.Ask->Text : "";
    if (!wrote || st.State != lastState || tool != lastTool || text != lastText) {
      if (writeEvent(io, st)) return false;
      wrote = true;
      lastState = st.State;
      lastTool = tool;
      lastText = text;
    }
    if (!follow) return false;
    // Wake on a change of the record, at least every 250 ms (which also notices the end of
    // the program), or at once when the client goes.
    for (int i = 0; i < 10; i++) {
      if (gone->load()) return false;
      if (w->waitFor(25ms)) break;
      if (goneSig->closed()) return false;
    }
    return !gone->load();
  };
  while (run()) {
  }
  if (watcher.joinable()) {
    io.unwatch();
    watcher.join();
  }
}

}  // namespace vxm
