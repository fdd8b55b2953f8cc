/*
 * Decides which cells a media pane covers, frame by frame, and changes that place while the user
 * drags. media_layout tries the hand-made place, then the place of the last frame, then a search
 * scored by media_cost, and finally reflows the tab's text around what is covered. All three
 * choices pass through media_rect_available, which keeps panes off the panel's area and off the
 * other pane. media_drag_begin must come before media_drag_move, which measures from the origin it
 * stored. A rail place temporarily replaces the normal rectangle, which is saved for the next
 * media_layout.
 */
#include "termpanes/media_place.h"

#include <algorithm>
#include <cmath>

#include "render/look.h"
#include "render/panel.h"
#include "render/winstate.h"

namespace panes {

using term::PlacementResult;
using term::TvRect;

namespace {

constexpr int kPanelCols = 28;

bool shows(const MediaPlace* o) { return o && o->visible && o->placed && o->rect.w > 0 && o->rect.h > 0; }

PlacementResult by_hand(const TvRect& r) {
  PlacementResult p;
  p.r = r;
  p.index = 0;
  p.valid = 1;
  return p;
}

struct CostContext {
  term::TabViewCostContext views;
  const MediaPlace* other;
};

// Scores one candidate for tq_tv_place; 0 rejects it before the ordinary view cost is asked for.
int media_cost(const TvRect& r, int costs[3], void* ctx) {
  const CostContext& c = *static_cast<const CostContext*>(ctx);
  if (!media_rect_available(r, c.views.t, c.other)) return 0;
  return term::chrome_tv_cost(r, costs, const_cast<term::TabViewCostContext*>(&c.views));
}

}  // namespace

TvRect media_keep_out(const Term* t) {
  int top = 0, end = 0;
  term::panel_term_rows(&top, &end);
  if (!t) return {};
  // top is limited first because the clamp of end needs top to be no greater than rows. It also
  // keeps the height from going negative.
  top = std::min(top, t->rows), end = std::clamp(end, top, t->rows);
  TvRect keep{term::lookState().g_tab_underlay == 2 ? 0 : term::panel_term_column(), top, kPanelCols, end - top};
  // Trims the strip at the tab's right edge: from column 100 of 120, its 28 columns shrink to 20.
  if (keep.x + keep.w > t->cols) keep.w = std::max(0, t->cols - keep.x);
  return keep;
}

int media_rect_available(const TvRect& r, const Term* t, const MediaPlace* other) {
  if (!t || r.w <= 0 || r.h <= 0) return 0;
  if (!term::chrome_tv_rect_available(r, media_keep_out(t), t, -1)) return 0;
  return shows(other) && term::tq_tv_rect_overlap(r, other->rect) ? 0 : 1;
}

void media_rail_place(MediaPlace& p, const TvRect& r) {
  // Saved only on entering the rail; a repeated call would otherwise overwrite the normal
  // rectangle with a rail one.
  if (!p.rail) p.kept = p.rect;
  p.rail = 1;
  p.rect = r;
  p.placed = p.visible && r.w > 0 && r.h > 0 ? 1 : 0;
}

int media_origin_y(const MediaPlace& p) { return p.rail ? 0 : term::text_top(); }

// False once the pane grid has been switched on or off since this place was made.
bool media_place_current(const MediaPlace& p) { return (p.rail != 0) == (term::panelState().g_pane_grid != 0); }

void media_layout(MediaPlace& p, const MediaKind& kind, const Term* t, const MediaPlace* other, float cell_w,
                  float cell_h) {
  // Restored before anything else, so that a rail rectangle is not taken for the last frame's
  // place below.
  if (p.rail) p.rect = p.kept, p.rail = 0;
  p.placed = 0;
  if (!p.visible || !t || t->cols < kind.min_cols || t->rows < kind.min_rows) return;
  if (&kind == &kCameraPane && p.requested.w == 0 && cell_w > 0 && cell_h > 0) {
    // The rows of a 16:9 picture 30 columns wide, in the window font's cells.
    const int r = static_cast<int>(std::ceil(30.0 * cell_w * 9.0 / (cell_h * 16.0)));
    p.requested = {0, 0, 32, r < 5 ? 9 : r + 5};
  }
  const int tc = t->cols, tr = t->rows;
  const int width = p.requested.w ? std::clamp(p.requested.w, 18, 64) : 28;
  const int height = p.requested.h ? std::clamp(p.requested.h, 4, 64) : 9;
  // Slides the pane left to fit: column 100 with width 40 in a 120-column tab becomes 80.
  const int x = p.requested.x < 0 ? 0 : std::min(p.requested.x, tc - std::min(width, tc));
  const int y = p.requested.y < 0 ? 0 : std::min(p.requested.y, tr - std::min(height, tr));
  const int w = std::max(std::min(width, tc), 32);
  const int h = std::max(std::min(height, tr), kind.min_h);
  const TvRect want{x, y, w, h};
  // requested is left alone when this place is blocked, so a hand-made place returns as soon as it
  // is free again.
  if (p.manual && media_rect_available(want, t, other)) {
    p.rect = want;
    p.placement = by_hand(want);
    p.placed = 1;
  } else if (p.placement.valid && p.rect.w == w && p.rect.h == h && media_rect_available(p.rect, t, other)) {
    // Keeping a place that is still free and of the right size avoids a new search on each frame.
    p.placed = 1;
  } else {
    CostContext ctx{{t, media_keep_out(t), {}, 0}, other};
    // The placer searches around the panel; without one, around the top right corner.
    const TvRect& k = ctx.views.keep_out;
    const TvRect anchor = k.w > 0 && k.h > 0 ? k : TvRect{tc - 1, 0, 1, 1};
    PlacementResult found;
    tq_tv_place(&found, tc, tr, anchor, w, h, p.placement.valid ? &p.placement : nullptr, media_cost, &ctx);
    if (found.valid) {
      p.rect = found.r;
      p.placement = found;
      p.placed = 1;
    }
  }
  if (!p.placed) return;
  // Two entries beyond the view slots leave room for the panel strip and the other pane.
  TvRect covered[term::kViewSlots + 2];
  int n = 0;
  const TvRect keep = media_keep_out(t);
  if (keep.w > 0 && keep.h > 0) covered[n++] = keep;
  for (const term::TabView& v : term::viewsState().g_tvs)
    if (v.open && v.placed && v.r.w > 0 && v.r.h > 0) covered[n++] = v.r;
  if (shows(other)) covered[n++] = other->rect;
  term::chrome_tv_reflow_apply(t, p.rect, covered, n);
}

void media_drag_begin(MediaPlace& p, int region, int x, int y) {
  p.drag = region;
  p.drag_origin = p.rect;
  p.drag_x = x, p.drag_y = y;
}

int media_drag_move(MediaPlace& p, const MediaKind& kind, const Term* t, const MediaPlace* other, int x, int y,
                    float cell_w, float cell_h) {
  if (!p.drag || !t || cell_w <= 0 || cell_h <= 0) return 0;
  // Measured from the start of the drag rather than the last event, so rounding does not add up:
  // 26 pixels at 12 per cell are 2 columns.
  const int dc = static_cast<int>(std::lround((x - p.drag_x) / cell_w));
  const int dr = static_cast<int>(std::lround((y - p.drag_y) / cell_h));
  const TvRect& o = p.drag_origin;
  TvRect r = o;
  if (p.drag == kind.resize_region) {
    // The upper limits are applied last, so the tab's edge and 64 win over the minimum of 32.
    r.w = std::min({std::max(o.w + dc, 32), t->cols - o.x, 64});
    r.h = std::min({std::max(o.h + dr, kind.min_h), t->rows - o.y, 64});
  } else if (p.drag == kind.move_region) {
    r.x = std::min(std::max(o.x + dc, 0), std::max(t->cols - o.w, 0));
    r.y = std::min(std::max(o.y + dr, 0), std::max(t->rows - o.h, 0));
  } else {
    return 0;
  }
  // A refused step changes nothing; the pane waits at its last free place while the drag goes on.
  if (!media_rect_available(r, t, other)) return 0;
  p.manual = 1;
  // Writing requested as well makes media_layout ask for this same rectangle on the next frame.
  p.rect = p.requested = r;
  p.placement = by_hand(r);
  return 1;
}

}  // namespace panes
