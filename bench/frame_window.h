// What the frame benchmarks share: a window with the OpenGL device in use (Mesa llvmpipe under
// Xvfb without a GPU), and their report line.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platgui/window.h"
#include "render/device.h"
#include "render/present.h"
#include "render/winstate.h"

/// A w x h window whose frames the device draws and presents; null (the reason printed with
/// the benchmark's name) when there is none.
inline plat::GuiWindow* bench_window(const char* name, int w, int h) {
  std::string err;
  if (!plat::guiInit(&err)) {
    std::fprintf(stderr, "%s: %s\n", name, err.c_str());
    return nullptr;
  }
  term::gfx_device_thread();
  plat::GuiWindowSpec spec;
  spec.width = w;
  spec.height = h;
  plat::GuiWindow* win = plat::guiWindowCreate(spec, &err);
  if (!win || !term::gfx_init_swapchain(win)) {
    std::fprintf(stderr, "%s: %s\n", name, term::kGfxStartError);
    return nullptr;
  }
  term::winState().g_hwnd = win;
  plat::guiPumpEvents(50);
  return win;
}

inline void bench_window_end(plat::GuiWindow* win) {
  term::gfx_release();
  term::winState().g_hwnd = nullptr;
  plat::guiWindowDestroy(win);
  plat::guiQuit();
}

/// Median and p99 of a series of milliseconds.
inline void bench_report(const char* what, std::vector<double> v, int width = 44) {
  std::sort(v.begin(), v.end());
  double med = v[v.size() / 2], p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  std::printf("%-*s p50 %8.3f ms   p99 %8.3f ms   (%zu runs)\n", width, what, med, p99, v.size());
}
