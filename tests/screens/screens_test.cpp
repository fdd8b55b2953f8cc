// The two screen models side by side: the box console's termGrid and the terminal's engine,
// fed the same bytes, show the same characters with the cursor in the same place; and an
// engine fed termGrid's snapshot shows what an engine fed the bytes shows. The recordings
// are the fixtures of both models.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "screen/termgrid.h"
#include "term/term.h"

namespace {

struct engine {
  std::unique_ptr<Term> t = std::make_unique<Term>();
  engine(int cols, int rows) { term_init(t.get(), cols, rows); }
  ~engine() { term_free(t.get()); }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;
  void feed(std::string_view s) { vt_feed(t.get(), s.data(), s.size()); }
};

// What a person sees: each row's characters (right halves skipped, trailing blanks dropped)
// and the cursor, each character with the combining marks drawn over it.
struct view {
  std::vector<std::string> rows;
  int cx = 0, cy = 0;
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

view seen(const vxm::termGrid& g) {
  view v{{}, g.cx, g.cy};
  for (const vxm::gRow& row : g.screen()) {
    std::string s;
    for (int x = 0; x < g.cols; x++) {
      const vxm::gCell& c = row.c[size_t(x)];
      if (c.fl & vxm::flCont) continue;
      base::appendRune(s, c.ch == 0 ? U' ' : char32_t(c.ch));
      s += vxm::marksOf(row, c);
    }
    v.rows.push_back(trimmed(std::move(s)));
  }
  return v;
}

view seen(const engine& e) {
  const Term& t = *e.t;
  view v{{}, t.cx, t.cy};
  for (int y = 0; y < t.rows; y++) {
    std::string s;
    for (int x = 0; x < t.cols; x++) {
      const Cell& c = t.grid[t.alt][y][x];
      if (c.wide == WIDE_RIGHT) continue;
      if (c.cp == 0) {
        s += ' ';
        continue;
      }
      char text[TERM_CLUSTER_MAX * 4];
      s.append(text, size_t(term_cell_utf8(&t, c.cp, text)));
    }
    v.rows.push_back(trimmed(std::move(s)));
  }
  return v;
}

// Empty when both show the same, else the first difference.
std::string differ(const view& a, const view& b) {
  for (size_t y = 0; y < std::min(a.rows.size(), b.rows.size()); y++)
    if (a.rows[y] != b.rows[y]) return fmt::format("row {}: {:?} vs {:?}", y, a.rows[y], b.rows[y]);
  if (a.rows.size() != b.rows.size()) return "rows";
  if (a.cx != b.cx || a.cy != b.cy) return fmt::format("cursor {},{} vs {},{}", a.cx, a.cy, b.cx, b.cy);
  return {};
}

std::string fixture(const std::string& rel) {
  std::ifstream in(std::filesystem::path(VXM_SOURCE_DIR) / rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// Saved cursors on each screen, tab stops, origin mode, the column after inserting and
// deleting lines, a tab under a pending wrap.
// clang-format off
const char* kCursorCases[] = {
    "\x1b[3;1Hmain\x1b[?1049h\x1b[5;1H\x1b" "7\x1b" "8\x1b[?1049lX",
    "\x1b[2;3H\x1b" "7\x1b[?1049h\x1b[4;4H\x1b" "7\x1b[?1049l\x1b" "8X",
    "\x1b[2;3H\x1b[?1049h\x1b[4;4H\x1b[?1048h\x1b[1;1H\x1b[?1048lY",
    "abc\x1b[31m\x1b" "8X",
    "\x1b[1;5H\x1bH\r\tX\tY",
    "\x1b[3g\tX",
    "\x1b[1;9H\x1b[g\r\tX",
    "\x1b[1;11H\x1bH\x1b[1;12H\x1b[ZX\x1b[3ZY",
    "\x1b[2IX",
    "xxxxxxxxxxxxxxxxxxxx\tY",
    "\x1b[3;5r\x1b[?6h\x1b[1;1HX",
    "\x1b[3;5r\x1b[?6h\x1b[9;1HX",
    "\x1b[3;5r\x1b[?6h\x1b[2dX",
    "\x1b[?6h\x1b[3;5rX",
    "\x1b[3;5r\x1b[?6h\x1b" "7\x1b[?6l\x1b" "8\x1b[1;1HX",
    "\x1b[3;5r\x1b[?6h\x1b[?6l\x1b[2;2HX",
    "abc\x1b[1;3H\x1b[LX",
    "abc\r\ndef\x1b[1;3H\x1b[MX",
    "1\r\n2\r\n3\r\n4\x1b[2;4r\x1b[3;2H\x1b[2LX\x1b[4;3H\x1b[MY",
};
// clang-format on

TEST(ScreenModels, AgreeOnCursorRules) {
  for (const char* in : kCursorCases) {
    vxm::termGrid g(20, 6, 0);
    engine e(20, 6);
    g.write(in);
    e.feed(in);
    EXPECT_EQ(differ(seen(g), seen(e)), "") << in;
    // The terminal that a snapshot is replayed into goes on as the grid does.
    engine r(20, 6);
    r.feed(g.snapshot(-1));
    EXPECT_EQ(differ(seen(g), seen(r)), "") << in;
    const std::string more =
        "\x1b"
        "8\tZ\x1b[?1049l\x1b"
        "8\x1b[1;1HW\x1b[LV";
    g.write(more);
    r.feed(more);
    e.feed(more);
    EXPECT_EQ(differ(seen(g), seen(r)), "") << in << " then more";
    EXPECT_EQ(differ(seen(e), seen(r)), "") << in << " then more";
  }
}

// The recordings of both models at 80 x 24, cut into odd chunks; both are compared after
// every chunk.
const char* kRecordings[] = {
    "terminal/core/testdata/ls.vt",
    "terminal/core/testdata/less.vt",
    "terminal/core/testdata/curses.vt",
    "terminal/core/testdata/sgr.vt",
    "terminal/core/testdata/cjk.vt",
    "terminal/core/testdata/wrap.vt",
    "terminal/core/testdata/wrap200.vt",
    "terminal/core/testdata/pending.vt",
    "terminal/core/testdata/althist.vt",
    "terminal/core/testdata/tabs.vt",
    "terminal/core/testdata/region.vt",
    "tools/vxm/cli/screen/testdata/ls_color.vt",
    "tools/vxm/cli/screen/testdata/bash_edit.vt",
    "tools/vxm/cli/screen/testdata/curses_alt.vt",
    "tools/vxm/cli/screen/testdata/curses_rep.vt",
    "tools/vxm/cli/screen/testdata/less_scroll.vt",
    "tools/vxm/cli/screen/testdata/printf_stress.vt",
};

TEST(ScreenModels, AgreeOnTheRecordings) {
  for (const char* name : kRecordings) {
    const std::string data = fixture(name);
    ASSERT_FALSE(data.empty()) << name;
    vxm::termGrid g(80, 24, 5000);
    engine e(80, 24);
    int shown = 0, chunks = 0;
    for (size_t at = 0; at < data.size();) {
      const size_t step = std::min<size_t>(data.size() - at, 37 + (at * 7) % 151);
      const std::string_view chunk = std::string_view(data).substr(at, step);
      g.write(chunk);
      e.feed(chunk);
      at += step;
      std::string d = differ(seen(g), seen(e));
      if (d.empty() && chunks++ % 8 == 0) {
        // Round trip through the peer: a terminal fed the grid's snapshot shows the same.
        engine r(80, 24);
        r.feed(g.snapshot(-1));
        d = differ(seen(g), seen(r));
        if (!d.empty()) d = "snapshot replayed: " + d;
      }
      if (!d.empty() && shown++ < 3) ADD_FAILURE() << name << " at " << at << ": " << d;
    }
  }
}

}  // namespace
