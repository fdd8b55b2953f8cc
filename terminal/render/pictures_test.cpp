#include "render/pictures.h"

#include <memory>
#include <new>
#include <string>

#include "render/frame.h"
#include "term/gfx.h"
#include "term/term.h"
#include "render/test_support.h"

namespace term {
namespace {

std::string b64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

// A w x h picture of one colour as the kitty protocol sends it (f=32).
std::string kitty_image(int id, int w, int h, uint32_t rgba, const std::string& keys = "a=T") {
  std::string px;
  for (int i = 0; i < w * h; i++)
    for (int s = 24; s >= 0; s -= 8) px += char(rgba >> s & 255);
  return "\033_G" + keys + ",f=32,q=2,i=" + std::to_string(id) + ",s=" + std::to_string(w) + ",v=" + std::to_string(h) +
         ";" + b64(px) + "\033\\";
}

class PicturesTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('t');  // 12 x 24
    fontState().g_font_auto = 0;
    fontState().g_embed = 1;  // no panel: the frame holds the text alone
    ASSERT_TRUE(term_init(&t, 40, 10));
    frameState().g_shown_tab = ShownTab{&t, 1, 0};
    winState().g_client_w = 40 * 12;
    winState().g_client_h = 10 * 24;
    ktex_reset();
    pictureCache().g_ktex_budget = 256ll << 20;
  }
  void TearDown() override {
    ktex_reset();
    pictureCache().g_ktex_budget = 256ll << 20;
    frameState().g_shown_tab = ShownTab{};
    term_free(&t);
    RenderTest::TearDown();
  }
  void feed(const std::string& s) { vt_feed(&t, s.data(), s.size()); }
  void frame() {
    render();
    r_flush();
  }
  Term t;
};

TEST_F(PicturesTest, KittyPlacementsBecomeTexturedQuadsOverTheirCells) {
  feed("\033[3;1H" + kitty_image(1, 2, 2, 0xFF0000FF));
  frame();
  ASSERT_EQ(rec->image_draws.size(), 1u);
  const QuadInstance& q = rec->image_draws[0].quad;
  EXPECT_EQ((std::vector<int>{q.x0, q.y0, q.x1, q.y1}), (std::vector<int>{0, 48, 12, 72}));
  EXPECT_EQ((std::vector<int>{q.u0, q.v0, q.u1, q.v1}), (std::vector<int>{0, 0, 4096, 4096}));
  EXPECT_EQ(q.a, 255);
  // Drawn once per version: the next frame makes no texture.
  frame();
  EXPECT_EQ(rec->images_made, 1);
  // A placement past the right edge is cut there, its texture in proportion; one scrolled
  // half above the top shows its lower half.
  feed("\033[2J\033[1;36H" + kitty_image(2, 10, 10, 0x00FF00FF, "a=T,c=8,r=2"));
  frame();
  ASSERT_EQ(rec->image_draws.size(), 1u);  // the erase took the first placement
  const QuadInstance& cut = rec->image_draws[0].quad;
  EXPECT_EQ(cut.x0, 35 * 12);
  EXPECT_EQ(cut.x1, 40 * 12);
  EXPECT_EQ(cut.u1, 4096 * 5 / 8);
  // The alternate screen shows none of the main screen's pictures.
  feed("\033[?1049h");
  frame();
  EXPECT_TRUE(rec->image_draws.empty());
  feed("\033[?1049l\033[10;1H\n\n\n\n\n\n\n\n\n");  // the first picture's rows scroll away
  frame();
  for (const auto& d : rec->image_draws) EXPECT_GE(d.quad.y0, 0);
}

