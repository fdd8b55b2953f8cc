// The desktop app's strip state, written member by member with base/json's quoting, against the
// same bytes built by string concatenation (the form it replaced), for a strip of 16 tabs.
//   bench_strip_state [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bridge.h"
#include "deskjson.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"

namespace {

// Both benchmarks call this, and the flag makes it run once per process, so they measure the same
// 16 tabs whichever runs first or alone.
void fill() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("VEXMOOR_DESK_DIR", "/tmp/bench-strip-state", 1);
  desk_tabs_reset();
  std::lock_guard<std::mutex> l(tabs_model().mu);
  tabs_model().signed_in = 1;
  tabs_model().active = tab_append(TAB_CHAT, "Conversations");
  for (int i = 0; i < 15; i++) {
    // Every third tab is a session: i = 0, 3, 6, 9 and 12, so 5 sessions and 10 terminals beside
    // the one chat tab. The quotes in the title give the JSON quoting something to escape.
    int id = tab_append(i % 3 ? TAB_TERM : TAB_SESSION, "Chat computer \"7\" <x>");
    // The tab just appended is the last one; the reference is used only until the next append.
    desk_tab& t = tabs_model().tabs[tabs_model().ntab - 1];
    t.was = "was " + std::to_string(id);
    t.prov = "claude";
    t.astate = "working";
    t.url = "https://svc.example/app/#s=" + std::to_string(id);
  }
}

// The concatenated form, as it was built before the record.
std::string concatenated() {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  // "connected" is a fixed false here, so the two forms agree only while strip_state_json(0)
  // writes false as well.
  std::string s = "{\"t\":\"state\",\"one\":" + std::to_string(desk_one_on() ? 1 : 0) +
                  ",\"driven\":" + std::to_string(desk_remote_driven()[0] ? 1 : 0) +
                  ",\"active\":" + std::to_string(tabs_model().active) +
                  ",\"signedIn\":" + (tabs_model().signed_in == 1 ? "true" : "false") +
                  ",\"connected\":false,\"focusUrl\":" + (tabs_model().focus_url ? "true" : "false") + ",\"tabs\":[";
  for (int i = 0; i < tabs_model().ntab; i++) {
    const desk_tab& t = tabs_model().tabs[i];
    if (i) s += ",";
    s += "{\"id\":" + std::to_string(t.id) + ",\"kind\":\"" + tab_kind_name(t.kind) + "\",\"mode\":\"" +
         (t.mode == 1 ? "snap" : "mirror") + "\",\"agent\":" + (t.agent ? "true" : "false") +
         ",\"taken\":" + (t.taken ? "true" : "false") + ",\"title\":" + jquote(t.title);
    // fill() sets these three on all 15 tabs it adds in the loop, but only sessions write them.
    if (t.kind == TAB_SESSION)
      s += ",\"was\":" + jquote(t.was) + ",\"prov\":" + jquote(t.prov) + ",\"astate\":" + jquote(t.astate);
    s += ",\"url\":" + jquote(t.url) + "}";
  }
  return s + "]}";
}

void BM_StripStateWritten(benchmark::State& state) {
  fill();
  for (auto _ : state) benchmark::DoNotOptimize(strip_state_json(0));
}
BENCHMARK(BM_StripStateWritten)->Unit(benchmark::kMicrosecond);

void BM_StripStateConcatenated(benchmark::State& state) {
  fill();
  // Compared byte for byte before any timing. A member added to or reordered in one form has to
  // change in the other too, or this benchmark is skipped with an error.
  if (concatenated() != strip_state_json(0)) {
    state.SkipWithError("the two forms differ");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(concatenated());
}
BENCHMARK(BM_StripStateConcatenated)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
