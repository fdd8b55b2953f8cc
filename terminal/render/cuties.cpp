/*
 * Maps a pixel position to a cell of an open, placed and visible view.
 */
#include "render/cuties.h"

#include <algorithm>

#include "render/fonts.h"
#include "render/winstate.h"
#include "term/term.h"

namespace term {

namespace {

// At least 1, as tv_cell_at divides by it.
int tcw() { return std::max(1, font_cell_w(fontState().g_tfont)); }
int tch() { return std::max(1, font_cell_h(fontState().g_tfont)); }

}  // namespace

bool tv_cell_at(int slot, int x, int y, int* col, int* row) {
  if (slot < 0 || slot >= kViewSlots) return false;
  const TabView& v = viewsState().g_tvs[slot];
  if (!v.open || !v.placed || v.alpha <= 0 || x < text_left() || y < text_top()) return false;
  // Points left of or above the text were rejected earlier; division would round them into cell 0.
  const int c = (x - text_left()) / tcw() - v.r.x, r = (y - text_top()) / tch() - v.r.y;
  if (c < 0 || c >= v.r.w || r < 0 || r >= v.r.h) return false;
  *col = c;
  *row = r;
  return true;
}

int cutie_at(int x, int y) {
  int c = 0, r = 0;
  // Where views overlap, the lowest slot wins.
  for (int s = 2; s < kViewSlots; s++)
    if (tv_cell_at(s, x, y, &c, &r)) return s;
  return -1;
}

}  // namespace term