TEST_F(PicturesTest, TheCacheKeepsTheMostRecentlyUsedAndStaysInItsBudget) {
  // 33 images shown in turn: the 33rd takes the texture of the least recently used.
  for (int id = 1; id <= 33; id++) {
    feed("\033_Ga=d,q=2\033\\\033[H" + kitty_image(id, 1, 1, 0x0000FFFF));
    frame();
    ASSERT_EQ(rec->image_draws.size(), 1u) << id;
  }
  EXPECT_EQ(rec->images_made, 33);
  EXPECT_EQ(rec->images_freed, 1);
  EXPECT_EQ(int(rec->images.size()), kKtexEntries);
  bool first_left = true;
  for (const KtexEntry& e : pictureCache().g_ktex) first_left = first_left && e.id != 1;
  EXPECT_TRUE(first_left);
  // Image 2 is now the oldest: shown again it needs no texture, and then image 1 takes the
  // texture of image 3.
  auto show = [&](int id) {
    feed("\033_Ga=d,q=2\033\\\033[H\033_Ga=p,q=2,i=" + std::to_string(id) + "\033\\");
    frame();
  };
  show(2);
  EXPECT_EQ(rec->images_made, 33);
  show(1);
  EXPECT_EQ(rec->images_made, 34);
  bool has2 = false, has3 = false;
  for (const KtexEntry& e : pictureCache().g_ktex) has2 = has2 || e.id == 2, has3 = has3 || e.id == 3;
  EXPECT_TRUE(has2);
  EXPECT_FALSE(has3);
  ktex_reset();
  // The byte budget: two 64 x 64 pictures fit in 40 KiB, a third evicts the oldest, and a
  // picture alone above the budget is not drawn.
  pictureCache().g_ktex_budget = 40 << 10;
  const int made = rec->images_made;
  for (int id = 50; id < 53; id++) {
    feed("\033_Ga=d,q=2\033\\\033[H" + kitty_image(id, 64, 64, 0xFFFFFFFF));
    frame();
  }
  EXPECT_EQ(rec->images_made - made, 3);
  int64_t bytes = 0;
  for (const KtexEntry& e : pictureCache().g_ktex) bytes += e.bytes;
  EXPECT_EQ(bytes, 2 * 64 * 64 * 4);
  feed("\033_Ga=d,q=2\033\\\033[H" + kitty_image(60, 128, 128, 0xFFFFFFFF));
  frame();
  EXPECT_TRUE(rec->image_draws.empty());
}

TEST_F(PicturesTest, TexturesBelongToTheTerminalNotItsAddress) {
  feed(kitty_image(7, 2, 2, 0xFF0000FF));
  frame();
  EXPECT_EQ(rec->images_made, 1);
  // A new terminal in the same place, with an image of the same id: a texture of its own.
  term_free(&t);
  ASSERT_TRUE(term_init(&t, 40, 10));
  feed(kitty_image(7, 2, 2, 0x00FF00FF));
  frame();
  EXPECT_EQ(rec->images_made, 2);
}

