/*
 * Renders whole frames into a recording device and checks the quads that come out: their order,
 * place, colour and opacity. The fixture shows a real terminal of 40 x 10 cells, each 12 x 24
 * pixels, and tests feed it escape sequences before drawing. Its frame helper takes the caption
 * and the side panel away again, so the counts cover only the terminal's own content. Opacities
 * are compared as bytes, for example 0.9 as 230 and 0.5 as 128.
 */
#include "render/frame.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "render/caption.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

// Fixes the face and window size so that tests can state pixel positions outright: column c starts
// at 12 * c and row r at 24 * r.
class FrameTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    // Keeps a dpi fit from replacing the face chosen above.
    fontState().g_font_auto = 0;
    ASSERT_TRUE(term_init(&t, 40, 10));
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
    winState().g_client_w = 40 * 12;
    winState().g_client_h = 10 * 24;
  }
  void TearDown() override {
    // The shown tab points at the terminal, so it is cleared before the terminal is freed.
    frameState().g_shown_tab = ShownTab{};
    term_free(&t);
    RenderTest::TearDown();
  }
  void feed(const std::string& s) { vt_feed(&t, s.data(), s.size()); }

  /// The frame's quads without the caption drawn last.
  std::vector<QuadInstance> frame() {
    render();
    auto all = drawn();
    // Draws the caption alone into a second recorder to learn how many quads it takes. As render
    // draws it last, that many can be cut from the end.
    QuadRecorder probe;
    gpuState().g_device = &probe;
    render_caption_buttons(winState().g_client_w);
    // Flushes while the probe is still the device; otherwise pending quads would reach the
    // fixture's recorder.
    r_flush();
    gpuState().g_device = rec.get();
    size_t caption = probe.quads.size();
    EXPECT_GE(all.size(), caption);
    all.resize(all.size() - caption);
    return without_panel(all);
  }
  /// The frame's quads without the side panel's, which the same panel drawn alone gives.
  std::vector<QuadInstance> without_panel(std::vector<QuadInstance> all) {
    QuadRecorder probe;
    gpuState().g_device = &probe;
    render_tabbar(winState().g_client_w, winState().g_client_h);
    r_flush();
    gpuState().g_device = rec.get();
    for (const auto& p : probe.quads) {
      // Quads match only when every byte is equal. Each panel quad removes a single match, so
      // identical quads in the rest survive, and a missing one fails the test.
      auto same = [&](const QuadInstance& q) { return std::memcmp(&q, &p, sizeof q) == 0; };
      auto it = std::find_if(all.begin(), all.end(), same);
      EXPECT_NE(it, all.end());
      if (it != all.end()) all.erase(it);
    }
    return all;
  }
  // Solid rectangles carry kSolid as their texture coordinate; anything else samples a glyph.
  static bool glyph(const QuadInstance& q) { return q.u0 != kSolid; }

  Term t{};
};

TEST_F(FrameTest, DefaultColoursCostOneQuadPerCharacterAndTheCursor) {
  feed("hello");
  auto q = frame();
  // Five glyphs and one cursor block: default backgrounds add nothing, because the clear colour
  // already shows them.
  ASSERT_EQ(q.size(), 6u);
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(glyph(q[i]));
    EXPECT_EQ(rgb(q[i]), lookState().g_look.foreground);
    EXPECT_EQ(q[i].x0, i * 12);
  }
  EXPECT_FALSE(glyph(q[5]));  // block cursor at column 5
  EXPECT_EQ(rgb(q[5]), lookState().g_look.cursor);
  EXPECT_EQ(q[5].x0, 60);
  EXPECT_EQ(q[5].x1, 72);
  EXPECT_EQ(q[5].a, 230);
  EXPECT_EQ(rec->clear, 0x282828u);
}

