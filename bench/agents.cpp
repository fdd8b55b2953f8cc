// Agent records: the first read of a 20 MiB Claude transcript (the reader turns its last 8 MiB
// into events), one recognition pass over a 200 × 60 screen (the state a reader sees, with
// the setup-screen checks on the live lines of the screen model), and one round of the
// usage-limit and sign-in watches' reads over 20 tabs with 50 MB transcripts, with its share
// of a core at the watches' 5 s interval; the edit of a 4 MiB Claude state file that marks a
// new folder trusted (every byte it does not change kept), beside a plain read and atomic
// write of the same file, the floor any rewrite pays (goal: the edit under 50 ms); the sealed
// phone view of 40 sessions and 10 cards (goal: under 5 ms). Reports only.
//
//   bench_agents [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "agents/claudesign.h"
#include "agents/claudeslots.h"
#include "agents/claudestate.h"
#include "agents/screens.h"
#include "agents/viewcode.h"
#include "base/files.h"
#include "base/json.h"
#include "plat/fs.h"
#include "screen/termgrid.h"

namespace {

// A transcript of the usual mix: prompts, answers with usage, tool calls and their results.
std::string transcriptOf(const std::string& dir, size_t want) {
  std::string path = dir + "/big.jsonl";
  std::ofstream f(path, std::ios::binary);
  const std::string ts = "2026-01-02T03:04:05.678Z";
  auto line = [&](nlohmann::json j, int i) {
    j["uuid"] = "00000000-0000-4000-8000-" + std::string(12 - std::to_string(i).size(), '0') + std::to_string(i);
    j["timestamp"] = ts;
    return base::jsonEncode(j) + "\n";
  };
  size_t size = 0;
  for (int i = 0; size < want; i++) {
    std::string l;
    switch (i % 4) {
      case 0:
        l = line({{"type", "user"},
                  {"message", {{"role", "user"}, {"content", "please make step " + std::to_string(i) + " work"}}}},
                 i);
        break;
      case 1:
        l = line({{"type", "assistant"},
                  {"message",
                   {{"usage", {{"output_tokens", 120}}},
                    {"content", {{{"type", "text"}, {"text", std::string(900, 'a')}}}}}}},
                 i);
        break;
      case 2:
        l = line({{"type", "assistant"},
                  {"message",
                   {{"content",
                     {{{"type", "tool_use"},
                       {"id", "t" + std::to_string(i)},
                       {"name", "Bash"},
                       {"input", {{"command", "make test"}}}}}}}}},
                 i);
        break;
      default:
        l = line({{"type", "user"},
                  {"message",
                   {{"content",
                     {{{"type", "tool_result"},
                       {"tool_use_id", "t" + std::to_string(i - 1)},
                       {"content", std::string(1500, 'r')}}}}}}},
                 i);
    }
    f << l;
    size += l.size();
  }
  return path;
}

void BM_TranscriptTail20MiB(benchmark::State& state) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-agents-").value_or("/tmp");
  std::string path = transcriptOf(dir, 20u << 20);
  size_t events = 0;
  for (auto _ : state) {
    auto r = vxm::newXDAgent("claude", "s", "", "");
    r->setTranscript(path, false);
    events = r->eventsAfter(0, 0, vxm::xdClock::now()).size();
    benchmark::DoNotOptimize(events);
  }
  state.counters["events"] = static_cast<double>(events);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TranscriptTail20MiB)->Unit(benchmark::kMillisecond);

