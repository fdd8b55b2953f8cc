// render-probe: feeds VT byte files to a Term, opens a window of COLS x ROWS cells, draws one
// frame and writes it to a BMP. Exit 0, 1 when OpenGL cannot start, 2 for bad arguments.
//
//   render-probe [--font KEY] [--theme KEY] [--unfocused] --out F.bmp COLS ROWS [INPUT...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platgui/window.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "term/term.h"

using namespace term;

static int usage() {
  std::fprintf(stderr,
               "usage: render-probe [--font KEY] [--theme KEY] [--unfocused] --out F.bmp COLS ROWS [INPUT...]\n");
  return 2;
}

// A tool run by scripts and tests: the reason goes to stderr, never into a box that waits.
static int gfx_failed() {
  std::fprintf(stderr, "render-probe: %s\n", kGfxStartError);
  return 1;
}

int main(int argc, char** argv) {
  std::string font, theme, out;
  bool unfocused = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "--font" || a == "--theme" || a == "--out") && i + 1 < argc) {
      (a == "--font" ? font : a == "--theme" ? theme : out) = argv[++i];
    } else if (a == "--unfocused") {
      unfocused = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  if (out.empty() || rest.size() < 2) return usage();
  int cols = std::atoi(rest[0].c_str()), rows = std::atoi(rest[1].c_str());
  if (cols < 2 || rows < 1 || cols > 1000 || rows > 500) return usage();
  std::string input;
  for (size_t i = 2; i < rest.size(); i++) {
    std::ifstream in(rest[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "render-probe: cannot read %s\n", rest[i].c_str());
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    input += ss.str();
  }

  // The look and fonts, as start-up and "config.ini" set them.
  look_init();
  fontState().g_font = fontState().g_tfont = fontState().g_cf = &FONTS[31];
  fontState().g_font_auto = 1;
  if (!font.empty()) config_look("font", font.c_str());
  if (!theme.empty()) config_look("theme", theme.c_str());
  winState().g_focused = winState().g_win_active = unfocused ? 0 : 1;

  std::string err;
  if (!plat::guiInit(&err)) {
    std::fprintf(stderr, "render-probe: %s\n", err.c_str());
    return gfx_failed();
  }
  // The device part runs beside the window's creation; its state is read only once it ended.
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::jthread device([&done] {
    gfx_device_thread();
    done.set_value();
  });
  fontState().g_dpi = plat::guiDisplayDpi();
  fontState().g_scale = fontState().g_dpi >= 144 ? (fontState().g_dpi + 48) / 96 : 1;
  font_fit_dpi(fontState().g_dpi);

  plat::GuiWindowSpec spec;
  spec.width = cols * font_cell_w(fontState().g_font);
  spec.height = rows * font_cell_h(fontState().g_font);
  plat::GuiWindow* win = plat::guiWindowCreate(spec, &err);
  if (!win) {
    std::fprintf(stderr, "render-probe: window: %s\n", err.c_str());
    return gfx_failed();
  }
  if (finished.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return gfx_failed();
  winState().g_hwnd = win;
  if (!gfx_init_swapchain(win)) return gfx_failed();

  Term t{};
  if (!term_init(&t, cols, rows)) {
    std::fprintf(stderr, "render-probe: out of memory\n");
    return 1;
  }
  vt_feed(&t, input.data(), input.size());
  frameState().g_shown_tab.term = &t;

  // Let the window reach the screen before drawing into it.
  plat::guiPumpEvents(30);
  paint_now();  // the first frame uploads the glyphs
  presenter().g_snap_path = out;
  paint_now();
  bool wrote = std::ifstream(out).good();
  gfx_release();
  winState().g_hwnd = nullptr;
  plat::guiWindowDestroy(win);
  term_free(&t);
  plat::guiQuit();
  if (!wrote) {
    std::fprintf(stderr, "render-probe: cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
