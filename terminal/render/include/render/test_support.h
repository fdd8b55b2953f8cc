// Shared set-up of the renderer's unit tests: a recorder as the device and the start-up state.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "render/device.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/state.h"
#include "render/winstate.h"

namespace term {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// The screens of typical agent output, as the bytes a program writes.
inline std::vector<std::filesystem::path> agent_fixtures() {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::directory_iterator(RENDER_TESTDATA "/agent"))
    if (e.path().extension() == ".vt") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

/// A plain list of tabs behind the panel.
class ListPanelSource : public PanelSource {
 public:
  int tab_count() const override { return int(tabs.size()); }
  int active_index() const override { return active; }
  PanelTab tab(int i, int) const override { return tabs[size_t(i)]; }
  bool app_mode() const override { return app; }
  /// n tabs labelled "tab0", "tab1"... with ids 1, 2...
  void fill(int n) {
    tabs.clear();
    for (int i = 0; i < n; i++) {
      PanelTab t;
      t.id = uint32_t(i + 1);
      std::string name = "tab" + std::to_string(i);
      t.label.assign(name.begin(), name.end());
      tabs.push_back(t);
    }
  }
  std::vector<PanelTab> tabs;
  int active = -1;
  bool app = false;
};

/// The characters of the glyph quads whose top lies in pixel rows [y0, y1), left to right,
/// read back through the glyph cache (blanks draw no quad, so they do not show).
inline std::u32string glyphs_in_band(std::vector<QuadInstance> quads, int y0, int y1) {
  std::sort(quads.begin(), quads.end(), [](const QuadInstance& a, const QuadInstance& b) { return a.x0 < b.x0; });
  std::u32string out;
  for (const QuadInstance& q : quads) {
    if (q.u0 == kSolid || q.y0 < y0 || q.y0 >= y1) continue;
    const int slot = q.v0 / kSlotSize * kSlotsPerRow + q.u0 / kSlotSize;
    for (int h = 0; h < kCacheSize; h++)
      if (glyphCache().g_hkey[h] && glyphCache().g_hslot[h] == slot) {
        out += char32_t((glyphCache().g_hkey[h] - 1) % 2097152u);
        break;
      }
  }
  return out;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = std::make_unique<QuadRecorder>();
    gpuState().g_device = rec.get();
    render_state_reset();
    // A canvas larger than any case draws, and a window of a fixed size.
    drawPen().g_clip_w = 4000;
    drawPen().g_clip_h = 4000;
    drawPen().g_chrome_surface_cols = 200;
    winState().g_client_w = 800;
    winState().g_client_h = 600;
    rec->quads.clear();
  }
  void TearDown() override {
    gpuState().g_device = nullptr;
    panelState().g_panel_source = nullptr;
  }

  /// The quads drawn so far, the pending ones included.
  std::vector<QuadInstance> drawn() {
    r_flush();
    return rec->quads;
  }
  static uint32_t rgb(const QuadInstance& q) { return uint32_t(q.r) << 16 | uint32_t(q.g) << 8 | q.b; }

  std::unique_ptr<QuadRecorder> rec;
};

}  // namespace term
