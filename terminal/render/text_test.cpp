/*
 * Checks text drawing by reading back the quads a recording device received, with pixels turned
 * into cells of a 12 by 24 font and atlas positions into glyph slots. The drawing tests draw first
 * and then call drawn(), which flushes what is pending. One more test checks which of two
 * terminals is told of a scheme change.
 */
#include <string>

#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

class TextTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // The base set-up assigns g_cf too, so this has to come after it.
    fontState().g_cf = font_by_key('t');  // 12 x 24
  }
  /// The left cell of each glyph quad of a line (y = line * 24).
  std::vector<int> cellsOfLine(const std::vector<QuadInstance>& q, int line) {
    std::vector<int> out;
    for (auto& x : q)
      if (x.y0 == line * 24) out.push_back(x.x0 / 12);
    return out;
  }
  // Turns atlas coordinates back into a slot number: full slot rows above times slots per row,
  // plus the slot within its row.
  static int slotOf(const QuadInstance& q) { return q.v0 / kSlotSize * kSlotsPerRow + q.u0 / kSlotSize; }
  int slotFor(int cp) {
    int w, h, wide;
    return glyph_slot(cp, &w, &h, &wide);
  }
};

TEST_F(TextTest, OneLineTooLongEndsEarlyWithEllipsis) {
  layout_text(u"abcdefghij", 0, 0, 6 * 12, 1, 0xFFFFFF);
  auto q = drawn();
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(cellsOfLine(q, 0), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(slotOf(q[5]), slotFor(0x2026));
  EXPECT_EQ(slotOf(q[4]), slotFor('e'));
}

TEST_F(TextTest, FittingTextHasNoEllipsis) {
  layout_text(u"  abc", 0, 0, 6 * 12, 1, 0xFFFFFF);
  auto q = drawn();
  EXPECT_EQ(cellsOfLine(q, 0), (std::vector<int>{0, 1, 2}));  // leading spaces skipped
}

TEST_F(TextTest, TwoLinesBreakAfterTheLastSpaceThatFits) {
  layout_text(u"hello big world", 0, 0, 10 * 12, 2, 0xFFFFFF);
  auto q = drawn();
  EXPECT_EQ(cellsOfLine(q, 0), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8}));  // "hello big"
  EXPECT_EQ(cellsOfLine(q, 1), (std::vector<int>{0, 1, 2, 3, 4}));           // "world"
}

TEST_F(TextTest, LongWordIsCutAtTheBoxEdge) {
  // There is no space to break at, so the first line takes a to e. The last line keeps a column
  // for the ellipsis and takes f to i.
  layout_text(u"abcdefghijklmnopqrstuvwxyz", 0, 0, 5 * 12, 2, 0xFFFFFF);
  auto q = drawn();
  EXPECT_EQ(cellsOfLine(q, 0), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(cellsOfLine(q, 1), (std::vector<int>{0, 1, 2, 3, 4}));  // 4 letters and "…"
  EXPECT_EQ(slotOf(q.back()), slotFor(0x2026));
}

TEST_F(TextTest, NarrowBoxDrawsNothing) {
  // 11 pixels divided by a 12-pixel cell give 0 columns.
  layout_text(u"abc", 0, 0, 11, 1, 0xFFFFFF);
  EXPECT_TRUE(drawn().empty());
}

TEST_F(TextTest, GridTextStopsAtTheSurfaceAndSkipsSpaces) {
  drawPen().g_chrome_surface_cols = 6;
  grid_text(u"a b\u4e00cd", 1, 2, 0x00FF00);  // a, space, b, wide (2), c: c would pass column 6
  auto q = drawn();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].x0, 12);
  EXPECT_EQ(q[0].y0, 48);
  EXPECT_EQ(q[1].x0, 36);
  EXPECT_EQ(q[2].x0, 48);
  EXPECT_EQ(q[2].x1, 72);
  EXPECT_EQ(rgb(q[0]), 0x00FF00u);
}

TEST_F(TextTest, SurrogatePairsAndZeroWidth) {
  // The pair is one wide glyph of 2 * 12 = 24 pixels and the combining mark is dropped, so x
  // starts at cell 2.
  grid_text(u"\U0001F600\u0301x", 0, 0, 0xFFFFFF);
  auto q = drawn();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].x1 - q[0].x0, 24);
  EXPECT_EQ(q[1].x0, 24);
}

// The colour-scheme notice reaches only the programs that asked for it.
TEST_F(TextTest, SchemeNoticesGoToTerminalsWithMode2031) {
  struct Sink {
    std::string got;
    static void put(void* ctx, const char* d, size_t n) { static_cast<Sink*>(ctx)->got.append(d, n); }
  } s1, s2;
  Term a{}, b{};
  ASSERT_TRUE(term_init(&a, 10, 3));
  ASSERT_TRUE(term_init(&b, 10, 3));
  a.reply_sink = b.reply_sink = &Sink::put;
  a.reply_ctx = &s1;
  b.reply_ctx = &s2;
  vt_feed(&a, "\033[?2031h", 8);
  // Drops whatever was written while the mode was switched on, so the comparison below sees the
  // notices alone.
  s1.got.clear();
  Term* terms[2] = {&a, &b};
  lookHooks().g_scheme_notice = [&](const char* n) { look_notice_terms(terms, 2, n); };
  embed_look(0);
  embed_look(1);
  // The hook refers to locals of this test and must not outlive them.
  lookHooks().g_scheme_notice = nullptr;
  EXPECT_EQ(s1.got, "\033[?997;1n");
  EXPECT_EQ(s2.got, "");
  EXPECT_EQ(engineState().g_term_look.background, EMBED_LOOK[1].background);
  term_free(&a);
  term_free(&b);
}

}  // namespace
}  // namespace term
