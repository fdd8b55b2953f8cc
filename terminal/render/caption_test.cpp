/*
 * Draws the caption buttons and checks the recorded quads by number, place and colour. Each art
 * pixel is a quad of its own, so a change to the art changes the expected totals.
 */
#include "render/caption.h"

#include "render/test_support.h"

namespace term {
namespace {

using CaptionTest = RenderTest;

TEST_F(CaptionTest, HoveredCloseIsRedWithWhiteCross) {
  winState().g_nc_hover = 20;
  winState().g_win_active = 0;
  render_caption_buttons(800);
  auto q = drawn();
  // 3 fields, the close hover field, 10 minimise, 36 maximise and 20 cross pixels.
  ASSERT_EQ(q.size(), 3u + 1 + 10 + 36 + 20);
  int red = 0, white = 0, dimArt = 0;
  for (auto& x : q) {
    if (rgb(x) == 0xC42B1C && x.a == 255 && x.x0 == 800 - 46 && x.x1 == 800) red++;
    if (rgb(x) == 0xFFFFFF && x.x0 >= 800 - 46) white++;
    if (rgb(x) == lookState().g_look.faint && x.x1 <= 800 - 46) dimArt++;
  }
  EXPECT_EQ(red, 1);
  EXPECT_EQ(white, 20);
  // The 10 pixels of the minimise bar and the 36 of the maximise box, faint because the window is
  // inactive.
  EXPECT_EQ(dimArt, 46);
}

TEST_F(CaptionTest, ButtonsAtScaleTwoAreNinetyTwoPixelsWide) {
  fontState().g_scale = 2;
  drawPen().g_clip_w = 2000;
  render_caption_buttons(1000);
  auto q = drawn();
  int H = font_cell_h(fontState().g_font);
  std::vector<QuadInstance> fields;
  // The fields span the full row height, which tells them from the art pixels.
  for (auto& x : q)
    if (x.y0 == 0 && x.y1 == H) fields.push_back(x);
  ASSERT_EQ(fields.size(), 3u);
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(fields[k].x1 - fields[k].x0, 92);
    EXPECT_EQ(fields[k].x0, 1000 - (3 - k) * 92);
    EXPECT_EQ(rgb(fields[k]), lookState().g_look.panel);
    // 0.62 of 255 is 158.1, and adding a half before the cut gives 158.
    EXPECT_EQ(fields[k].a, int(0.62f * 255 + 0.5f));
  }
  // The minimise bar: 2 x 2 art pixels on the middle row.
  auto bar = q[1];
  // Column 18 at scale 2 starts 36 pixels into the button, at 760.
  EXPECT_EQ(bar.x0, 1000 - 3 * 92 + 36);
  EXPECT_EQ(bar.y0, H / 2);
  EXPECT_EQ(bar.x1 - bar.x0, 2);
  EXPECT_EQ(bar.y1 - bar.y0, 2);
}

TEST_F(CaptionTest, MaximisedShowsRestoreBoxes) {
  winState().g_client_maximized = 1;
  render_caption_buttons(800);
  auto q = drawn();
  // restore art: front box outline 8x8 (28 pixels), back top edge 8, back right edge 7.
  EXPECT_EQ(q.size(), 3u + 10 + 28 + 8 + 7 + 20);
}

TEST_F(CaptionTest, UpdateMarkAndEmbedded) {
  winState().g_vu_mark_on = 1;
  render_caption_buttons(800);
  auto q = drawn();
  // The mark adds its field, 9 shaft pixels, 6 for the arrow head and 14 for the cross, whose
  // middle counts twice.
  EXPECT_EQ(q.size(), 3u + 10 + 36 + 20 + 1 + 9 + 6 + 14);
  EXPECT_EQ(q[0].x0, 800 - 172);
  EXPECT_EQ(q[0].x1, 800 - 138);
  // Cleared so that the last check sees only what the embedded call draws.
  rec->quads.clear();
  fontState().g_embed = 1;
  render_caption_buttons(800);
  EXPECT_TRUE(drawn().empty());
}

}  // namespace
}  // namespace term
