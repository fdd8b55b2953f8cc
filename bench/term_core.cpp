// The terminal screen engine's parse + model throughput on generated streams (ASCII
// scrolling, SGR colour, CJK, random cursor writes) and on any files named on the command
// line, fed in 64 KiB pieces to an 80×24 Term with its 20000-line history; libvterm (bench
// only) parses the same bytes into its screen with a history ring of the same size in the
// same run. Each round feeds each side once, in alternating order; the figures are medians of
// the rounds, in megabytes per second of processor time (a loaded machine changes that less
// than wall time). Then the time of term_snapshot over a full history. Reports; never fails.
//
//   bench_term_core [--mb N] [--rounds R] [FILE...]   (N MB per generated stream, default 20;
//                                                      R rounds, default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "term/term.h"

#ifdef VEXMOOR_BENCH_VTERM
#include <vterm.h>
#endif

namespace {

constexpr size_t kChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

std::string ascii_scroll(size_t size, std::mt19937& rng) {
  std::string s;
  s.reserve(size + 128);
  while (s.size() < size) {
    int len = 20 + static_cast<int>(rng() % 80);
    for (int i = 0; i < len; i++) s += static_cast<char>(' ' + rng() % 95);
    s += "\r\n";
  }
  return s;
}

std::string sgr_colour(size_t size, std::mt19937& rng) {
  std::string s;
  s.reserve(size + 128);
  char buf[64];
  while (s.size() < size) {
    for (int k = 0; k < 8; k++) {
      switch (rng() % 4) {
        case 0:
          snprintf(buf, sizeof buf, "\033[%u;%um", static_cast<unsigned>(30 + rng() % 8),
                   static_cast<unsigned>(40 + rng() % 8));
          break;
        case 1: snprintf(buf, sizeof buf, "\033[38;5;%um", static_cast<unsigned>(rng() % 256)); break;
        case 2:
          snprintf(buf, sizeof buf, "\033[1;48;2;%u;%u;%um", static_cast<unsigned>(rng() % 256),
                   static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256));
          break;
        default: snprintf(buf, sizeof buf, "\033[0m"); break;
      }
      s += buf;
      for (int i = 0; i < 6; i++) s += static_cast<char>('a' + rng() % 26);
    }
    s += "\033[0m\r\n";
  }
  return s;
}

std::string cjk(size_t size, std::mt19937& rng) {
  std::string s;
  s.reserve(size + 128);
  while (s.size() < size) {
    int len = 10 + static_cast<int>(rng() % 40);
    for (int i = 0; i < len; i++) {
      uint32_t cp = 0x4E00 + rng() % 0x5000;
      s += static_cast<char>(0xE0 | cp >> 12);
      s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
      if (rng() % 8 == 0) s += ' ';
    }
    s += "\r\n";
  }
  return s;
}

std::string cursor_writes(size_t size, std::mt19937& rng) {
  std::string s;
  s.reserve(size + 128);
  char buf[32];
  while (s.size() < size) {
    snprintf(buf, sizeof buf, "\033[%u;%uH", static_cast<unsigned>(1 + rng() % 24),
             static_cast<unsigned>(1 + rng() % 80));
    s += buf;
    int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; i++) s += static_cast<char>('!' + rng() % 94);
  }
  return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// This process's processor time in seconds.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One feed of the whole stream into a fresh terminal: MB per processor second. `warm`: the
// terminal is fed the stream once before the timed feed, so its history lines are all in
// place (what a long-lived tab has) and the figure leaves out their first allocation, which
// on a virtual machine that backs each new page on its first touch costs as much as the rest.
double feed_term(const std::string& data, bool warm = false) {
  Term t;
  if (!term_init(&t, 80, 24)) return 0;
  if (warm)
    for (size_t at = 0; at < data.size(); at += kChunk)
      vt_feed(&t, data.data() + at, std::min(kChunk, data.size() - at));
  double c0 = cpu_now();
  for (size_t at = 0; at < data.size(); at += kChunk) vt_feed(&t, data.data() + at, std::min(kChunk, data.size() - at));
  double s = cpu_now() - c0;
  term_free(&t);
  return data.size() / 1e6 / s;
}

