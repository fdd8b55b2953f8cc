// termGrid throughput against libvterm on the same streams: plain ASCII scrolling, SGR-heavy
// colour, CJK, and full-screen random writes (generated here), plus any files of recorded
// output named on the command line. Every stream goes in 32 KiB chunks to an 80 × 24 grid with
// 5000 lines of history (libvterm keeps its scrolled-off lines in a ring of the same size).
// Also the time of snapshot(-1) with 5000 history lines, and the heap a grid holds once its
// history is full. Reports MB/s and the ratio.
//
//   bench_termgrid [google-benchmark flags] [file ...]
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "screen/termgrid.h"

#ifdef VEXMOOR_BENCH_VTERM
extern "C" {
#include <vterm.h>
}
#endif

namespace {

// The cut falls at a fixed byte count, so it can split an escape sequence or a three-byte
// character; a parser has to carry its state from one write to the next.
constexpr size_t kChunk = 32 * 1024;
constexpr size_t kStreamSize = 4 << 20;
constexpr int kHist = 5000;

// The fixed seed makes repeated runs of one build measure the same bytes. A line holds 20 to 79
// characters, so it fits the 80 columns and moves down one row per CR LF without wrapping.
std::string asciiStream() {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kStreamSize) {
    const int len = 20 + int(rng() % 60);
    // About one character in seven is shifted down by 65, which turns 'a'..'z' into the range from
    // space to '9': 'a' (97) becomes 32, a space, and 'z' (122) becomes 57, '9'.
    for (int i = 0; i < len; i++) s.push_back(char('a' + rng() % 26 + (rng() % 7 == 0 ? ' ' - 'a' : 0)));
    s += "\r\n";
  }
  return s;
}

// Eight words of 2 to 7 letters, each with a blank, take 24 to 64 columns, so these lines don't
// wrap either.
std::string sgrStream() {
  std::mt19937 rng(2);
  std::string s;
  char buf[64];
  while (s.size() < kStreamSize) {
    for (int w = 0; w < 8; w++) {
      switch (rng() % 4) {
        case 0: std::snprintf(buf, sizeof buf, "\x1b[38;5;%um", unsigned(rng() % 256)); break;
        case 1:
          std::snprintf(buf, sizeof buf, "\x1b[1;%u;%um", 30 + unsigned(rng() % 8), 40 + unsigned(rng() % 8));
          break;
        case 2:
          std::snprintf(buf, sizeof buf, "\x1b[38;2;%u;%u;%um", unsigned(rng() % 256), unsigned(rng() % 256),
                        unsigned(rng() % 256));
          break;
        default: std::snprintf(buf, sizeof buf, "\x1b[4;7m"); break;
      }
      s += buf;
      for (int i = 0, n = 2 + int(rng() % 6); i < n; i++) s.push_back(char('a' + rng() % 26));
      // The reset comes before the blank, so no attribute reaches the blank or the next word, and
      // each word costs two attribute changes.
      s += "\x1b[0m ";
    }
    s += "\r\n";
  }
  return s;
}

// At most 39 characters a line: even if all are ideographs two columns wide, that is 78 columns,
// still short of a wrap.
std::string cjkStream() {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < kStreamSize) {
    for (int i = 0, n = 10 + int(rng() % 30); i < n; i++) {
      if (rng() % 5 == 0) {
        s.push_back(char('a' + rng() % 26));
      } else {
        // The range ends at 0x9DFF, below the surrogates, so the three-byte form is right for
        // every value. 0x4E00 gives E4 B8 80.
        const unsigned cp = 0x4E00 + rng() % 0x5000;  // CJK ideographs, three bytes each
        s.push_back(char(0xE0 | (cp >> 12)));
        s.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(char(0x80 | (cp & 0x3F)));
      }
    }
    s += "\r\n";
  }
  return s;
}

