// The pane window inside a parent made with Xlib, as the desktop app's socket holds it: an X
// child with the XEmbed info and class "vexmoor", an OpenGL context that draws, and the look
// and close messages. Needs an X server: ctest runs it under Xvfb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platgui/gl.h"
#include "platgui/window.h"

// Xlib's macros (None, Bool, Status) must come after gtest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Checks the platform window code against a real X server, both as a pane inside a foreign parent
// and as a top-level window. SetUp opens a separate X connection and makes the parent; each test
// then creates its window in w and inspects it through Xlib or reads back the pixels it drew. send
// and waitMessage drive the message path: an X client message goes in and guiEmbedMessages reports
// it as a number. TearDown releases the window, the parent and the connection in that order.
class GuiEmbed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 320, 200, 0, 0, 0);
    XMapWindow(d, parent);
    // The window code is not handed this connection, so the parent must have reached the server
    // before its id is used elsewhere.
    XSync(d, False);
    static bool started = false;  // one SDL start for the process
    std::string err;
    if (!started) ASSERT_TRUE(plat::guiInit(&err)) << err;
    // Reached after a successful start, since a failed ASSERT returns first; the next test then
    // tries again.
    started = true;
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, where no display was opened.
    if (!d) return;
    // The pane goes before its parent, because X destroys child windows along with the parent.
    plat::guiWindowDestroy(w);
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
  }
  void send(const char* type, long value) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(plat::guiXid(w));
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = value;
    // With an empty event mask X delivers the event to the client that created the window,
    // whatever that client selected.
    XSendEvent(d, e.xclient.window, False, NoEventMask, &e);
    XSync(d, False);
  }
  // Delivery is asynchronous, so this polls up to 100 times and pumps events in between. -1 means
  // nothing arrived, and a close request comes back as -2.
  int waitMessage() {
    for (int i = 0; i < 100; i++) {
      int m = plat::guiEmbedMessages(w);
      if (m != -1) return m;
      plat::guiPumpEvents(5);
    }
    return -1;
  }

  /// A pane of w x h pixels in the parent.
  void make_pane(int width, int height) {
    std::string err;
    plat::GuiWindowSpec spec;
    spec.width = width;
    spec.height = height;
    spec.embedParent = parent;
    w = plat::guiWindowCreate(spec, &err);
    // A failed ASSERT leaves just this helper, so callers must check HasFatalFailure before they
    // use w.
    ASSERT_NE(w, nullptr) << err;
  }

  Display* d = nullptr;
  Window parent = 0;
  plat::GuiWindow* w = nullptr;
};

TEST_F(GuiEmbed, PaneIsAChildWithXEmbedInfoThatDraws) {
  make_pane(200, 100);
  ASSERT_FALSE(HasFatalFailure());
  std::string err;
  Window child = Window(plat::guiXid(w));
  ASSERT_NE(child, 0u);

  Window root, par, *kids = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(d, child, &root, &par, &kids, &n));
  if (kids) XFree(kids);
  EXPECT_EQ(par, parent);

  Atom info = XInternAtom(d, "_XEMBED_INFO", False), type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Xlib hands back 32-bit properties as an array of long, whatever the size of long, hence the
  // casts below.
  ASSERT_EQ(XGetWindowProperty(d, child, info, 0, 2, False, info, &type, &format, &count, &after, &data), Success);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(reinterpret_cast<long*>(data)[0], 0);  // version
  EXPECT_EQ(reinterpret_cast<long*>(data)[1], 1);  // mapped
  XFree(data);

  XClassHint hint;
  ASSERT_TRUE(XGetClassHint(d, child, &hint));
  EXPECT_STREQ(hint.res_class, "vexmoor");
  // Xlib allocates both strings, and the caller must free each.
  XFree(hint.res_name);
  XFree(hint.res_class);

  ASSERT_TRUE(plat::guiGlContextCreate(w, false, &err)) << err;
  plat::GlQuadPipeline* p = plat::glPipelineCreate(&err);
  ASSERT_NE(p, nullptr) << err;
  int cw = 0, ch = 0;
  plat::guiClientSize(w, &cw, &ch);
  EXPECT_EQ(cw, 200);
  EXPECT_EQ(ch, 100);
  plat::glBeginFrame(p, cw, ch, 0x12, 0x34, 0x56);
  // One solid quad over the left half.
  struct Q {
    // This layout must match what the pipeline reads for a quad: 20 bytes with no padding.
    int16_t x0, y0, x1, y1;
    uint16_t u0, v0, u1, v1;
    uint8_t r, g, b, a;
  } q{0, 0, 100, 100, 65535, 0, 0, 0, 0xC4, 0x2B, 0x1C, 255};
  ASSERT_TRUE(plat::glDrawQuads(p, &q, 1));
  std::vector<uint8_t> px;
  ASSERT_TRUE(plat::glReadBackBuffer(p, cw, ch, px));
  // The read-back holds four bytes a pixel in blue, green, red order, cw pixels to a row; at packs
  // them as 0xRRGGBB to compare with the colours above.
  auto at = [&](int x, int y) {
    const uint8_t* b = &px[size_t(y * cw + x) * 4];
    return uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  };
  EXPECT_EQ(at(10, 10), 0xC42B1Cu);
  // x 150 lies outside the quad, so the clear colour must show.
  EXPECT_EQ(at(150, 90), 0x123456u);
  // Freed while the window and its context still exist; TearDown destroys the window later.
  plat::glPipelineDestroy(p);
}

