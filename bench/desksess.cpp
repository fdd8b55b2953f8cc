// `vxm desk session`: the listing of a desk host with 100 agent tabs beside a bare "list" round
// trip on the same socket (goal: within 1.5 times of it), and the tail of an 8 MiB Claude
// transcript beside reading and splitting the same file (goal: within 2 times). Reports only.
//
//   bench_desksess [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/xdcall.h"
#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "deskhost/desksess.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "xdsocket.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Made on first use and kept for the whole run, so the host's state, its socket setting and the
// transcript share one folder; /tmp stands in if it can't be made.
const std::string& root() {
  static const std::string dir = plat::makeTempDir(plat::tempDir() + "/bench-desksess-").value_or("/tmp");
  return dir;
}

// A host in this process with 100 agent tabs (no programs) serving its socket.
struct hostWith100 {
  // The order of these members matters: the client is built on out and the host on the client, and
  // destruction runs in reverse, so each outlives what was built from it.
  std::shared_ptr<base::BufferWriter> out = std::make_shared<base::BufferWriter>();
  std::unique_ptr<vxm::client> c =
      vxm::newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
  std::unique_ptr<vxm::deskHost> host;
  std::shared_ptr<vxm::xdSocket> sock;
  std::thread serve;

  // The environment is set before the host is built and the serving thread starts, so whatever
  // either reads from it is already in place.
  hostWith100() {
    plat::setEnv("VEXMOOR_XD", "1");
    plat::setEnv("VEXMOOR_XD_DIR", root() + "/xd");
    plat::setEnv("VEXMOOR_ZEZAZE_DIR", root() + "/state");
    host = std::make_unique<vxm::deskHost>(*c, out);
    host->stateDir = root() + "/state";
    host->home = root();
    fs::create_directories(host->stateDir);
    // Even tabs are claude and odd ones codex, fifty of each. BM_DeskSessionList checks for
    // exactly this total, so the two numbers must change together.
    for (int i = 0; i < 100; i++)
      host->newTab("agent", i % 2 ? "codex" : "claude", "Session " + std::to_string(i), "sid-" + std::to_string(i),
                   root());
    sock = std::make_shared<vxm::xdSocket>(*host);
    // The thread holds this object's address, so the object must stay where it is until the join.
    serve = std::thread([this] { sock->xdServe(); });
    // Serving starts on another thread, so this polls every 5 ms, for at most 10 s, until the host
    // reports a socket.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (host->xdSockNow().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }
  // Cancel comes before join, which waits for xdServe to return. The socket was built on the host,
  // so it is let go before the host shuts down.
  ~hostWith100() {
    host->cancel();
    serve.join();
    sock.reset();
    host->shutdown();
  }
};

// Both socket benchmarks share this one host, built by whichever runs first. It is held by a plain
// pointer, so its destructor does not run at exit.
hostWith100& host() {
  static hostWith100* h = new hostWith100();
  return *h;
}

void BM_BareListRoundTrip(benchmark::State& state) {
  // Called ahead of the loop so that building the host and its tabs stays out of the timing.
  host();
  for (auto _ : state) {
    nlohmann::json r;
    if (vxm::xdCall(&r, 5s, {{"op", "list"}})) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareListRoundTrip)->Unit(benchmark::kMillisecond);

void BM_DeskSessionList(benchmark::State& state) {
  host();
  // These are the same state folder and home the host was given, so the listing looks at that
  // host's tabs.
  vxm::deskSessEnv e{root() + "/state", root()};
  for (auto _ : state) {
    auto rows = vxm::deskSessList(e);
    if (!rows || rows->size() != 100) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DeskSessionList)->Unit(benchmark::kMillisecond);

const std::string& transcript() {
  // The lambda runs once, so both transcript benchmarks read the same bytes. The stream closes as
  // it returns, which flushes the file before a reader opens it.
  static const std::string path = [] {
    std::string p = root() + "/t.jsonl";
    std::ofstream f(p, std::ios::binary);
    size_t size = 0;
    // The size is tested before each record, so the file ends with the record that reaches 8 MiB
    // and may run slightly over.
    for (int i = 0; size < (8u << 20); i++) {
      // The mix of a working session: prompts, answers, tool calls (one in eight edits a file)
      // and their results.
      nlohmann::json j;
      switch (i % 4) {
        case 0:
          j = {{"type", "user"},
               {"message", {{"role", "user"}, {"content", "please make step " + std::to_string(i) + " work"}}}};
          break;
        case 1:
          j = {{"type", "assistant"},
               {"message",
                {{"usage", {{"output_tokens", 120}}},
                 {"content", {{{"type", "text"}, {"text", std::string(900, 'a')}}}}}}};
          break;
        // Records 2, 10, 18 and 26 are edits, 6 and 14 are Bash calls. With i % 32 the edits keep
        // returning to four files: f2, f10, f18 and f26.
        case 2:
          j = {{"type", "assistant"},
               {"message",
                {{"content",
                  {i % 8 == 2 ? nlohmann::json{{"type", "tool_use"},
                                               {"name", "Edit"},
                                               {"input",
                                                {{"file_path", "/src/f" + std::to_string(i % 32) + ".cpp"},
                                                 {"old_string", "int a;\n  int b;\n"},
                                                 {"new_string", "int a = 0;\n  int b = 0;\n"}}}}
                              : nlohmann::json{
                                    {"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "make test"}}}}}}}}};
          break;
        default:
          j = {{"type", "user"},
               {"message", {{"content", {{{"type", "tool_result"}, {"content", std::string(1500, 'r')}}}}}}};
      }
      // JSON escapes the newlines inside the edit strings, so they don't break a record in two.
      std::string line = base::jsonEncode(j) + "\n";
      size += line.size();
      f << line;
    }
    return p;
  }();
  return path;
}

void BM_ReadAndSplit(benchmark::State& state) {
  const std::string& p = transcript();
  for (auto _ : state) {
    std::ifstream f(p, std::ios::binary);
    f.seekg(0, std::ios::end);
    std::string buf(static_cast<size_t>(f.tellg()), '\0');
    f.seekg(0);
    f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The lines are views into buf, so splitting copies no text; they are valid only while buf
    // lives, within one iteration.
    std::vector<std::string_view> lines;
    for (size_t i = 0; i < buf.size();) {
      size_t nl = buf.find('\n', i);
      // A last line without a newline ends at the buffer's end: "ab\ncd" yields "ab", then "cd",
      // and i becomes 6, past the size of 5. A closing newline adds no empty line.
      if (nl == std::string::npos) nl = buf.size();
      lines.emplace_back(buf.data() + i, nl - i);
      i = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ReadAndSplit)->Unit(benchmark::kMillisecond);

void BM_SessTail(benchmark::State& state) {
  // Fetched before the loop so that writing the transcript is not timed.
  const std::string& p = transcript();
  for (auto _ : state) {
    auto t = vxm::sessTailFile("claude", p, 20);
    if (!t) state.SkipWithError("tail failed");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_SessTail)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