// Each tab's transcript is read from its last 256 KiB by both watches (the sign-in watch
// only when it changed, which here it always counts as); one 50 MB file stands for all 20.
void BM_WatchRound20Tabs50MB(benchmark::State& state) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-watch-").value_or("/tmp");
  std::string path = transcriptOf(dir, 50000000);
  for (auto _ : state)
    for (int tab = 0; tab < 20; tab++) {
      benchmark::DoNotOptimize(vxm::claudeLimitHit(path));
      benchmark::DoNotOptimize(vxm::claudeSignScanOf(path));
    }
  state.counters["core_share_at_5s_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) / 20, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WatchRound20Tabs50MB)->Unit(benchmark::kMillisecond);

// A state file of about 4 MiB: the usual top-level answers and a few thousand projects, the
// way Claude Code writes it (two blanks per level), with numbers in forms a re-encode would change.
std::string stateFileOf(const std::string& dir) {
  nlohmann::json projects = nlohmann::json::object();
  // Measured in batches: dumping the whole object after each entry made the set-up take minutes.
  for (int i = 0; projects.dump(2).size() < (4u << 20);)
    for (int batch = 0; batch < 256; batch++, i++)
      projects["/home/me/code/project-" + std::to_string(i)] = {
          {"allowedTools", nlohmann::json::array()},
          {"history", {{{"display", std::string(400, 'h')}, {"pastedContents", nlohmann::json::object()}}}},
          {"hasTrustDialogAccepted", true},
          {"lastCost", 0.25},
          {"lastAPIDuration", 12345}};
  nlohmann::json top = {{"numStartups", 120},
                        {"theme", "dark"},
                        {"hasCompletedOnboarding", true},
                        {"oauthAccount", {{"emailAddress", "me@x.test"}}},
                        {"projects", projects}};
  std::string text = top.dump(2);
  const std::string num = "\"numStartups\": 120";
  size_t at = text.find(num);
  if (at != std::string::npos) text.replace(at, num.size(), num + ", \"rate\": 1.50");
  std::string path = dir + "/.claude.json";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void BM_StateEditTrust4MiB(benchmark::State& state) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-state-").value_or("/tmp");
  std::string path = stateFileOf(dir);
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  int n = 0;
  for (auto _ : state)
    if (auto e = vxm::claudeMarkTrusted(path, dir + "/new-" + std::to_string(n++))) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  auto after = base::readFile(path);
  if (!after || after->find("1.50") == std::string::npos) state.SkipWithError("a number was re-encoded");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateEditTrust4MiB)->Unit(benchmark::kMillisecond);

void BM_StateReadWrite4MiBFloor(benchmark::State& state) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-state-").value_or("/tmp");
  std::string path = stateFileOf(dir);
  for (auto _ : state) {
    auto bytes = base::readFile(path);
    if (!bytes || base::writeFileAtomic(path, *bytes)) {
      state.SkipWithError("read or write failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StateReadWrite4MiBFloor)->Unit(benchmark::kMillisecond);

std::string screen200x60() {
  std::string s = "\x1b[2J\x1b[H";
  for (int i = 0; i < 40; i++) s += "\x1b[32m\u25cf\x1b[0m Bash(make test) " + std::string(150, 'x') + "\r\n";
  std::string rule;
  for (int i = 0; i < 120; i++) rule += "\u2500";
  s += "\u256d" + rule + "\u256e\r\n\u2502 Do you trust the files in this folder? \u2502\r\n";
  s += "\u2502 \u276f 1. Yes, proceed \u2502\r\n\u2502   2. No, exit \u2502\r\n\u2570" + rule + "\u256f\r\n";
  return s;
}

void BM_ScreenPass200x60(benchmark::State& state) {
  vxm::termGrid g(200, 60, 0);
  std::string bytes = screen200x60();
  g.write(bytes);
  auto r = vxm::newXDAgent("claude", "", "", "");
  r->screen = [&] { return bytes; };
  r->live = [&] { return vxm::xdLiveLines(&g); };
  std::string kind;
  for (auto _ : state) {
    kind = r->State(vxm::xdClock::now()).first;
    benchmark::DoNotOptimize(kind);
  }
  if (kind != "setup") state.SkipWithError("the trust dialog was not recognised");
}
BENCHMARK(BM_ScreenPass200x60)->Unit(benchmark::kMicrosecond);

// The phone view of 40 sessions and 10 usage cards, made and sealed (goal: under 5 ms).
void BM_PhoneView40x10(benchmark::State& state) {
  std::vector<vxm::otherSession> rows;
  for (int i = 0; i < 40; i++) {
    vxm::otherSession s;
    s.ID = "session-" + std::to_string(i);
    s.Provider = i % 2 ? "codex" : "claude";
    s.Title = "make step " + std::to_string(i) + " of the release work";
    s.State = "idle";
    s.Last = 1760000000 + i;
    if (i % 5 == 4) s.Parent = "claude:session-0";
    rows.push_back(s);
  }
  nlohmann::ordered_json cards = nlohmann::ordered_json::array();
  for (int i = 0; i < 10; i++)
    cards.push_back({{"provider", "claude"},
                     {"account", "me@example.test"},
                     {"windows", {{{"name", "5h"}, {"used", 40}}, {{"name", "week"}, {"used", 12}}}}});
  std::string code = vxm::viewCodeNew();
  size_t size = 0;
  for (auto _ : state) {
    auto blob = vxm::viewSeal(code, vxm::viewPlain(rows, cards, "devA"));
    if (!blob) state.SkipWithError(blob.error().text().c_str());
    size = blob ? blob->size() : 0;
    benchmark::DoNotOptimize(size);
  }
  state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PhoneView40x10)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
