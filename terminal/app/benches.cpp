// The parser benchmark, the reflow benchmark, the replay of recorded output and the copy dump:
// detached terminals (no program behind them), reports written to files only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plat/fs.h"
#include "term/term.h"
#include "termapp/start.h"
#include "termapp/unit.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Leading decimal digits; anything else reads as 0. Sizes above 1000 are taken as 1000, so a
// mistyped size cannot ask for gigabytes of cells.
int size_arg(const char* s) {
  long v = 0;
  for (; s && *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    // Clamped at each digit, so a long number cannot overflow: "2500" reaches 1000 and stays
    // there. "80x24" reads as 80, and a null pointer as 0.
    if (v > 1000) v = 1000;
  }
  return static_cast<int>(v);
}

// An input opened for reading, or null when it cannot be read at all (a folder opens, but its
// first read fails).
FILE* open_input(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  // Reading one byte brings out the error of a folder; the byte is pushed back so that the caller
  // still reads from the start. An empty file is no error.
  int c = fgetc(f);
  if (c == EOF && ferror(f)) {
    fclose(f);
    return nullptr;
  }
  if (c != EOF) ungetc(c, f);
  return f;
}

// The whole file, or false when it cannot be opened or read.
bool read_whole(const char* path, std::string* out) {
  FILE* f = open_input(path);
  if (!f) return false;
  out->clear();
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread gives 0 at the end and on an error alike; only ferror tells them apart.
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string screen_row(const Term* t, int row) {
  std::string s;
  const Cell* cells = t->grid[t->alt][row];
  char u8[TERM_CLUSTER_MAX * 4];
  for (int x = 0; x < t->cols; x++) {
    // The right half of a wide character has no text of its own; its left cell gives the whole
    // character.
    if (cells[x].wide & WIDE_RIGHT) continue;
    // An empty cell becomes a space, so that text after a gap keeps its column.
    int n = term_cell_utf8(t, cells[x].cp ? cells[x].cp : 32, u8);
    s.append(u8, static_cast<size_t>(n));
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

// Feeds the whole input five times to one terminal, so later runs start from the screen and
// history the earlier ones left. Any failure returns 3.
int parse_bench(const char* out_path, const char* cols, const char* rows, const char* input) {
  long chunk = 65536;
  if (plat::hasEnv("VEXMOOR_TERM_BENCH_CHUNK"))
    chunk = strtol(plat::getEnv("VEXMOOR_TERM_BENCH_CHUNK").c_str(), nullptr, 10);
  // Text that is not a number reads as 0 and is refused here too; a step of 0 would never get
  // through the input.
  if (chunk <= 0) return 3;
  std::string data;
  if (!read_whole(input, &data)) return 3;
  Term t{};
  if (!term_init(&t, size_arg(cols), size_arg(rows))) return 3;
  FILE* out = fopen(out_path, "wb");
  if (!out) {
    term_free(&t);
    return 3;
  }
  double best = 1e9;
  int best_run = 0;
  const size_t step = static_cast<size_t>(chunk);
  for (int run = 0; run < 5; run++) {
    auto t0 = Clock::now();
    // The last piece is shorter: 150000 bytes at the default size go in as 65536, 65536 and 18928.
    for (size_t at = 0; at < data.size(); at += step) vt_feed(&t, data.data() + at, std::min(step, data.size() - at));
    double ms = ms_between(t0, Clock::now());
    fprintf(out, "run %d: %.1f ms\n", run, ms);
    if (ms < best) {
      best = ms;
      best_run = run;
    }
  }
  // Megabytes are 10^6 bytes, and bytes / 1000 / ms gives them per second: 50000000 bytes in 250
  // ms are 200 MB/s.
  const double mb = static_cast<double>(data.size()) / 1e6;
  // An empty input takes no time to feed: its rate is 0, not a division by nothing.
  const double rate = best > 0 ? static_cast<double>(data.size()) / 1000.0 / best : 0;
  fprintf(out, "%.1f MB in %.1f ms best of 5 (run %d): %.1f MB/s\n", mb, best, best_run, rate);
  fclose(out);
  term_free(&t);
  return 0;
}

// Fills a terminal with generated lines, then times each resize by itself: first the width sweeps,
// then the height down and up again.
int reflow_bench(const char* path) {
  int sweeps = 2;
  if (plat::hasEnv("VEXMOOR_TERM_BENCH_CYCLES"))
    sweeps = 2 * size_arg(plat::getEnv("VEXMOOR_TERM_BENCH_CYCLES").c_str());
  FILE* out = fopen(path, "wb");
  if (!out) return 3;
  Term t{};
  if (!term_init(&t, 178, 55)) {
    fclose(out);
    return 3;
  }
  // A fixed seed gives the same lines on every run, so reports can be compared; the unsigned
  // product wraps by definition.
  uint32_t x = 1;
  char line[1024];
  for (int k = 0; k < 20055; k++) {
    x = x * 1103515245u + 12345u;
    int g = static_cast<int>((x / 65536) % 400);
    int n = snprintf(line, sizeof line, "\033[3%dm%06d ", k % 8, k);
    // At most 12 + 399 + 6 = 417 bytes of the 1024 are used. A line shows up to 406 columns, three
    // rows at width 178, so width changes have to rewrap it.
    for (int a = 0; a < g; a++) line[n++] = static_cast<char>('a' + (k + 7 * a) % 26);
    memcpy(line + n, "\033[0m\r\n", 6);
    vt_feed(&t, line, static_cast<size_t>(n + 6));
  }
  fprintf(out, "history %d lines at %dx%d\n", t.hist_count, t.cols, t.rows);
  std::vector<double> width, height;
  auto timed = [&t](int c, int r) {
    auto t0 = Clock::now();
    term_resize(&t, c, r);
    return ms_between(t0, Clock::now());
  };
  for (int s = 0; s < sweeps; s++) {
    // A cycle is two sweeps, 39 steps narrower and then 40 wider. The count is therefore even, and
    // the width is back at 178 for the height steps.
    if (s % 2 == 0)
      for (int c = 176; c >= 100; c -= 2) width.push_back(timed(c, 55));
    else
      for (int c = 100; c <= 178; c += 2) width.push_back(timed(c, 55));
  }
  for (int r = 54; r >= 20; r--) height.push_back(timed(178, r));
  for (int r = 20; r <= 55; r++) height.push_back(timed(178, r));
  auto report = [out](const char* label, const std::vector<double>& v) {
    double sum = 0, max = 0;
    for (double d : v) sum += d, max = std::max(max, d);
    fprintf(out, "%s %d, avg %.2f ms, max %.2f ms\n", label, static_cast<int>(v.size()),
            v.empty() ? 0.0 : sum / static_cast<double>(v.size()), max);
  };
  report("width steps: ", width);
  report("height steps:", height);
  fprintf(out, "after: history %d lines at %dx%d\n", t.hist_count, t.cols, t.rows);
  term_free(&t);
  fclose(out);
  return 0;
}

// Plays each file into a terminal of its own and writes the final screen, without the history. A
// file that fails gets a note in the report and the next one goes on.
int replay(const char* out_path, const char* cols, const char* rows, const char* const* files, int count) {
  FILE* out = fopen(out_path, "wb");
  if (!out) return 3;
  const int c = size_arg(cols), r = size_arg(rows);
  std::vector<char> buf(65536);
  for (int i = 0; i < count; i++) {
    fprintf(out, "=== %s\n", files[i]);
    FILE* in = open_input(files[i]);
    Term t{};
    if (!in || !term_init(&t, c, r)) {
      if (in) fclose(in);
      fprintf(out, "(cannot open)\n");
      continue;
    }
    vt_feed(&t, "\r\n\033c\033[H", 7);
    bool cr = false;  // the last byte fed was a CR
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
      size_t from = 0;
      for (size_t k = 0; k < n; k++) {
        if (buf[k] != '\n') continue;
        // A bare LF gets a CR put before it, as a terminal driver does on output. For the first
        // byte of a buffer the byte before it was in the previous read, which cr remembers.
        bool before = k > 0 ? buf[k - 1] == '\r' : cr;
        if (before) continue;
        // Feeds what came before the LF, then the pair in its place: "a\nb\r\nc" goes in as "a",
        // "\r\n" and "b\r\nc".
        vt_feed(&t, buf.data() + from, k - from);
        vt_feed(&t, "\r\n", 2);
        from = k + 1;
      }
      vt_feed(&t, buf.data() + from, n - from);
      cr = buf[n - 1] == '\r';
    }
    fclose(in);
    for (int y = 0; y < t.rows; y++) fprintf(out, "%s\n", screen_row(&t, y).c_str());
    term_free(&t);
  }
  fclose(out);
  return 0;
}

// Writes the text of history and screen twice, as the plain and the clean copy give it. Returns 4
// when the terminal cannot be set up and 3 when a file cannot be opened.
int copy_dump(const char* out_path, const char* cols, const char* rows, const char* file) {
  FILE* in = open_input(file);
  if (!in) return 3;
  Term t{};
  if (!term_init(&t, size_arg(cols), size_arg(rows))) {
    fclose(in);
    return 4;
  }
  std::vector<char> buf(65536);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) vt_feed(&t, buf.data(), n);
  fclose(in);
  // Lines are numbered across history and screen: with base_line 100, 40 history lines and 24 rows
  // the selection runs from 60 to 123.
  const int64_t first = t.base_line - t.hist_count, last = t.base_line + t.rows - 1;
  size_t plain_len = 0, clean_len = 0;
  char* plain = sel_text(&t, first, 0, last, t.cols - 1, &plain_len);
  char* clean = sel_text_clean(&t, first, 0, last, t.cols - 1, t.cols, &clean_len);
  int rc = 0;
  if (FILE* out = fopen(out_path, "wb")) {
    // The lengths bound the output, and a null text prints as an empty one.
    fprintf(out, "--- plain\n%.*s\n--- clean\n%.*s\n", plain ? static_cast<int>(plain_len) : 0, plain ? plain : "",
            clean ? static_cast<int>(clean_len) : 0, clean ? clean : "");
    fclose(out);
  } else {
    rc = 3;
  }
  // Both texts belong to this function and are freed even when the report could not be opened;
  // free accepts null.
  free(plain);
  free(clean);
  term_free(&t);
  return rc;
}