TEST_F(PicturesTest, PictureCellsAreDitheredOnTheGridOrShowTheirPlaceholder) {
  BrowserPage page;
  PagePicture red, clear, failed, loading;
  red.width = red.height = 4;
  red.pixels.assign(4 * 4 * 4, 0);
  for (size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = 255, red.pixels[i + 3] = 255;
  clear.width = clear.height = 2;
  clear.pixels.assign(2 * 2 * 4, 0);
  failed.failed = true;
  page.pictures = {red, clear, failed, loading};
  frameState().g_shown_tab.kind = 3;
  frameState().g_shown_tab.page = &page;
  // Picture 1 two cells wide at (0, 0)-(1, 0); picture 2 at (5, 0); 3 and 4 at (10, 0), (20, 0);
  // a picture 30 cells wide at (30, 0).
  auto put = [&](int col, uint32_t cp, uint8_t attr) {
    Cell& c = t.grid[0][0][col];
    c.cp = cp;
    c.attr = attr;
    c.wide = 8;
  };
  put(0, picture_cell_cp(1, 2, 1), picture_cell_attr(0, 0));
  put(1, picture_cell_cp(1, 2, 1), picture_cell_attr(1, 0));
  put(5, picture_cell_cp(2, 1, 1), picture_cell_attr(0, 0));
  put(10, picture_cell_cp(3, 5, 1), picture_cell_attr(0, 0));
  put(20, picture_cell_cp(4, 5, 1), picture_cell_attr(0, 0));
  put(30, picture_cell_cp(1, 30, 1), picture_cell_attr(0, 0));
  t.used[0][0] = 40;
  frame();
  const auto quads = drawn();
  int red_cells = 0, cell5 = 0, glyphs10 = 0, glyphs20 = 0, cell30 = 0;
  const uint32_t bright_red = lookState().g_shown->colors[9], dark_red = lookState().g_shown->colors[1];
  for (const QuadInstance& q : quads) {
    const int col = q.x0 / 12;
    if (q.y0 >= 24) continue;
    if (q.u0 == kSolid && col < 2 && (rgb(q) == bright_red || rgb(q) == dark_red)) red_cells++;
    if (q.u0 == kSolid && col == 5) cell5++;
    if (q.u0 != kSolid && col >= 10 && col < 15) glyphs10++;
    if (q.u0 != kSolid && col >= 20 && col < 25) glyphs20++;
    if (col >= 30 && col < 36) cell30++;
  }
  // Each point row of a flat picture's cell is one run: 24 quads a cell.
  EXPECT_EQ(red_cells, 48);
  // A transparent picture shows exactly the background: runs of it, no dither.
  EXPECT_EQ(cell5, 24);
  for (const QuadInstance& q : quads)
    if (q.u0 == kSolid && q.x0 / 12 == 5 && q.y0 < 24) EXPECT_EQ(rgb(q), lookState().g_look.background);
  EXPECT_EQ(glyphs10, 5);  // "[img]"
  EXPECT_EQ(glyphs20, 3);  // "[…]"
  EXPECT_EQ(cell30, 0);
  // A scheme change quantises again in the new colours.
  const int before = int(page.pictures[0].palette[9]);
  look_set(&SCHEMES[1]);
  frame();
  EXPECT_NE(int(page.pictures[0].palette[9]), before);
  look_set(&SCHEMES[0]);
}

// A page's screen image of w x h pixels in one colour (blue, green, red, alpha bytes).
void paint_page(BrowserPage& page, int w, int h, uint32_t rgb, int64_t serial) {
  page.screen_w = w;
  page.screen_h = h;
  page.screen.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < page.screen.size(); i += 4) {
    page.screen[i] = uint8_t(rgb & 255);
    page.screen[i + 1] = uint8_t(rgb >> 8 & 255);
    page.screen[i + 2] = uint8_t(rgb >> 16 & 255);
    page.screen[i + 3] = 255;
  }
  page.screen_serial = serial;
}

