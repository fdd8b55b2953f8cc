// The window layer's events and its settings-reload message, on a real X server (ctest runs
// these under Xvfb; without a display they skip).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platgui/events.h"
#include "platgui/window.h"

// Xlib's macros (None, Bool, Status) must come after gtest's templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Holds an X connection of its own beside the window layer's, so the tests see what really went
// through the server.
class GuiEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves d null, and TearDown then has nothing to undo.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (run under xvfb-run)";
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // gtest builds a new fixture for each test, but the window layer is started once for the whole
    // process.
    static bool started = false;
    std::string err;
    if (!started) ASSERT_TRUE(plat::guiInit(&err)) << err;
    started = true;
  }
  void TearDown() override {
    if (!d) return;
    plat::guiWindowDestroy(a);
    plat::guiWindowDestroy(b);
    XCloseDisplay(d);
  }
  plat::GuiWindow* make() {
    std::string err;
    plat::GuiWindowSpec spec;
    spec.width = 320;
    spec.height = 200;
    plat::GuiWindow* w = plat::guiWindowCreate(spec, &err);
    EXPECT_NE(w, nullptr) << err;
    return w;
  }
  // Makes a plain X window with the terminal's class, to stand for a terminal the window layer did
  // not create.
  Window classed(Window parent) {
    Window w = XCreateSimpleWindow(d, parent, 0, 0, 10, 10, 0, 0, 0);
    XClassHint hint;
    char name[] = "vexmoor";
    hint.res_name = name;
    hint.res_class = name;
    XSetClassHint(d, w, &hint);
    // X delivers an event sent with an empty mask to the window's creator, and one sent with a
    // mask to the clients that selected it. This connection is the creator and selects structure
    // events too.
    XSelectInput(d, w, StructureNotifyMask);
    // Xlib queues requests. The window and its class must be on the server before another
    // connection looks for them.
    XSync(d, False);
    return w;
  }
  // Looks for up to 100 rounds of about 5 ms, so an expected "no" costs about half a second. Other
  // client messages to the window are taken off the queue and dropped.
  bool got_reload(Window w) {
    Atom reload = XInternAtom(d, "_VEXMOOR_RELOAD", False);
    for (int i = 0; i < 100; i++) {
      XEvent e;
      while (XCheckTypedWindowEvent(d, w, ClientMessage, &e))
        if (e.xclient.message_type == reload) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      XSync(d, False);
    }
    return false;
  }

  Display* d = nullptr;
  plat::GuiWindow* a = nullptr;
  plat::GuiWindow* b = nullptr;
};

TEST_F(GuiEvents, ReloadReachesOtherTopLevelTerminalsOnly) {
  a = make();
  b = make();
  ASSERT_TRUE(a && b);
  Window other = classed(DefaultRootWindow(d));  // a terminal of another program
  Window app = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  XClassHint app_hint;
  char app_name[] = "vexmoor-app";
  app_hint.res_name = app_name;
  app_hint.res_class = app_name;
  XSetClassHint(d, app, &app_hint);
  Window pane = classed(app);  // an embedded pane: not top-level
  Window frame = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 50, 50, 0, 0, 0);
  Window framed = classed(frame);  // a terminal inside a window manager's frame
  XSync(d, False);

  // The three are b, other and framed. The pane is left out because it sits inside a window with
  // another class, while the frame around framed has no class at all.
  EXPECT_EQ(plat::guiTellWindows(a), 3);
  EXPECT_TRUE(got_reload(other));
  EXPECT_TRUE(got_reload(framed));
  EXPECT_FALSE(got_reload(pane));

  // The other SDL window sees it as a Reload event; the sender does not get its own.
  bool reload = false;
  plat::GuiEvent e;
  for (int i = 0; i < 50 && !reload; i++)
    while (plat::guiWaitEvent(&e, 10))
      if (e.kind == plat::GuiEventKind::Reload) reload = true;
  EXPECT_TRUE(reload);
  // Destroying a window destroys its children, so framed goes with frame and pane with app.
  XDestroyWindow(d, frame);
  XDestroyWindow(d, app);
  XDestroyWindow(d, other);
}

TEST_F(GuiEvents, UserEventsFromOtherThreadsWakeTheWait) {
  a = make();
  ASSERT_TRUE(a);
  plat::GuiEvent e;
  // Empties the queue of events from creating the window, so that the wait below starts with
  // nothing pending.
  while (plat::guiPollEvent(&e)) {
  }
  std::jthread poster([] {
    // The delay gives the main thread time to enter its wait, so the push has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plat::guiPushUser(7, 11, 22);
  });
  bool got = false;
  auto t0 = std::chrono::steady_clock::now();
  while (!got && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
    // The wait may return for some other event first, so the loop goes on until the user event or
    // the 5 second limit.
    if (plat::guiWaitEvent(&e, 5000) && e.kind == plat::GuiEventKind::User) got = true;
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(e.code, 7);
  EXPECT_EQ(e.a, 11);
  EXPECT_EQ(e.b, 22);
  // A timer fires once.
  ASSERT_TRUE(plat::guiSetTimer(5, 10));
  // Twenty waits of up to 10 ms leave room for a repeating 10 ms timer to show itself by firing
  // more than once.
  int fired = 0;
  for (int i = 0; i < 20; i++)
    if (plat::guiWaitEvent(&e, 10) && e.kind == plat::GuiEventKind::Timer && e.code == 5) fired++;
  EXPECT_EQ(fired, 1);
}

TEST_F(GuiEvents, TitleIsUtf8WhateverTheLocale) {
  a = make();
  ASSERT_TRUE(a);
  plat::guiSetTitle(a, "work:sleep — vexmoor");
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  Window w = Window(plat::guiXid(a));
  // The length 256 counts 32-bit units, so up to 1024 bytes are read.
  ASSERT_EQ(XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, AnyPropertyType, &type,
                               &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  // Compares bytes: the dash in the title is three bytes in UTF-8 and would differ after a
  // conversion to another character set.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), count), "work:sleep — vexmoor");
  XFree(data);
}

}  // namespace
