// termGrid on output recorded from real programs under a pseudo terminal (testdata/, made by
// testdata/record.sh, and with resizes by testdata/record_resize.py): what the screen shows,
// and the round trips of snapshots and frames at many points of each stream.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "screen/grid_check.h"
#include "screen/termgrid.h"

namespace vxm {
namespace {

std::string fixture(const std::string& name) {
  // The build names sources relative to its own folder, the parent of VXM_TEST_BIN; the
  // tests run elsewhere.
  std::filesystem::path src(__FILE__);
  if (const char* bin = std::getenv("VXM_TEST_BIN"); src.is_relative() && bin)
    src = std::filesystem::path(bin).parent_path() / src;
  const auto path = src.parent_path() / "testdata" / name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* kCorpora[] = {"ls_color.vt",   "bash_edit.vt",   "curses_alt.vt",
                          "curses_rep.vt", "less_scroll.vt", "printf_stress.vt"};

// Lines of the screen's text.
std::vector<std::string> linesOf(const std::string& t) {
  std::vector<std::string> out;
  std::istringstream in(t);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TermGridCorpus, RoundTripsAtManyPoints) {
  for (const char* name : kCorpora) {
    const std::string data = fixture(name);
    ASSERT_FALSE(data.empty()) << name;
    for (int maxHist : {0, 40, 5000}) {
      termGrid a(80, 24, maxHist);
      termGrid viewer(80, 24, 0);
      gFrame last = a.frameSince(nullptr);
      viewer.write(frameDiff(nullptr, last));
      // Odd steps cut sequences and UTF-8 characters in every way over the run.
      for (size_t at = 0; at < data.size();) {
        const size_t step = std::min<size_t>(data.size() - at, 37 + (at * 7) % 151);
        a.write(std::string_view(data).substr(at, step));
        at += step;
        const std::string where = std::string(name) + " at " + std::to_string(at) + " hist " + std::to_string(maxHist);
        ASSERT_EQ(gridcheck::invariants(a), "") << where;
        termGrid b(80, 24, maxHist);
        b.write(a.snapshot(-1));
        ASSERT_EQ(gridcheck::sameState(a, b), "") << where;
        gFrame next = a.frameSince(&last);
        viewer.write(frameDiff(&last, next));
        ASSERT_EQ(gridcheck::sameFrame(next, viewer.frame()), "") << where;
        last = std::move(next);
      }
    }
  }
}

// A recording with resizes: NAME.vt and the sizes the terminal had from which offset on.
struct sizedRun {
  std::string data;
  std::vector<std::array<size_t, 3>> sizes;  // offset, cols, rows
};

sizedRun sizedFixture(const std::string& name) {
  sizedRun r{fixture(name + ".vt"), {}};
  std::istringstream in(fixture(name + ".sizes"));
  for (size_t off, c, h; in >> off >> c >> h;) r.sizes.push_back({off, c, h});
  return r;
}

// Feeds the run in odd steps, resizing at the recorded offsets; `each` sees the grid after
// every step.
template <class F>
void playSized(const sizedRun& r, termGrid& g, F each) {
  size_t next = 1;
  for (size_t at = 0; at < r.data.size();) {
    if (next < r.sizes.size() && r.sizes[next][0] <= at) {
      g.resize(int(r.sizes[next][1]), int(r.sizes[next][2]));
      next++;
      each(at, true);
    }
    size_t step = std::min<size_t>(r.data.size() - at, 37 + (at * 7) % 151);
    if (next < r.sizes.size()) step = std::min(step, r.sizes[next][0] - at);
    g.write(std::string_view(r.data).substr(at, step));
    at += step;
    each(at, false);
  }
}

const char* kSizedCorpora[] = {"bash_resize", "less_resize", "vim_resize"};

TEST(TermGridCorpus, RoundTripsWithResizes) {
  for (const char* name : kSizedCorpora) {
    const sizedRun r = sizedFixture(name);
    ASSERT_FALSE(r.data.empty()) << name;
    ASSERT_GE(r.sizes.size(), 3u) << name;
    for (int maxHist : {0, 40, 5000}) {
      termGrid a(int(r.sizes[0][1]), int(r.sizes[0][2]), maxHist);
      termGrid viewer(a.cols, a.rows, 0);
      gFrame last = a.frameSince(nullptr);
      viewer.write(frameDiff(nullptr, last));
      playSized(r, a, [&](size_t at, bool resized) {
        const std::string where = gridcheck::cat(
            {name, " at ", std::to_string(at), resized ? " resized" : "", " hist ", std::to_string(maxHist)});
        ASSERT_EQ(gridcheck::invariants(a), "") << where;
        termGrid b(a.cols, a.rows, maxHist);
        b.write(a.snapshot(-1));
        ASSERT_EQ(gridcheck::sameState(a, b), "") << where;
        gFrame next = a.frameSince(&last);
        if (viewer.cols != next.cols || viewer.rows != next.rows) viewer.resize(next.cols, next.rows);
        viewer.write(frameDiff(&last, next));
        ASSERT_EQ(gridcheck::sameFrame(next, viewer.frame()), "") << where;
        last = std::move(next);
      });
    }
  }
}

TEST(TermGridCorpus, WhatTheResizedProgramsShow) {
  {
    // The pager was resized three times on the alternate screen; the shell's lines above it
    // are where they were when it quits.
    termGrid g(80, 24, 5000);
    playSized(sizedFixture("less_resize"), g, [](size_t, bool) {});
    EXPECT_FALSE(g.alt);
    EXPECT_NE(
        g.text().find("vt> echo line1; echo line2\nline1\nline2\nvt> less -S /tmp/resize_pager.txt\nvt> echo after\n"
                      "after\nvt> exit\nexit"),
        std::string::npos)
        << g.text();
  }
  {
    termGrid g(80, 24, 5000);
    playSized(sizedFixture("bash_resize"), g, [](size_t, bool) {});
    EXPECT_EQ(g.cols, 40);
    EXPECT_NE(g.text().find("vt> echo \u4e2d\u6587\u5b57 done\n\u4e2d\u6587\u5b57 done\n"), std::string::npos)
        << g.text();
    // Nothing of the wider screens shows past the narrow one's edge after the shell's erases.
    for (int y = 0; y < g.rows; y++) EXPECT_EQ(gridcheck::invariants(g), "");
  }
}

TEST(TermGridCorpus, WhatTheProgramsShow) {
  {
    termGrid g(80, 24, 5000);
    g.write(fixture("ls_color.vt"));
    // 80 lines, 15 of them longer than a row, and the empty last line: 96 rows in all.
    EXPECT_EQ(g.hist[0].bytes().substr(0, 6), "total ");
    EXPECT_EQ(g.pushed, 96 - 24);
    EXPECT_EQ(g.cy, 23);
    EXPECT_EQ(g.main[23].rlen, 0);
  }
  {
    termGrid g(80, 24, 5000);
    g.write(fixture("bash_edit.vt"));
    // Readline put "big " into the middle of the line with CSI 4 @.
    EXPECT_NE(g.text().find("vt> printf hello big world\nhellovt>\nvt> exit\nexit"), std::string::npos) << g.text();
    EXPECT_EQ(g.hist[0].bytes(), "vt> ls --color=always /usr/share | head -30");
  }
  {
    // The full-screen program, just before it leaves the alternate screen. In the C locale
    // ncurses draws its runs with REP; the screen must come out the same.
    auto atExit = [](const std::string& data) {
      termGrid g(80, 24, 0);
      g.write(data.substr(0, data.rfind("\x1b[?1049l")));
      return g;
    };
    termGrid u = atExit(fixture("curses_alt.vt"));
    termGrid r = atExit(fixture("curses_rep.vt"));
    ASSERT_TRUE(u.alt);
    const std::vector<std::string> ul = linesOf(u.text()), rl = linesOf(r.text());
    ASSERT_EQ(ul.size(), 24u);
    ASSERT_EQ(rl.size(), 24u);
    const std::string V = "\u2502";
    const std::string edge = V + std::string(78, ' ') + V;
    // ncurses draws the border in the DEC line-drawing set.
    std::string hline;
    for (int i = 0; i < 78; i++) hline += "\u2500";
    EXPECT_EQ(ul[0], gridcheck::cat({"\u250C", hline, "\u2510"}));
    EXPECT_EQ(ul[1], V + " termGrid fixture" + std::string(61, ' ') + V);
    EXPECT_EQ(ul[2], V +
                         " wide: \xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE7\xAC\xA6 \xED\x95\x9C\xEA\xB5\xAD"
                         "\xEC\x96\xB4 \xEF\xBD\xB6\xEF\xBE\x85" +
                         std::string(53, ' ') + V);
    EXPECT_EQ(rl[2], V + " narrow " + std::string(30, '*') + std::string(40, ' ') + V);
    EXPECT_EQ(ul[3], V + std::string(78, '=') + V);
    EXPECT_EQ(ul[4], V + " underline   reverse   dim" + std::string(52, ' ') + V);
    // insstr pushed the line and its right border to the right; delch pulled the next left.
    EXPECT_EQ(ul[6], V + " ins4 ins3 ins2 ins1 ins0 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0");
    EXPECT_EQ(ul[7], V + " abcghijklmnopqrstuvwxyz" + std::string(51, ' ') + V);
    EXPECT_EQ(ul[10], V + "    line 13 -------------" + std::string(53, ' ') + V);
    EXPECT_EQ(ul[16], V + "    line 19 --" + std::string(64, ' ') + V);
    EXPECT_EQ(ul[20], "  inserted line");
    EXPECT_EQ(ul[21], V + " t     t       t       t       t       t" + std::string(38, ' ') + V);
    EXPECT_EQ(ul[23], edge);
    for (size_t i = 0; i < 24; i++) {
      if (i == 2) continue;
      EXPECT_EQ(ul[i], rl[i]) << i;
    }
    EXPECT_EQ(u.main[0].rlen, 0);  // the main screen was left alone
  }
  {
    termGrid g(80, 24, 0);
    const std::string data = fixture("less_scroll.vt");
    g.write(data.substr(0, data.rfind("\x1b[?1049l")));
    const std::vector<std::string> l = linesOf(g.text());
    ASSERT_EQ(l.size(), 23u);
    // Two pages forward and one back: lines 24 to 46 above an empty prompt line.
    for (int i = 0; i < 23; i++)
      EXPECT_EQ(l[size_t(i)], gridcheck::cat({std::to_string(24 + i), " the quick brown fox jumps over the lazy dog"}));
  }
  {
    // A tall grid keeps the whole stress output on the screen.
    termGrid g(80, 100, 0);
    g.write(fixture("printf_stress.vt"));
    EXPECT_EQ(g.title, "stress title");
    const std::string t = g.text();
    for (const char* want : {"all none truecolour\nbrightbg\n", "\ntabs:   one     two     three\n",
                             "\naXend\nback    Xab\nrepeat ---------------------|\n",
                             "\ninsert: hello !orld\ntail line 0\n", "\nerased coloured erase\n"})
      EXPECT_NE(t.find(want), std::string::npos) << want;
    // The 256-colour row: colour 16 * i on the numbers, 255 - i behind the gaps.
    EXPECT_EQ(g.main[0].c[2].fg, 0);
    EXPECT_EQ(g.main[0].c[7].fg, 16);
    EXPECT_EQ(g.main[0].c[3].bg, 255);
    EXPECT_EQ(g.main[1].c[0].at, atBold | atItalic | atUnderline | atInverse);
    EXPECT_EQ(g.main[1].c[9].fg, 0x10AC81E);
    EXPECT_EQ(g.main[1].c[13].bg, 0x1010203);
  }
}

}  // namespace
}  // namespace vxm