TEST_F(FrameTest, BoldPaletteColourIsBrightAndDrawnTwice) {
  // With scale 2 the cell is 24 x 48 and the second strike lands two pixels to the right, which
  // tells the font scale from a fixed offset of one.
  fontState().g_dev_scale = 2;
  winState().g_client_w = 40 * 24;
  winState().g_client_h = 10 * 48;
  feed("\033[1;31mA\033[0m\r\n\033[1m\xe2\x94\x80\033[0m\r\n");
  auto q = frame();
  std::vector<QuadInstance> a, box;
  // The letter is on row 0 and the box line on row 1, so the top edge tells them apart.
  for (auto& x : q)
    if (glyph(x)) (x.y0 == 0 ? a : box).push_back(x);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(rgb(a[0]), 0xFB4934u);
  EXPECT_EQ(rgb(a[1]), 0xFB4934u);
  EXPECT_EQ(a[1].x0 - a[0].x0, 2);
  ASSERT_EQ(box.size(), 1u);  // box drawing is drawn once
  EXPECT_EQ(rgb(box[0]), lookState().g_look.strong);
}

// Goes through cell_colors directly, without a frame, to cover combinations of palette, true
// colour and attributes.
TEST_F(FrameTest, ColourRules) {
  struct Case {
    Cell cell;
    uint32_t fg, bg;
  } cases[] = {
      {{'a', 0, 0, 0, 0, 0}, 0xEBDBB2, 0x282828},
      {{'a', TERM_PALETTE + 1, TERM_PALETTE + 4, 0, 0, 0}, 0xCC241D, 0x458588},
      {{'a', TERM_PALETTE + 1, 0, ATTR_BOLD, 0, 0}, 0xFB4934, 0x282828},
      {{'a', TERM_PALETTE + 9, 0, ATTR_BOLD, 0, 0}, 0xFB4934, 0x282828},
      {{'a', TERM_PALETTE + 196, 0, ATTR_BOLD, 0, 0}, 0xFF0000, 0x282828},
      {{'a', 0, 0, ATTR_BOLD, 0, 0}, 0xEBDBB2, 0x282828},  // strong: colour 15
      {{'a', TERM_RGB + 0x102030, TERM_RGB + 0x405060, 0, 0, 0}, 0x102030, 0x405060},
      {{'a', 0x102030, 0, 0, 0, 0}, 0x102030, 0x282828},  // a bare word is a true colour
      {{'a', TERM_PALETTE + 1, 0, ATTR_INVERSE, 0, 0}, 0x282828, 0xCC241D},
      {{'a', TERM_RGB + 0xFFFFFF, TERM_RGB + 0x000000, ATTR_DIM | ATTR_INVERSE, 0, 0}, 0x7F7F7F, 0xFFFFFF},
      {{'a', TERM_PALETTE + 1, 0, ATTR_HIDDEN, 0, 0}, 0x282828, 0x282828},
  };
  for (auto& c : cases) {
    uint32_t fg, bg;
    cell_colors(c.cell, &fg, &bg);
    EXPECT_EQ(fg, c.fg) << std::hex << c.cell.fg << " " << int(c.cell.attr);
    EXPECT_EQ(bg, c.bg) << std::hex << c.cell.fg << " " << int(c.cell.attr);
  }
}

TEST_F(FrameTest, BackgroundsHiddenAndDimInverse) {
  feed("\033[41mx\033[0m\033[8my\033[0m\033[2;7;32mz\033[0m");
  auto q = frame();
  std::vector<QuadInstance> bgs, glyphs;
  // Looks only at the first three cells, which leaves out the cursor at column 3.
  for (auto& x : q)
    if (x.y0 == 0 && x.x0 < 36) (glyph(x) ? glyphs : bgs).push_back(x);
  ASSERT_EQ(bgs.size(), 2u);  // red at column 0, green behind the inverse z at column 2
  EXPECT_EQ(rgb(bgs[0]), 0xCC241Du);
  EXPECT_EQ(bgs[1].x0, 24);
  EXPECT_EQ(rgb(bgs[1]), 0x98971Au);
  ASSERT_EQ(glyphs.size(), 2u);  // the hidden y has none
  EXPECT_EQ(glyphs[1].x0, 24);
  // Inverse makes the green the background, so the glyph is half green and half default
  // background: 4C4B0D + 141414 = 605F21.
  EXPECT_EQ(rgb(glyphs[1]), ((0x98971Au >> 1) & 0x7F7F7F) + ((0x282828u >> 1) & 0x7F7F7F));
}

