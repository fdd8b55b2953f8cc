// bench_render: frames of the terminal renderer under the OpenGL in use (Mesa llvmpipe
// without a GPU). A full 200 x 60 redraw where every cell has its own background and glyph,
// against a clear-and-present frame in the same run, and the first frame after the glyph cache
// was emptied on a screen of CJK characters. Prints median and p99 milliseconds; run it
// through bench/render.sh (which starts Xvfb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platgui/window.h"
#include "render/device.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "term/term.h"

using namespace term;

static double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double med = v[v.size() / 2], p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("%-34s median %7.3f ms   p99 %7.3f ms   (%zu frames)\n", what, med, p99, v.size());
}

int main() {
  const int cols = 200, rows = 60, frames = 120;
  look_init();
  fontState().g_font = fontState().g_tfont = fontState().g_cf =
      font_by_key('a');  // Terminus 8 x 16 keeps 200 x 60 on the screen
  fontState().g_font_auto = 0;
  std::string err;
  if (!plat::guiInit(&err)) {
    std::fprintf(stderr, "bench_render: %s\n", err.c_str());
    return 1;
  }
  gfx_device_thread();
  plat::GuiWindowSpec spec;
  spec.width = cols * font_cell_w(fontState().g_font);
  spec.height = rows * font_cell_h(fontState().g_font);
  plat::GuiWindow* win = plat::guiWindowCreate(spec, &err);
  if (!win || !gfx_init_swapchain(win)) {
    std::fprintf(stderr, "bench_render: %s\n", kGfxStartError);
    return 1;
  }
  winState().g_hwnd = win;
  plat::guiPumpEvents(50);

  Term t{};
  term_init(&t, cols, rows);
  std::string screen;
  for (int r = 0; r < rows; r++) {
    screen += "\033[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c < cols; c++) {
      int i = r * cols + c;
      screen += "\033[48;5;" + std::to_string(16 + i % 216) + ";38;5;" + std::to_string(231 - i % 200) + "m";
      screen += char('!' + i % 94);
    }
  }
  vt_feed(&t, screen.data(), screen.size());
  frameState().g_shown_tab.term = &t;

  auto frame = [&](std::vector<double>* build, std::vector<double>* present, bool clear_only) {
    double t0 = now_ms();
    if (clear_only) {
      int w, h;
      client_size(&w, &h);
      gpuState().g_device->begin_frame(w, h, lookState().g_look.background);
    } else {
      render();
    }
    double t1 = now_ms();
    r_flush();
    gpuState().g_device->present();
    double t2 = now_ms();
    if (build) build->push_back(t1 - t0);
    if (present) present->push_back(t2 - t1);
  };
  for (int i = 0; i < 5; i++) frame(nullptr, nullptr, false);  // glyphs into the atlas
  std::vector<double> cb, cp, fb, fp;
  for (int i = 0; i < frames; i++) frame(&cb, &cp, true);
  for (int i = 0; i < frames; i++) frame(&fb, &fp, false);
  report("clear and present: build", cb);
  report("clear and present: present", cp);
  report("full 200x60 redraw: build", fb);
  report("full 200x60 redraw: present", fp);

  std::string cjk = "\033[H\033[2J";
  for (int r = 0; r < rows; r++) {
    cjk += "\033[" + std::to_string(r + 1) + ";1H";
    for (int c = 0; c < cols / 2; c++) {
      char32_t cp32 = 0x4E00 + char32_t(r * cols / 2 + c);
      cjk += char(0xE0 | (cp32 >> 12));
      cjk += char(0x80 | ((cp32 >> 6) & 0x3F));
      cjk += char(0x80 | (cp32 & 0x3F));
    }
  }
  vt_feed(&t, cjk.data(), cjk.size());
  std::vector<double> first, firstp;
  for (int i = 0; i < 5; i++) {
    glyph_cache_reset();
    frame(&first, &firstp, false);
  }
  report("CJK after glyph_cache_reset: build", first);
  report("CJK after glyph_cache_reset: present", firstp);

  frameState().g_shown_tab.term = nullptr;
  gfx_release();
  winState().g_hwnd = nullptr;
  plat::guiWindowDestroy(win);
  term_free(&t);
  plat::guiQuit();
  return 0;
}
