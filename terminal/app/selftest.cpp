// The start-up self-test (one real shell tab, no window) and the resize benchmark with the two
// reflow checks it reports.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "termapp/start.h"
#include "termapp/tab.h"

namespace {

// Checks and times the terminal engine, and writes the results to a report at a given path.
// bench_resize fills 16 terminals with repeatable text, runs the two reflow checks on separate
// terminals, then times series of resizes on its own set. term_resize may leave part of the
// history uncut, so bench_settle has to finish that work before contents are compared.
// selftest_run instead drives one shell tab, polling its output until a typed command has taken
// effect or time runs out.
double ms_since(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// Filler words; the source position is 18 bytes with its line number.
const char* const kWords[15] = {"the",
                                "terminal",
                                "Claude",
                                "\033[1mbuild\033[0m",
                                "\033[32mpassed\033[0m",
                                "src/term/vt.c:2810",
                                "\033[38;2;255;166;13mwarning\033[0m",
                                "日本語",
                                "→",
                                "✓",
                                "reflow",
                                "scrollback",
                                "a",
                                "of",
                                "and"};

// Borrows its cells from a terminal's history or grid, so it is good only until that terminal
// changes. The default value stands for a line that does not exist.
struct Line {
  const Cell* cells = nullptr;
  int len = 0;
  bool wrap = false;
};

// Numbers run from the oldest history line down through the screen. With 100 history lines and 40
// rows, 99 is the newest history line, 100 is row 0 and 140 gives an empty Line. On the alternate
// screen the history numbers give an empty Line too.
Line line_of(const Term* t, int n) {
  Line l;
  if (n < t->hist_count && !t->alt) {
    const HistLine* h = term_hist_line(t, n);
    l.cells = h->cells;
    l.len = h->len;
    l.wrap = h->wrap != 0;
  } else if (n >= t->hist_count && n - t->hist_count < t->rows) {
    int row = n - t->hist_count;
    l.cells = t->grid[t->alt][row];
    l.len = t->cols;
    l.wrap = t->wrapped[t->alt][row] != 0;
  }
  return l;
}

// The shorter line is padded with spaces of foreground 0, so a history line stored without its
// blank tail still matches a full-width screen row. Character, foreground and wrap flag are
// compared, nothing else.
bool lines_agree(const Line& a, const Line& b) {
  if (a.wrap != b.wrap) return false;
  int n = std::max(a.len, b.len);
  for (int i = 0; i < n; i++) {
    uint32_t ca = i < a.len ? a.cells[i].cp : 32, cb = i < b.len ? b.cells[i].cp : 32;
    uint32_t fa = i < a.len ? a.cells[i].fg : 0, fb = i < b.len ? b.cells[i].fg : 0;
    if (ca != cb || fa != fb) return false;
  }
  return true;
}

// Overwrites the terminal without freeing it, so it must not be given one in use. After false the
// callers do not free it.
bool make_filled(Term* t, int lines) {
  *t = Term{};
  if (!term_init(t, 120, 40)) return false;
  bench_fill(t, lines);
  return true;
}

std::string row_text(const Term* t, int row) {
  std::string s;
  const Cell* cells = t->grid[t->alt][row];
  for (int x = 0; x < t->cols; x++) {
    // The right half of a wide character is skipped, as the character was already written from its
    // left half.
    if (cells[x].wide == WIDE_RIGHT) continue;
    // A cell holding 0 is written as a space, which keeps later text in its column.
    uint32_t cp = cells[x].cp ? cells[x].cp : 32;
    char b[4];
    int n;
    if (cp < 0x80) {
      b[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      b[0] = static_cast<char>(0xC0 | cp >> 6);
      b[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      // For example U+2192, the arrow among the filler words, becomes the bytes E2 86 92.
      b[0] = static_cast<char>(0xE0 | cp >> 12);
      b[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | cp >> 18);
      b[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      b[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      b[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    s.append(b, static_cast<size_t>(n));
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// The generator starts from 1 on each call, so equal line counts give equal text. Both reflow
// checks rely on this to get two identical terminals.
void bench_fill(Term* t, int lines) {
  uint32_t x = 1;
  auto step = [&x] {
    x = x * 1103515245u + 12345u;
    return x / 65536;
  };
  std::string line;
  for (int k = 0; k < lines; k++) {
    uint32_t r = step();
    // Lengths are in bytes, escape sequences included. Most lines aim at 0 to 109; when r divides
    // by 7 the aim is 200 to 499, which forces wrapping at 120 columns. The first r is 16838,
    // which leaves 3 by 7, so that line aims at 16838 % 110 = 8. Whole words are added, so a line
    // can overshoot.
    size_t target = r % 7 ? r % 110 : ((x / 256) % 300) + 200;
    line.clear();
    while (target && line.size() < target) {
      line += kWords[step() % 15];
      line += ' ';
    }
    line += "\r\n";
    vt_feed(t, line.data(), line.size());
  }
}

void bench_settle(Term* t) {
  if (!t->reflow_pending) return;
  reflow_main(t, t->cols, t->rows, 0);
  t->reflow_width = t->cols;
  t->reflow_pending = 0;
  t->changed = 1;
}

// Puts two equal terminals through the same sizes, one with deferred reflow and one with full
// reflow at each step, and compares the results. `*kept` receives how many more history lines the
// deferred one holds; it is left untouched when a terminal cannot be made.
int reflow_check(int lines, int* kept) {
  Term a{}, b{};
  if (!make_filled(&a, lines)) return 0;
  if (!make_filled(&b, lines)) {
    term_free(&a);
    return 0;
  }
  for (int i = 0; i < 60; i++) {
    // Shrinks from 120x40 to 62x31 at step 29, then grows from 60x30 to 147x44 at step 59.
    int c = i < 30 ? 120 - 2 * i : 3 * i - 30, r = i < 30 ? 40 - i / 3 : 30 + (i - 30) / 2;
    term_resize(&a, c, r);
    // The flag is shared by all terminals, so it is raised for B's resize alone. Left on, it would
    // give A the full reflow too and the comparison would show nothing.
    engineState().g_reflow_all = 1;
    term_resize(&b, c, r);
    engineState().g_reflow_all = 0;
  }
  bench_settle(&a);
  int k = a.hist_count - b.hist_count;
  *kept = k;
  bool ok = k >= 0 && a.cols == b.cols && a.rows == b.rows && a.cx == b.cx && a.cy == b.cy;
  // When B's ring overflowed, its oldest line is a fragment that each terminal's ring cut at a
  // different place: the comparison starts at B's first whole line (the rows line up from
  // the end, where both hold the same text).
  int first = 0;
  if (b.base_line - b.hist_count > 0) {
    while (first < b.hist_count && term_hist_line(&b, first)->wrap != 0) first++;
    first++;
  }
  for (int n = first; ok && n < b.hist_count + b.rows; n++) ok = lines_agree(line_of(&b, n), line_of(&a, k + n));
  ok = ok && a.reflow_width == a.cols;
  term_free(&a);
  term_free(&b);
  return ok ? 1 : 0;
}

int reflow_roundtrip() {
  Term a{}, b{};
  if (!make_filled(&a, 3000)) return 0;
  if (!make_filled(&b, 3000)) {
    term_free(&a);
    return 0;
  }
  // The sizes jump about instead of sliding: 120x40, 83x39, 116x38 and so on, between 51 and 120
  // columns and 32 and 40 rows.
  for (int i = 0; i < 60; i++) term_resize(&a, 120 - (37 * i) % 70, 40 - i % 9);
  term_resize(&a, 120, 40);
  bench_settle(&a);
  char* ta = term_text(&a);
  char* tb = term_text(&b);
  bool ok = ta && tb && strcmp(ta, tb) == 0;
  free(ta);
  free(tb);
  term_free(&a);
  term_free(&b);
  return ok ? 1 : 0;
}

// One time covers the same step on all n terminals. `count` must be at least 1, since the
// percentiles index into the times. The terminals keep their last size for the next series.
void bench_series(FILE* out, const char* label, Term* terms, int n, const int (*steps)[2], int count) {
  std::vector<double> times;
  double total = 0;
  for (int s = 0; s < count; s++) {
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < n; k++) term_resize(&terms[k], steps[s][0], steps[s][1]);
    double ms = ms_since(t0);
    times.push_back(ms);
    total += ms;
  }
  std::sort(times.begin(), times.end());
  const size_t L = times.size();
  fprintf(out, "%-26s %4d steps  p50 %7.2f  p90 %7.2f  max %7.2f ms  total %8.1f ms\n", label, count, times[L / 2],
          times[L * 9 / 10], times[L - 1], total);
}

// Returns 3 when the report cannot be opened or a terminal cannot be made. A failed check only
// prints NO; the result is still 0.
int bench_resize(const char* path) {
  FILE* out = fopen(path, "wb");
  if (!out) return 3;
  constexpr int kTerms = 16, kLines = 20040;
  std::vector<Term> terms(kTerms);
  int made = 0;
  // Frees just the terminals counted in `made`, so a failure halfway through the filling does not
  // touch the rest.
  auto done = [&](int code) {
    for (int k = 0; k < made; k++) term_free(&terms[static_cast<size_t>(k)]);
    fclose(out);
    return code;
  };
  for (int k = 0; k < kTerms; k++) {
    auto t0 = std::chrono::steady_clock::now();
    if (!make_filled(&terms[static_cast<size_t>(k)], kLines)) return done(3);
    made++;
    if (k == 0)
      fprintf(out, "filled %d lines of scrollback + %dx%d screen in %.1f ms\n", terms[0].hist_count, terms[0].cols,
              terms[0].rows, ms_since(t0));
  }
  int drag[240][2], tall[120][2], wide[120][2];
  for (int l = 0; l < 240; l++) {
    // m climbs from 0 to 119 and returns, taking the size from 120x40 down to about 60x21 and
    // back. The `l % 2` makes the width jitter by a column.
    int m = l < 120 ? l : 239 - l;
    drag[l][0] = 120 - m / 2 - l % 2;
    drag[l][1] = 40 - m * 171 / 1024;
  }
  for (int l = 0; l < 120; l++) {
    int m = l < 60 ? l : 119 - l;
    tall[l][0] = 120;
    tall[l][1] = 40 - m * 171 / 512 - l % 2;
    wide[l][0] = 120 - m;
    wide[l][1] = 40;
  }
  int kept5 = 0, kept20 = 0;
  bool ok5 = reflow_check(5000, &kept5) && kept5 == 0;
  bool ok20 = reflow_check(kLines, &kept20);
  fprintf(out,
          "tail reflow + settle == full reflow: %s (5,000 lines), %s (full scrollback; it kept %d more old lines)\n",
          ok5 ? "yes" : "NO", ok20 ? "yes" : "NO", kept20);
  fprintf(out, "60 resizes and back == never resized: %s\n", reflow_roundtrip() ? "yes" : "NO");
  for (int n : {1, kTerms}) {
    fprintf(out, "-- %d tab%s, each with full scrollback\n", n, n >= 2 ? "s" : "");
    bench_series(out, "corner drag (cols+rows)", terms.data(), n, drag, 240);
    bench_series(out, "bottom edge (rows only)", terms.data(), n, tall, 120);
    bench_series(out, "side edge (cols only)", terms.data(), n, wide, 120);
    // Repeated so that the settling timed below follows a drag that changed the width; its last
    // step is 119x40.
    bench_series(out, "corner drag (cols+rows)", terms.data(), n, drag, 240);
    int needed = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < n; k++) {
      // Counted before settling, which clears the flag.
      needed += terms[static_cast<size_t>(k)].reflow_pending ? 1 : 0;
      bench_settle(&terms[static_cast<size_t>(k)]);
    }
    fprintf(out, "%-26s %4d tabs   once, after the drag: %.2f ms\n", "settle (rest of history)", needed, ms_since(t0));
  }
  return done(0);
}

// Returns 0 when the command was seen to finish, 1 when it was not within 20 seconds, 2 without a
// tab and 3 without a report file.
int selftest_run(const char* path) {
  auto start = std::chrono::steady_clock::now();
  tabReg().g_cols = 100;
  tabReg().g_rows = 30;
  Tab* t = tab_create_ex(nullptr, 0, -1, nullptr, nullptr, nullptr, 0);
  if (!t) return 2;
  // The doubled backslashes reach the shell as text, so its own printf produces the colours. The
  // final \r acts as the Enter key.
  static const char kCmd[] = "cd /tmp && printf '\\033[1;32mSELFTEST\\033[0m %s\\n' \"$PWD\" && tput cols\r";
  static_assert(sizeof kCmd - 1 == 71);
  int phase = 0;
  auto written = start;
  while (ms_since(start) < 20000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The checks below read state that the shell's output sets, so the output is taken in first on
    // each round.
    tab_drain(t);
    if (phase == 0 && strchr(t->term.cwd, '/') && ms_since(start) > 1500) {
      if (t->term.nmarks > 0) t->term.cmd_seen = 1;
      tab_write(t, kCmd, sizeof kCmd - 1);
      phase = 1;
      written = std::chrono::steady_clock::now();
    } else if (phase == 1 && strcmp(t->term.cwd, "/tmp") == 0) {
      // The command's output belongs in the report: a shell that reports its command lines
      // clears the line at the prompt after the command, once it has finished.
      bool back = t->term.last_cmd[0] == 0;
      // A shell that does not report its command lines leaves last_cmd empty throughout, so for it
      // the half second is the only wait for output.
      if (ms_since(written) > 500 && back) {
        phase = 2;
        break;
      }
    }
  }
  FILE* out = fopen(path, "wb");
  if (!out) {
    tab_teardown(t);
    return 3;
  }
  // Written after a timeout too: phase 0 means the command was never typed, 1 that its end was not
  // seen.
  fprintf(out, "conpty=%s\n", launchCfg().g_conpty_kind);
  fprintf(out, "phase=%d cwd=%s cols=%d rows=%d hist=%d\n", phase, t->term.cwd, t->term.cols, t->term.rows,
          t->term.hist_count);
  fprintf(out, "title=%s\n----\n", t->term.title);
  for (int y = 0; y < t->term.rows; y++) fprintf(out, "%s\n", row_text(&t->term, y).c_str());
  fclose(out);
  tab_teardown(t);
  return phase == 2 ? 0 : 1;
}