TEST_F(FrameTest, UnderlineStrikeAndLinks) {
  feed(
      "\033[4mu\033[0m\033[9ms\033[0m\033]8;;http://x/\033\\l\033]8;;\033\\\033[4m\033]8;;http://y/"
      "\033\\m\033]8;;\033\\\033[0m");
  auto q = frame();
  std::vector<QuadInstance> lines;
  // Four cells of 12 pixels end at 48, where the cursor starts.
  for (auto& x : q)
    if (!glyph(x) && x.y0 >= 0 && x.y1 <= 24 && x.x0 < 48) lines.push_back(x);
  // underline 1, strike 1, link dots at 0, 2, ..., 10 (6), underlined link: solid line only.
  ASSERT_EQ(lines.size(), 1u + 1 + 6 + 1);
  EXPECT_EQ(lines[0].y0, 23);
  EXPECT_EQ(lines[0].x1 - lines[0].x0, 12);
  // Half of the 24-pixel cell, one pixel thick.
  EXPECT_EQ(lines[1].y0, 12);
  EXPECT_EQ(lines[1].y1, 13);
  EXPECT_EQ(lines[2].x0, 24);
  EXPECT_EQ(lines[3].x0, 26);
  // 0.6 * 255; the solid underline at the end is fully opaque instead.
  EXPECT_EQ(lines[2].a, 153);
  EXPECT_EQ(lines[8].x0, 36);
  EXPECT_EQ(lines[8].x1, 48);
  EXPECT_EQ(lines[8].a, 255);
}

TEST_F(FrameTest, CursorShapesAndFocus) {
  struct Case {
    const char* seq;
    int focused;
    size_t quads;
    int w, h;
    int alpha;
  } cases[] = {{"\033[2 q", 1, 1, 12, 24, 230},
               {"\033[4 q", 1, 1, 12, 2, 255},
               {"\033[6 q", 1, 1, 2, 24, 255},
               {"\033[2 q", 0, 4, 12, 1, 230}};
  for (auto& c : cases) {
    feed(c.seq);
    winState().g_focused = c.focused;
    // Empties the recorder so that the counts belong to this case's frame alone.
    rec->quads.clear();
    auto q = frame();
    ASSERT_EQ(q.size(), c.quads) << c.seq;
    EXPECT_EQ(q[0].x1 - q[0].x0, c.w) << c.seq;
    EXPECT_EQ(q[0].y1 - q[0].y0, c.h) << c.seq;
    EXPECT_EQ(q[0].a, c.alpha) << c.seq;
    if (c.quads == 4) {
      // The outline comes in the order top, bottom, left, right.
      EXPECT_EQ(q[2].x1 - q[2].x0, 1);  // left edge u thick
      EXPECT_EQ(q[3].x0, 11);           // right edge
    }
  }
}

TEST_F(FrameTest, BlockCursorOnWideCharacterIsTwoCellsAndInverted) {
  // The carriage return puts the cursor back on the left half of the wide character.
  feed("\xe4\xb8\x80\r");
  auto q = frame();
  // The character, the cursor box over it, and the character again in the background colour.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].x1, 24);  // the glyph over two cells
  EXPECT_EQ(q[1].x1, 24);  // the cursor box
  EXPECT_EQ(q[1].a, 230);
  EXPECT_TRUE(glyph(q[2]));
  EXPECT_EQ(rgb(q[2]), lookState().g_look.background);
}

TEST_F(FrameTest, ScrollBarFollowsTheView) {
  // Thirty lines on ten rows push the first ones into history, without which no bar is drawn.
  for (int i = 0; i < 30; i++) feed("line\r\n");
  ASSERT_GT(t.hist_count, 0);
  auto q = frame();
  int T = font_cell_h(fontState().g_font);
  auto bar = [&](const std::vector<QuadInstance>& v) {
    std::vector<QuadInstance> out;
    for (auto& x : v)
      if (!glyph(x) && x.x0 == 40 * 12 - 5) out.push_back(x);
    return out;
  };
  auto b = bar(q);
  // The track comes first, then the thumb.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].y0, T);
  EXPECT_EQ(b[0].y1, 240);
  EXPECT_EQ(b[0].a, 128);
  EXPECT_EQ(b[1].y1, 240);  // at the bottom while following the output
  EXPECT_EQ(b[1].a, 77);
  int cursors = 0;
  for (auto& x : q)
    if (rgb(x) == lookState().g_look.cursor && x.a == 230) cursors++;
  EXPECT_EQ(cursors, 1);
  // At the largest view the thumb touches the top of the track and turns more opaque, from 0.3 to
  // 0.8.
  t.view = t.hist_count;  // the oldest line at the top
  rec->quads.clear();
  q = frame();
  b = bar(q);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].y0, T);
  EXPECT_EQ(b[1].a, 204);
  for (auto& x : q) EXPECT_FALSE(rgb(x) == lookState().g_look.cursor && x.a == 230) << "no cursor while scrolled back";
}