// No line ends here: each step jumps to a 1-based position on the 24 by 80 screen and writes 1 to
// 12 characters, which can run past the right edge. Half the steps add no erase or colour change.
std::string randomStream() {
  std::mt19937 rng(4);
  std::string s;
  char buf[64];
  while (s.size() < kStreamSize) {
    std::snprintf(buf, sizeof buf, "\x1b[%u;%uH", 1 + unsigned(rng() % 24), 1 + unsigned(rng() % 80));
    s += buf;
    switch (rng() % 6) {
      case 0: s += "\x1b[K"; break;
      case 1:
        std::snprintf(buf, sizeof buf, "\x1b[%um", 31 + unsigned(rng() % 7));
        s += buf;
        break;
      case 2: s += "\x1b[0m"; break;
      default: break;
    }
    for (int i = 0, n = 1 + int(rng() % 12); i < n; i++) s.push_back(char('!' + rng() % 90));
  }
  return s;
}

// The grid is built once per call and kept across iterations, so later passes write into a grid
// that already holds the earlier output. feedVterm does the same with its peer, which keeps the
// two rates comparable.
void feedGrid(benchmark::State& state, const std::string* data) {
  vxm::termGrid g(80, 24, kHist);
  for (auto _ : state) {
    for (size_t at = 0; at < data->size(); at += kChunk) g.write(std::string_view(*data).substr(at, kChunk));
    benchmark::DoNotOptimize(g.ver);
  }
  // This yields the bytes_per_second counter; ratioReporter leaves out any run that lacks it.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data->size()));
}

#ifdef VEXMOOR_BENCH_VTERM
// libvterm's screen layer with its scrolled-off lines kept, as a terminal would keep them.
struct vtermPeer {
  VTerm* vt;
  VTermScreen* screen;
  std::vector<std::vector<VTermScreenCell>> ring;
  size_t next = 0;
  // libvterm keeps the pointer to this table, not a copy, so it has to live as long as `vt`. It
  // also gets `this` as user data, so a peer must stay at the address where it was built.
  VTermScreenCallbacks cb{};

  // vterm_new takes rows first, the reverse of termGrid's 80, 24.
  vtermPeer() : vt(vterm_new(24, 80)), screen(nullptr), ring(kHist) {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    // The lambda captures nothing, so that it converts to a C function pointer; the peer comes
    // back through `user`.
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      auto* p = static_cast<vtermPeer*>(user);
      p->ring[p->next].assign(cells, cells + cols);
      // Once the ring is full the oldest line is overwritten: after slot 4999 comes slot 0.
      p->next = (p->next + 1) % p->ring.size();
      return 1;
    };
    vterm_screen_set_callbacks(screen, &cb, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~vtermPeer() { vterm_free(vt); }
};

void feedVterm(benchmark::State& state, const std::string* data) {
  vtermPeer peer;
  for (auto _ : state) {
    for (size_t at = 0; at < data->size(); at += kChunk) {
      const size_t n = std::min(kChunk, data->size() - at);
      vterm_input_write(peer.vt, data->data() + at, n);
    }
    benchmark::DoNotOptimize(peer.next);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data->size()));
}
#endif

// The fill is outside the timed loop. Lines of the ASCII stream take at most 81 bytes, so its 4
// MiB hold over 51000 of them, far more than the 5000 kept.
void snapshotFull(benchmark::State& state, const std::string* data) {
  vxm::termGrid g(80, 24, kHist);
  g.write(*data);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = g.snapshot(-1);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.counters["history"] = double(std::min<size_t>(g.hist.size(), kHist));
  state.counters["bytes"] = double(bytes);
}

// The heap one grid holds after the ASCII stream has filled its 5000 lines of history.
void memoryFull(benchmark::State& state, const std::string* data) {
  double mb = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    // Allocated after the first reading, so the grid object itself counts too; the second reading
    // is taken while it is still alive.
    auto g = std::make_unique<vxm::termGrid>(80, 24, kHist);
    for (size_t at = 0; at < data->size(); at += kChunk) g->write(std::string_view(*data).substr(at, kChunk));
    mb = double(mallinfo2().uordblks - before) / 1e6;
    benchmark::DoNotOptimize(g->ver);
  }
  state.counters["heap_MB"] = mb;
}

