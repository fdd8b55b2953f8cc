// Where the music and camera panes float over the shown tab: the place the person dragged a
// pane to while it is free, else where it was, else the best free place of the views' placer;
// always clear of the side panel, the tab views and (for the music pane) the camera pane. The
// tab's text flows around a placed pane. The two panes differ only by the figures of their kind.
#pragma once

#include "render/views.h"
#include "term/term.h"

namespace panes {

/// The figures in which the two panes differ.
struct MediaKind {
  int min_cols, min_rows;  ///< the smallest tab that shows the pane
  int min_h;               ///< the smallest height of a placed or resized pane
  int move_region, resize_region;
};
inline constexpr MediaKind kMusicPane{32, 12, 12, 2, 4};
inline constexpr MediaKind kCameraPane{32, 9, 9, 1, 9};

/// One pane's placement, owned by the pane (UI thread). Nothing of it is saved.
struct MediaPlace {
  int visible = 0;
  int placed = 0;          ///< recomputed every frame; an unplaced pane is neither drawn nor hit
  term::TvRect rect;       ///< in force, cells of the tab
  term::TvRect requested;  ///< width 0: nothing asked yet
  int manual = 0;          ///< placed by hand once; stays
  term::PlacementResult placement;
  int drag = 0;  ///< 0, or the region that started a move or resize
  term::TvRect drag_origin;
  int drag_x = 0, drag_y = 0;
  int rail = 0;       ///< placed in the pane grid's rail: `rect` is in window cells from the window's top
  term::TvRect kept;  ///< the floating place while the rail has the pane
};

/// The side panel's cells over `t` (empty when the panel has no rows there).
term::TvRect media_keep_out(const Term* t);
/// 1 when `r` lies inside `t` with a positive size, off the side panel and the placed tab views
/// and, when `other` is given, off that pane while it is visible and placed.
int media_rect_available(const term::TvRect& r, const Term* t, const MediaPlace* other);
/// This frame's place of a pane over `t` (null: none), then the text laid out around it. The
/// camera pane is laid out first with `other` null; the music pane then passes the camera's.
/// `cell_w`, `cell_h`: the window font's cell, for the camera's first request.
void media_layout(MediaPlace& p, const MediaKind& kind, const Term* t, const MediaPlace* other, float cell_w,
                  float cell_h);
/// This frame's place in the pane grid's rail, in window cells (width 0: none); the floating
/// place comes back with the first frame after the grid.
void media_rail_place(MediaPlace& p, const term::TvRect& r);
/// The pixel row that row 0 of the pane's cells starts at: the text's top, or in the rail the
/// window's top.
int media_origin_y(const MediaPlace& p);
/// The place was made by the kind of frame in force (the rail while the grid is on): a place of
/// the other kind is stale and neither hit nor drawn.
bool media_place_current(const MediaPlace& p);

/// A left press on the move or resize region at client pixel (x, y) starts a drag.
void media_drag_begin(MediaPlace& p, int region, int x, int y);
/// A pointer move with the button held: the pane moves or resizes by whole window-font cells;
/// a step onto a place that is not free is refused (returns 0) and the next starts from the
/// origin again.
int media_drag_move(MediaPlace& p, const MediaKind& kind, const Term* t, const MediaPlace* other, int x, int y,
                    float cell_w, float cell_h);

}  // namespace panes
