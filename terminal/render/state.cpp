#include "render/state.h"

#include <cstdlib>

#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/winstate.h"

namespace term {

void render_state_reset() {
  // The quad array itself is not cleared: it is large and only its first g_ninst entries count.
  QuadList& q = quadList();
  q.g_ninst = 0;
  q.g_chrome_capture = 0;
  q.g_chrome_capture_failed = 0;
  q.g_chrome_quad_count = 0;
  std::free(q.g_chrome_quads);
  q.g_chrome_quads = nullptr;
  q.g_chrome_quad_capacity = 0;
  drawPen() = DrawPen{};
  fontState() = FontState{};
  winState() = WindowState{};
  pointerState() = PointerState{};
  look_init();
  panelState() = PanelState{};
  panelActs() = PanelActs{};
  glyph_cache_reset();
}

}  // namespace term
