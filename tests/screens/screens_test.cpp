// The two screen models side by side: the box console's termGrid and the terminal's engine,
// fed the same bytes, show the same characters with the cursor in the same place (and, for
// colon colours and cut wide characters, the same renditions); and an engine fed termGrid's
// snapshot or frames shows what an engine fed the bytes shows. The recordings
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

// Each cell's rendition, right halves included, in termGrid's terms: the attributes both
// models keep (bold, faint, italic, underline, inverse) and the two colours.
std::vector<std::string> pens(const vxm::termGrid& g) {
  std::vector<std::string> rows;
  for (const vxm::gRow& row : g.screen()) {
    std::string s;
    for (int x = 0; x < g.cols; x++) {
      const vxm::gCell& c = row.c[size_t(x)];
      s += fmt::format("{:x}/{}/{} ", c.at, c.fg, c.bg);
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

int32_t gridColour(uint32_t c) {
  if (c == 0) return -1;
  if ((c & 0xFF000000u) == TERM_PALETTE) return int32_t(c & 255);
  return int32_t(0x1000000 + (c & 0xFFFFFF));
}

std::vector<std::string> pens(const engine& e) {
  const Term& t = *e.t;
  std::vector<std::string> rows;
  for (int y = 0; y < t.rows; y++) {
    std::string s;
    for (int x = 0; x < t.cols; x++) {
      const Cell& c = t.grid[t.alt][y][x];
      uint8_t at = c.attr & (ATTR_BOLD | ATTR_DIM | ATTR_ITALIC | ATTR_UNDERLINE);
      if (c.attr & ATTR_INVERSE) at |= vxm::atInverse;
      s += fmt::format("{:x}/{}/{} ", at, gridColour(c.fg), gridColour(c.bg));
    }
    rows.push_back(std::move(s));
  }
  return rows;
}

// Empty when both have the same renditions, else the first row that differs.
std::string differPens(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t y = 0; y < std::min(a.size(), b.size()); y++)
    if (a[y] != b[y]) return fmt::format("renditions of row {}: {} vs {}", y, a[y], b[y]);
  return a.size() == b.size() ? "" : "rows";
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

// Underline colours in the colon form, and erases and inserts that cut a wide character: the
// grid shows what the engine shows, renditions too, at every width, and its snapshot, its
// first frame and the frame difference from the screen before the cut replay into the same.
struct cutCase {
  const char* before;  // written first; the frame before the cut is taken after it
  const char* cut;
  const char* row;  // the top row both show afterwards
};
// clang-format off
const cutCase kCutCases[] = {
    {"", "\x1b[58:5:1;1mX\x1b[0m", "X"},
    {"", "\x1b[58:2::255:0:0;4:3mY", "Y"},
    {"", "\x1b[58:5:1;5;7mZ\x1b[58:2:0:1:2:3;3mW", "ZW"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;3H\x1b[X", "ab  de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;4H\x1b[X", "ab  de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;2H\x1b[2X", "a   de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;3H\x1b[42m\x1b[X\x1b[m", "ab  de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;3H\x1b[1K", "    de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;4H\x1b[K", "ab"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;3H\x1b[1J", "    de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;4H\x1b[J", "ab"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;4H\x1b[@", "ab   de"},
    {"ab\xe4\xb8\xad" "de", "\x1b[1;4H\x1b[43m\x1b[2@\x1b[m", "ab    de"},
    // An insert that pushes a wide character's left half into the last column.
    {"\x1b[99G\x1b[D\xe4\xb8\xad", "\x1b[1G\x1b[@", ""},
};
// clang-format on

TEST(ScreenModels, AgreeOnColonColoursAndCutWideCharacters) {
  for (const cutCase& c : kCutCases) {
    for (int cols : {6, 20, 33, 80}) {
      const std::string in = std::string(c.before) + c.cut;
      const std::string what = fmt::format("{:?} at {} columns", in, cols);
      vxm::termGrid g(cols, 4, 0);
      engine e(cols, 4);
      g.write(c.before);
      const vxm::gFrame earlier = g.frame();
      g.write(c.cut);
      e.feed(in);
      EXPECT_EQ(differ(seen(g), seen(e)), "") << what;
      EXPECT_EQ(differPens(pens(g), pens(e)), "") << what;
      // A text that did not fit the narrowest screen wrapped; the row checked is the top one.
      if (cols >= 20) EXPECT_EQ(seen(g).rows[0], c.row) << what;
      const std::string replays[] = {
          g.snapshot(-1),
          vxm::frameDiff(nullptr, g.frame()),
          vxm::frameDiff(nullptr, earlier) + vxm::frameDiff(&earlier, g.frame()),
      };
      for (const std::string& bytes : replays) {
        engine r(cols, 4);
        r.feed(bytes);
        EXPECT_EQ(differ(seen(g), seen(r)), "") << what << ", replayed " << fmt::format("{:?}", bytes);
        EXPECT_EQ(differPens(pens(g), pens(r)), "") << what << ", replayed " << fmt::format("{:?}", bytes);
      }
    }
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