TEST_F(GuiEmbed, AStreamImageIsRewrittenInPlaceFromBlueGreenRedAlphaPixels) {
  make_pane(200, 100);
  ASSERT_FALSE(HasFatalFailure());
  std::string err;
  ASSERT_TRUE(plat::guiGlContextCreate(w, false, &err)) << err;
  plat::GlQuadPipeline* p = plat::glPipelineCreate(&err);
  ASSERT_NE(p, nullptr) << err;
  int cw = 0, ch = 0;
  plat::guiClientSize(w, &cw, &ch);
  const uint32_t tex = plat::glStreamImageCreate(p, 4, 2);
  ASSERT_NE(tex, 0u);
  // A 4 x 2 page: its left half one colour, its right half another, given as B, G, R, A.
  auto page = [](uint32_t left, uint32_t right) {
    std::vector<uint8_t> px;
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 4; x++) {
        const uint32_t c = x < 2 ? left : right;
        // The low byte is blue, so 0xC42B1C is stored as 1C 2B C4 FF. A swapped channel order
        // would fail the colour checks.
        px.insert(px.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 255});
      }
    return px;
  };
  struct Q {
    int16_t x0, y0, x1, y1;
    uint16_t u0, v0, u1, v1;
    uint8_t r, g, b, a;
  } q{0, 0, 80, 40, 0, 0, 4096, 4096, 255, 255, 255, 255};  // 20 screen pixels a page pixel
  std::vector<uint8_t> shot;
  auto at = [&](int x, int y) {
    const uint8_t* b = &shot[size_t(y * cw + x) * 4];
    return uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  };
  // Both rounds write to the same image, so the second one fails if the first page's pixels
  // remain.
  for (auto [left, right] : {std::pair{0xC42B1Cu, 0x1C8C4Au}, std::pair{0x102030u, 0xF0E0D0u}}) {
    const std::vector<uint8_t> px = page(left, right);
    ASSERT_TRUE(plat::glStreamImageWrite(p, tex, 4, 2, px.data()));
    plat::glBeginFrame(p, cw, ch, 0x12, 0x34, 0x56);
    ASSERT_TRUE(plat::glDrawImage(p, tex, &q));
    ASSERT_TRUE(plat::glReadBackBuffer(p, cw, ch, shot));
    EXPECT_EQ(at(10, 10), left);
    // At 20 screen pixels a page pixel, (70, 30) is page pixel (3, 1) and (10, 10) is (0, 0), so
    // opposite corners of the page are checked.
    EXPECT_EQ(at(70, 30), right);
    EXPECT_EQ(at(150, 90), 0x123456u);
  }
  plat::glImageDestroy(p, tex);
  plat::glPipelineDestroy(p);
}

TEST_F(GuiEmbed, LookAndCloseMessages) {
  std::string err;
  plat::GuiWindowSpec spec;
  spec.embedParent = parent;
  w = plat::guiWindowCreate(spec, &err);
  ASSERT_NE(w, nullptr) << err;
  EXPECT_EQ(plat::guiEmbedMessages(w), -1);
  // The value travels in the message's first data item and must come back unchanged.
  send("_VEXMOOR_LOOK", 5);
  EXPECT_EQ(waitMessage(), 5);
  // The standard window manager close request: the protocol atom is the value, not the message
  // type.
  send("WM_PROTOCOLS", long(XInternAtom(d, "WM_DELETE_WINDOW", False)));
  EXPECT_EQ(waitMessage(), -2);
}

}  // namespace

namespace {

using GuiWindowTest = GuiEmbed;

// No embedParent is set, which makes this a window of its own; the fixture's parent stays unused.
TEST_F(GuiWindowTest, TopLevelWindowHasClassSizeDpiAndCaptionZones) {
  std::string err;
  plat::GuiWindowSpec spec;
  spec.width = 480;
  spec.height = 240;
  w = plat::guiWindowCreate(spec, &err);
  ASSERT_NE(w, nullptr) << err;
  XClassHint hint;
  ASSERT_TRUE(XGetClassHint(d, Window(plat::guiXid(w)), &hint));
  EXPECT_STREQ(hint.res_class, "vexmoor");
  XFree(hint.res_name);
  XFree(hint.res_class);
  int cw = 0, ch = 0;
  plat::guiClientSize(w, &cw, &ch);
  EXPECT_EQ(cw, 480);
  EXPECT_EQ(ch, 240);
  int dpi = plat::guiDpi(w);
  EXPECT_GE(dpi, 90);
  EXPECT_LE(dpi, 100);
  EXPECT_FALSE(plat::guiMaximized(w));
  // The callback captures nothing, so it can be passed as a plain function pointer with a null
  // user argument. Just its acceptance is tested, not a drag.
  EXPECT_TRUE(plat::guiSetHitTest(
      w, [](int, int y, void*) { return y < 24 ? plat::HitZone::Draggable : plat::HitZone::Normal; }, nullptr));
  EXPECT_EQ(plat::guiEmbedMessages(w), -1);  // not a pane
}

}  // namespace