// The console table, then the ratio of every stream: termGrid MB/s over libvterm MB/s.
class ratioReporter : public benchmark::ConsoleReporter {
 public:
  ratioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (auto h = r.counters.find("heap_MB"); h != r.counters.end()) heapMB = h->second.value;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      const size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      // The stream is the part between the first slash and the next one or the end. For
      // "termGrid/ascii" there is no second slash, the length comes out huge and substr cuts it to
      // "ascii", stored under "termGrid".
      rates[name.substr(slash + 1, name.find('/', slash + 1) - slash - 1)][name.substr(0, slash)] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %14s %14s %8s\n", "stream", "termGrid MB/s", "libvterm MB/s", "ratio");
    for (const auto& [stream, by] : rates) {
      const double a = by.count("termGrid") ? by.at("termGrid") / 1e6 : 0;
      // Zero stands for a side that did not run, through a filter or a build without libvterm; the
      // row then shows dashes instead of dividing by it.
      const double b = by.count("libvterm") ? by.at("libvterm") / 1e6 : 0;
      if (b > 0) std::printf("%-28s %14.1f %14.1f %7.2fx\n", stream.c_str(), a, b, a / b);
      else std::printf("%-28s %14.1f %14s %8s\n", stream.c_str(), a, "-", "-");
    }
    // The goals, reported and never enforced: a loaded machine makes any figure worse.
    auto rate = [&](const char* stream, const char* who) {
      auto s = rates.find(stream);
      if (s == rates.end() || !s->second.count(who)) return 0.0;
      return s->second.at(who) / 1e6;
    };
    auto mark = [](bool ok) { return ok ? "met" : "NOT met"; };
    const double ascii = rate("ascii", "termGrid"), sgr = rate("sgr", "termGrid"), peer = rate("sgr", "libvterm");
    std::printf("\ngoals\n");
    if (ascii > 0) std::printf("  ascii >= 150 MB/s: %.1f MB/s, %s\n", ascii, mark(ascii >= 150));
    if (sgr > 0 && peer > 0) std::printf("  sgr >= 1.5x libvterm: %.2fx, %s\n", sgr / peer, mark(sgr >= 1.5 * peer));
    if (heapMB >= 0) std::printf("  heap with 5000 history lines <= 16 MB: %.1f MB, %s\n", heapMB, mark(heapMB <= 16));
  }

 private:
  std::map<std::string, std::map<std::string, double>> rates;
  // Negative until a run reports heap_MB, so a filtered run prints no heap goal.
  double heapMB = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the flags it knows out of argv, so what remains is read as file names.
  benchmark::Initialize(&argc, argv);
  // The benchmarks hold pointers to these strings, so every stream must be added before the first
  // registration, and the vector must outlive the run: growing it later would move them.
  std::vector<std::pair<std::string, std::string>> streams;
  streams.emplace_back("ascii", asciiStream());
  streams.emplace_back("sgr", sgrStream());
  streams.emplace_back("cjk", cjkStream());
  streams.emplace_back("random", randomStream());
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "bench_termgrid: cannot read %s\n", argv[i]);
      return 2;
    }
    std::ostringstream s;
    s << in.rdbuf();
    std::string name = argv[i];
    // Only the last path component is kept, since the reporter splits names at slashes:
    // "/tmp/a/log.txt" becomes "file:log.txt". A name without a slash is kept whole, because npos
    // + 1 is 0.
    name = "file:" + name.substr(name.find_last_of('/') + 1);
    streams.emplace_back(name, s.str());
  }
  for (auto& [name, data] : streams) {
    // The prefixes here and below are the keys that the reporter's table and goals look up, so
    // they must change together.
    benchmark::RegisterBenchmark(("termGrid/" + name).c_str(), feedGrid, &data);
#ifdef VEXMOOR_BENCH_VTERM
    benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), feedVterm, &data);
#endif
  }
  benchmark::RegisterBenchmark("snapshot/5000-history", snapshotFull, &streams[0].second)
      ->Unit(benchmark::kMicrosecond);
  // One fixed iteration, as the result is the heap_MB counter and not the time.
  benchmark::RegisterBenchmark("memory/5000-history", memoryFull, &streams[0].second)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  ratioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
