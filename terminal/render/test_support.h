// Shared set-up of the renderer's unit tests: a recorder as the device and the start-up state.
#pragma once

#include <gtest/gtest.h>

#include "render/device.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/quads.h"
#include "render/winstate.h"

namespace term {

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = std::make_unique<QuadRecorder>();
    g_device = rec.get();
    g_ninst = 0;
    g_chrome_capture = 0;
    g_chrome_x = 0;
    g_draw_alpha = 1;
    g_scale = 1;
    g_dev_scale = 1;
    g_dpi = 96;
    g_embed = 0;
    g_font_auto = 1;
    g_font = g_tfont = g_cf = &FONTS[31];
    g_clip_w = 4000;
    g_clip_h = 4000;
    g_chrome_surface_cols = 200;
    g_focused = 1;
    g_win_active = 1;
    g_nc_hover = g_nc_press = 0;
    g_vu_mark_on = 0;
    g_client_w = 800;
    g_client_h = 600;
    g_client_maximized = 0;
    g_sel_on = g_sel_drag = 0;
    g_top_hover = 0;
    g_mouse_x = g_mouse_y = -1;
    look_init();
    glyph_cache_reset();
    rec->quads.clear();
  }
  void TearDown() override { g_device = nullptr; }

  /// The quads drawn so far, the pending ones included.
  std::vector<QuadInstance> drawn() {
    r_flush();
    return rec->quads;
  }
  static uint32_t rgb(const QuadInstance& q) { return uint32_t(q.r) << 16 | uint32_t(q.g) << 8 | q.b; }

  std::unique_ptr<QuadRecorder> rec;
};

}  // namespace term