TEST_F(PicturesTest, TheNativePageIsUploadedOncePerImageAndCutAtTheWindowsEdges) {
  BrowserPage page;
  page.linked = true;
  frameState().g_shown_tab.kind = 3;
  frameState().g_shown_tab.page = &page;
  frameState().g_shown_tab.native = true;
  struct Case {
    const char* what;
    int w, h;
    int64_t serial;
    std::vector<int> quad;  // x0, y0, x1, y1, u1, v1
    int made, freed, writes;
  };
  // The window is 480 x 240.
  const Case cases[] = {
      {"a first image: a texture and one upload", 100, 50, 1, {0, 0, 100, 50, 4096, 4096}, 1, 0, 1},
      {"the same image: drawn, not uploaded", 100, 50, 1, {0, 0, 100, 50, 4096, 4096}, 1, 0, 1},
      {"a new image: the texture is rewritten", 100, 50, 2, {0, 0, 100, 50, 4096, 4096}, 1, 0, 2},
      {"exactly the window's size", 480, 240, 3, {0, 0, 480, 240, 4096, 4096}, 2, 1, 3},
      {"larger: its top left part at one pixel per pixel",
       600,
       300,
       4,
       {0, 0, 480, 240, 480 * 4096 / 600, 240 * 4096 / 300},
       3,
       2,
       4},
  };
  for (const Case& c : cases) {
    paint_page(page, c.w, c.h, 0x204060 + uint32_t(c.serial), c.serial);
    frame();
    ASSERT_EQ(rec->image_draws.size(), 1u) << c.what;
    const QuadInstance& q = rec->image_draws[0].quad;
    EXPECT_EQ((std::vector<int>{q.x0, q.y0, q.x1, q.y1, q.u1, q.v1}), c.quad) << c.what;
    EXPECT_EQ(q.u0 + q.v0, 0) << c.what;
    EXPECT_EQ(rec->images_made, c.made) << c.what;
    EXPECT_EQ(rec->images_freed, c.freed) << c.what;
    EXPECT_EQ(rec->stream_writes, c.writes) << c.what;
    EXPECT_EQ(rec->written, page.screen) << c.what;
    EXPECT_EQ(page.uploaded_serial, c.serial) << c.what;
  }
  // A failed write leaves the image for the next one: it is not tried again every frame.
  rec->fail_writes = 1;
  paint_page(page, 600, 300, 0xFFFFFF, 5);
  frame();
  frame();
  EXPECT_EQ(rec->stream_writes, 5);
  EXPECT_EQ(page.uploaded_serial, 5);
  rec->fail_writes = 0;
  // A texture of an earlier device is forgotten, never freed through the new one.
  QuadRecorder next;
  gpuState().g_device = &next;
  frame();
  EXPECT_EQ(next.images_freed, 0);
  EXPECT_EQ(next.images_made, 1);
  EXPECT_EQ(next.stream_writes, 1);
  EXPECT_EQ(page.tex_device, next.serial);
  page_image_release(&page);
  EXPECT_EQ(next.images_freed, 1);
  EXPECT_EQ(page.tex, 0u);
  gpuState().g_device = rec.get();
}

TEST_F(PicturesTest, ANativePageWithoutAnImageShowsItsWaitingText) {
  BrowserPage page;
  frameState().g_shown_tab.kind = 3;
  frameState().g_shown_tab.page = &page;
  frameState().g_shown_tab.native = true;
  // The glyphs drawn on the waiting text's row, from its second column.
  auto waiting = [&] {
    int glyphs = 0, left = 1 << 20;
    for (const QuadInstance& q : drawn())
      if (q.u0 != kSolid && q.y0 >= 3 * 24 && q.y0 < 4 * 24) glyphs++, left = std::min(left, int(q.x0));
    return std::pair{glyphs, left};
  };
  struct Case {
    const char* what;
    bool linked, image, fail;
    int glyphs;  // 0: the image is drawn instead
    std::u16string note = {};
  };
  const Case cases[] = {
      {"no link yet", false, false, false, 19},          // "Connecting to Chrome…"
      {"linked, no image yet", true, false, false, 16},  // "Rendering Chrome…"
      {"why no image comes", true, false, false, 24, u"No picture from Chrome in 3 s."},
      {"the texture cannot be made", true, true, true, 16},
      {"an image", true, true, false, 0},
  };
  for (const Case& c : cases) {
    page.linked = c.linked;
    page.note = c.note;
    if (c.image) paint_page(page, 8, 8, 0xFF0000, 1);
    rec->fail_images = c.fail;
    frame();
    const auto [glyphs, left] = waiting();
    EXPECT_EQ(glyphs, c.glyphs) << c.what;
    if (c.glyphs) EXPECT_EQ(left, 12) << c.what;  // from the second column
    EXPECT_EQ(rec->image_draws.size(), c.glyphs ? 0u : 1u) << c.what;
    for (const QuadInstance& q : drawn())
      if (q.u0 != kSolid && q.y0 >= 3 * 24 && q.y0 < 4 * 24) EXPECT_EQ(rgb(q), lookState().g_look.faint) << c.what;
  }
  // A browser tab shown as text draws its cells, not the page.
  frameState().g_shown_tab.native = false;
  frame();
  EXPECT_EQ(waiting().first, 0);
  EXPECT_TRUE(rec->image_draws.empty());
  page_image_release(&page);
}

}  // namespace
}  // namespace term
