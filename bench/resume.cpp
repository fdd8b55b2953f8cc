// bench_resume: one sweep of the resume supervisor over 200 registered lanes (all running) and
// 50 idle Claude tabs with transcripts, beside one scan of every /proc command line, which each
// sweep makes once (goal: the sweep at most 3x the scan). A steady state: nothing starts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "deskhost/resume.h"
#include "plat/fs.h"

namespace {

namespace fs = std::filesystem;

// The yardstick for the sweep below: the same liveCmdLines() call that the sweep's world makes, on
// its own.
void BM_ProcCmdLineScan(benchmark::State& state) {
  vxm::resumeWorld real = vxm::resumeRealWorld();
  for (auto _ : state) benchmark::DoNotOptimize(real.liveCmdLines());
}
BENCHMARK(BM_ProcCmdLineScan)->Unit(benchmark::kMillisecond);

void BM_Sweep200Lanes50Tabs(benchmark::State& state) {
  std::string root = plat::makeTempDir(plat::tempDir() + "/bench-resume-").value_or("/tmp");
  std::string dir = root + "/resume";
  vxm::resumeWorld real = vxm::resumeRealWorld();
  std::vector<std::string> lanes;
  for (int i = 0; i < 200; i++) {
    vxm::resumeEntry e;
    e.Name = "w" + std::to_string(i);
    e.Dir = root + "/" + e.Name;
    fs::create_directories(e.Dir);
    e.Argv = {"/bin/bash", root + "/lane_launch.sh", e.Name, "BRIEF", "opus"};
    e.Want = "running";
    std::ofstream(e.Dir + "/launch.log") << "2026-12-16T10:00:00Z start on opus\n";
    // resumeSave() gives back an error that tests true on failure; a lane missing from the
    // registry would make the sweep look cheaper.
    if (vxm::resumeSave(dir, e)) state.SkipWithError("could not register a lane");
    // The words of e.Argv joined by blanks. Added to the scan's result, they make lane w7, say,
    // look alive though no such process exists.
    lanes.push_back("/bin/bash " + root + "/lane_launch.sh " + e.Name + " BRIEF opus");
  }
  std::vector<vxm::resumeTab> tabs;
  for (int i = 0; i < 50; i++) {
    vxm::resumeTab t;
    t.id = i + 1;
    t.kind = "agent";
    t.provider = "claude";
    t.title = "tab " + std::to_string(i);
    // Counting from 10000 keeps the number at five digits, so the last group always has the 12
    // digits of a UUID.
    t.sid = "0a1b2c3d-0000-4000-8000-0000000" + std::to_string(10000 + i);
    t.want = "running";
    t.state = "idle";
    t.running = true;
    t.transcript = root + "/" + t.sid + ".jsonl";
    std::ofstream out(t.transcript);
    // 200 lines of over 300 characters give each tab a transcript of more than 60 kB.
    for (int k = 0; k < 200; k++)
      out << R"({"type":"assistant","uuid":"u)" << k
          << R"(","timestamp":"2026-12-16T10:00:00Z","message":{"model":"claude-x","content":[{"type":"text","text":")"
          << std::string(300, 'r') << "\"}]}}\n";
    tabs.push_back(t);
  }
  vxm::resumeWorld w;
  w.now = real.now;
  w.bootTime = real.bootTime;
  w.netOK = [] { return true; };
  w.liveCmdLines = [&] {
    // The real scan still runs here, so a sweep pays its full cost.
    auto v = real.liveCmdLines();
    v.insert(v.end(), lanes.begin(), lanes.end());
    return v;
  };
  int started = 0;
  // Launches nothing and reports success; it only counts.
  w.start = [&](const vxm::resumeEntry&) {
    started++;
    return base::Error{};
  };
  w.tabs.list = [&] { return tabs; };
  vxm::resumeSup sup(dir, w);
  // The first sweep is untimed, so what it does just once stays out of the result.
  sup.sweep();
  for (auto _ : state) sup.sweep();
  // The count includes the untimed sweep, and a single start voids the result.
  if (started) state.SkipWithError("a running lane was started again");
  fs::remove_all(root);
}
BENCHMARK(BM_Sweep200Lanes50Tabs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
