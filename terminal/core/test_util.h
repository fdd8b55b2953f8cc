// Helpers for the screen engine's tests: a Term that records its answers and clipboard.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "term/check.h"
#include "term/term.h"

/// The copy text of a selection (sel_text).
inline std::string selection(const Term* t, int64_t l0, int c0, int64_t l1, int c1) {
  size_t n = 0;
  char* s = sel_text(t, l0, c0, l1, c1, &n);
  std::string out(s ? s : "", n);
  free(s);
  return out;
}

struct TestTerm {
  Term t;
  std::string replies;
  std::string clip;
  int clip_writes = 0;

  TestTerm(int cols = 80, int rows = 24) {
    term_init(&t, cols, rows);
    t.reply_sink = [](void* c, const char* d, size_t n) { static_cast<TestTerm*>(c)->replies.append(d, n); };
    t.reply_ctx = this;
    t.clip_sink = [](void* c, const char* d, size_t n) {
      auto* self = static_cast<TestTerm*>(c);
      self->clip.assign(d, n);
      self->clip_writes++;
    };
    t.clip_ctx = this;
  }
  ~TestTerm() { term_free(&t); }
  TestTerm(const TestTerm&) = delete;
  TestTerm& operator=(const TestTerm&) = delete;

  void feed(std::string_view s) { vt_feed(&t, s.data(), s.size()); }
  /// Takes the answers so far.
  std::string take() { return std::exchange(replies, std::string()); }
  const Cell& cell(int y, int x) const { return t.grid[t.alt][y][x]; }
  /// The code points of one row of the active screen as UTF-8, right halves skipped,
  /// trailing spaces dropped.
  std::string row(int y) const {
    std::string out;
    for (int x = 0; x < t.cols; x++) {
      const Cell& c = t.grid[t.alt][y][x];
      if (c.wide == WIDE_RIGHT) continue;
      append_cell(out, c.cp);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }
  std::string hist(int k) const {
    const HistLine* h = term_hist_line(&t, k);
    std::string out;
    for (int x = 0; x < h->len; x++) {
      if (h->cells[x].wide == WIDE_RIGHT || h->cells[x].wide == WIDE_FILL) continue;
      append_cell(out, h->cells[x].cp);
    }
    return out;
  }
  std::string text() const {
    char* s = term_text(&t);
    std::string out = s ? s : "";
    free(s);
    return out;
  }
  /// A cell's character with its combining marks (code point 0 as a space).
  void append_cell(std::string& out, uint32_t cp) const {
    char e[TERM_CLUSTER_MAX * 4];
    out.append(e, static_cast<size_t>(term_cell_utf8(&t, cp, e)));
  }
  static void append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
};