#ifdef VEXMOOR_BENCH_VTERM
struct VtermPeer {
  VTerm* vt;
  VTermScreen* screen;
  std::vector<std::vector<VTermScreenCell>> ring;
  size_t next = 0;
  VTermScreenCallbacks cb{};

  VtermPeer() : vt(vterm_new(24, 80)), screen(nullptr), ring(TERM_HIST) {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    cb.sb_pushline = [](int cols, const VTermScreenCell* cells, void* user) {
      auto* p = static_cast<VtermPeer*>(user);
      p->ring[p->next].assign(cells, cells + cols);
      p->next = (p->next + 1) % p->ring.size();
      return 1;
    };
    vterm_screen_set_callbacks(screen, &cb, this);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
  }
  ~VtermPeer() { vterm_free(vt); }
};

double feed_vterm(const std::string& data, bool warm = false) {
  VtermPeer peer;
  if (warm)
    for (size_t at = 0; at < data.size(); at += kChunk)
      vterm_input_write(peer.vt, data.data() + at, std::min(kChunk, data.size() - at));
  double c0 = cpu_now();
  for (size_t at = 0; at < data.size(); at += kChunk)
    vterm_input_write(peer.vt, data.data() + at, std::min(kChunk, data.size() - at));
  return data.size() / 1e6 / (cpu_now() - c0);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 20;
  int rounds = 5;
  std::vector<std::pair<std::string, std::string>> streams;
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--mb") && i + 1 < argc) {
      mb = static_cast<size_t>(std::max(1, atoi(argv[++i])));
    } else if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else {
      files.push_back(argv[i]);
    }
  }
  std::mt19937 rng(7);
  const size_t size = mb << 20;
  streams.emplace_back("ascii scroll", ascii_scroll(size, rng));
  streams.emplace_back("sgr colour", sgr_colour(size, rng));
  streams.emplace_back("cjk", cjk(size, rng));
  streams.emplace_back("cursor writes", cursor_writes(size, rng));
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad() && !data.empty()) streams.emplace_back(f, std::move(data));
  }
  printf("%-32s %10s %16s %16s %8s   (MB per processor second, medians of %d rounds)\n", "stream", "MB", "vexmoor",
         "libvterm", "ratio", rounds);
  for (bool warm : {false, true}) {
    if (warm) printf("the same, each terminal fed the stream once before the timed feed:\n");
    for (const auto& [streamName, data] : streams) {
      std::vector<double> ours, peer;
      for (int r = 0; r < rounds; r++) {
        // Alternating which side goes first, so neither always finds the caches the other left.
        bool oursFirst = r % 2 == 0;
        if (oursFirst) ours.push_back(feed_term(data, warm));
#ifdef VEXMOOR_BENCH_VTERM
        peer.push_back(feed_vterm(data, warm));
#endif
        if (!oursFirst) ours.push_back(feed_term(data, warm));
      }
      const std::string name = warm ? streamName + ", history in place" : streamName;
      double o = median(ours), p = median(peer);
      if (p > 0) {
        printf("%-32s %10.1f %16.1f %16.1f %8.2f\n", name.c_str(), data.size() / 1e6, o, p, o / p);
        printf("bench-row: terminal engine, %s (MB per processor second) | %.1f | libvterm %.1f | %.2fx\n",
               name.c_str(), o, p, o / p);
      } else {
        printf("%-32s %10.1f %16.1f %16s %8s\n", name.c_str(), data.size() / 1e6, o, "-", "-");
      }
    }
  }
  // A snapshot of a full history.
  Term t;
  if (term_init(&t, 80, 24)) {
    std::string fill = streams[0].second.substr(0, 4u << 20);
    vt_feed(&t, fill.data(), fill.size());
    double best = 1e9;
    uint64_t bytes = 0;
    for (int r = 0; r < 5; r++) {
      StrBuf b{};
      auto t0 = Clock::now();
      term_snapshot(&t, &b);
      best = std::min(best, seconds(Clock::now() - t0));
      bytes = b.len;
      sb_free(&b);
    }
    printf("term_snapshot of %d history lines: %.2f ms, %.1f MB\n", t.hist_count, best * 1e3, bytes / 1e6);
    term_free(&t);
  }
  return 0;
}