TEST_F(FrameTest, LongHistoryKeepsMinimumThumb) {
  // In a track of 216 pixels, ten rows out of more than 180 in total would give a thumb under 12
  // pixels, so this much output puts the minimum in force.
  for (int i = 0; i < 5000; i++) feed("x\r\n");
  auto q = frame();
  int thumbs = 0;
  for (auto& x : q)
    if (!glyph(x) && x.x0 == 40 * 12 - 5 && x.a == 77) {
      EXPECT_EQ(x.y1 - x.y0, 12);
      thumbs++;
    }
  EXPECT_EQ(thumbs, 1);
}

TEST_F(FrameTest, SelectionCoversEmptyCellsToTheLastColumn) {
  feed("ab\r\ncd");
  // The range starts at the b and ends on the c of the next line, both included.
  pointerState().g_sel_on = 1;
  pointerState().g_sel_a_row = t.base_line + 0;
  pointerState().g_sel_a_col = 1;
  pointerState().g_sel_b_row = t.base_line + 1;
  pointerState().g_sel_b_col = 0;
  auto q = frame();
  int sel0 = 0, sel1 = 0;
  for (auto& x : q)
    if (rgb(x) == lookState().g_look.selection) (x.y0 == 0 ? sel0 : sel1)++;
  EXPECT_EQ(sel0, 39);  // columns 1..39 of the first row
  EXPECT_EQ(sel1, 1);   // column 0 of the second
  // Selection state is shared and not part of the terminal, so the test switches it off itself.
  pointerState().g_sel_on = 0;
}

TEST_F(FrameTest, EmbeddedHasNoCaptionAndBarFromTheTop) {
  fontState().g_embed = 1;
  for (int i = 0; i < 30; i++) feed("line\r\n");
  // Reads the raw quads instead of using frame(), which would cut a caption away before the loop
  // could notice it.
  render();
  auto q = drawn();
  bool track = false;
  for (auto& x : q) {
    EXPECT_FALSE(x.x0 >= 480 - 138 && x.y1 <= font_cell_h(fontState().g_font) && rgb(x) == lookState().g_look.panel);
    if (x.x0 == 480 - 5 && x.a == 128) {
      // Without a top band the track starts at the window's upper edge.
      EXPECT_EQ(x.y0, 0);
      track = true;
    }
  }
  EXPECT_TRUE(track);
}

TEST_F(FrameTest, TopBandWhileHovered) {
  winState().g_top_hover = 1;
  auto q = frame();
  bool band = false;
  // The band stops 138 pixels short of the right edge, and its opacity is 0.55 * 255, rounded to
  // 140.
  for (auto& x : q)
    if (x.x0 == 0 && x.y0 == 0 && x.x1 == 480 - 138 && x.y1 == 24 && rgb(x) == lookState().g_look.panel && x.a == 140)
      band = true;
  EXPECT_TRUE(band);
}

TEST_F(FrameTest, NoTabDrawsOnlyThePanelAndTheCaption) {
  frameState().g_shown_tab = ShownTab{};
  render();
  // Only the panel is taken away here, since the caption's quads are what is being counted.
  auto q = without_panel(drawn());
  EXPECT_EQ(q.size(), 3u + 10 + 36 + 20);
  EXPECT_EQ(rec->clear, lookState().g_look.background);
}

TEST_F(FrameTest, ClipIsWholeCells) {
  // The 7 extra pixels across and 5 down are less than a cell, so the clip leaves them out.
  winState().g_client_w = 40 * 12 + 7;
  winState().g_client_h = 10 * 24 + 5;
  render();
  EXPECT_EQ(drawPen().g_clip_w, 480);
  EXPECT_EQ(drawPen().g_clip_h, 240);
}

}  // namespace
}  // namespace term
