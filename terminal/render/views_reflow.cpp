// The shown text laid out again around each placed tab view, so that no ink lies under one.
#include "render/views.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "render/display.h"
#include "render/look.h"
#include "views_internal.h"

namespace term {

using namespace tv;

namespace {

// A layout of `cells` around `r`: the passes of the side panel with the view in its place.
int chrome_tv_build(DisplayScreen* out, const Cell* cells, int cols, int rows, const uint8_t* pinned, int cursor,
                    const TvRect& r, int* out_cursor) {
  const int side = r.x == 0 ? 2 : 1;
  if (!chrome_reflow_build_checked(out, cells, cols, rows, pinned, side, r.x, r.y, r.w, r.h)) return 0;
  *out_cursor = cursor;
  chrome_panel_reflow_apply_checked(out, cells, cols, rows, cursor, side, r.x, r.y, r.w, r.h,
                                    lookState().g_look.background, out_cursor, pinned);
  return out->layouts > 0 ? 1 : 0;
}

bool inside(const TvRect& r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// Lays the display out again around the view at `r`, clear of the views in `placed`: 1 when
// the display changed.
int tv_reflow(DisplayScreen& old, int cursor, const TvRect& r, const TvRect* placed, int count) {
  const int cols = old.cols, rows = old.rows;
  if (old.src.empty() || cols < 1 || rows < 1 || count > 8 || int64_t(cols) * rows > 48000) return 0;
  TvRect whole{0, 0, cols, rows};
  auto fits = [&](const TvRect& q) {
    return q.w > 0 && q.h > 0 && q.x >= 0 && q.y >= 0 && q.x + q.w <= whole.w && q.y + q.h <= whole.h;
  };
  if (!fits(r) || cursor >= cols * rows) return 0;
  for (int i = 0; i < count; i++)
    if (!fits(placed[i]) || tq_tv_rect_overlap(r, placed[i])) return 0;
  // No text beside or under the view: nothing to lay out.
  if (!cr_needs_layout(old.cells.data(), cols, 0, rows, r.x == 0 ? 2 : 1, r.x, r.y, r.w, r.h)) return 0;
  static std::vector<uint8_t> pinned;
  pinned.assign(size_t(rows), 0);
  for (int i = 0; i < count; i++)
    for (int y = placed[i].y; y < placed[i].y + placed[i].h; y++) pinned[size_t(y)] = 1;
  if (cursor >= 0) pinned[size_t(cursor / cols)] = 1;
  static DisplayScreen fresh;
  int new_cursor = -1;
  if (!chrome_tv_build(&fresh, old.cells.data(), cols, rows, pinned.data(), cursor, r, &new_cursor)) return 0;
  if (fresh.cols != cols || fresh.rows != rows) return 0;
  const size_t n = size_t(cols) * size_t(rows);
  // The cursor is the one new cell that shows the old cursor cell.
  int found = -1;
  if (cursor >= 0) {
    auto shows = [&](int i) {
      return i >= 0 && size_t(i) < n && fresh.src[size_t(i)] == uint32_t(cursor) &&
             std::memcmp(&fresh.cells[size_t(i)], &old.cells[size_t(cursor)], sizeof(Cell)) == 0;
    };
    if (shows(new_cursor)) {
      found = new_cursor;
    } else {
      int hits = 0;
      for (size_t i = 0; i < n; i++)
        if (shows(int(i))) found = int(i), hits++;
      if (hits != 1) return 0;
    }
  }
  if (display_check(old.cells.data(), cols, rows, fresh, cursor, found)) return 0;
  for (int i = 0; i < count; i++) {
    const TvRect& q = placed[i];
    for (int y = q.y; y < q.y + q.h; y++)
      for (int x = q.x; x < q.x + q.w; x++) {
        const size_t k = size_t(y) * size_t(cols) + size_t(x);
        if (!cell_covers_chrome(old.cells[k]) && !cell_covers_chrome(fresh.cells[k])) continue;
        if (fresh.src[k] != k || std::memcmp(&fresh.cells[k], &old.cells[k], sizeof(Cell)) != 0) return 0;
      }
    if (found >= 0 && found != cursor && inside(q, found % cols, found / cols)) return 0;
  }
  for (int y = 0; y < rows; y++) {
    const size_t a = size_t(y) * size_t(cols);
    if (fresh.marks[size_t(y)] != -1) continue;
    bool self = true;
    for (int x = 0; x < cols && self; x++)
      self = fresh.src[a + size_t(x)] == a + size_t(x) &&
             std::memcmp(&fresh.cells[a + size_t(x)], &old.cells[a + size_t(x)], sizeof(Cell)) == 0;
    if (self) fresh.marks[size_t(y)] = old.marks[size_t(y)];
  }
  for (size_t i = 0; i < n; i++) fresh.src[i] = old.src[fresh.src[i]];
  fresh.cursor = cursor >= 0 ? found : old.cursor;
  fresh.layouts += old.layouts;
  std::swap(old, fresh);
  return 1;
}

}  // namespace

void chrome_tv_reflow_apply(const Term* t, const TvRect& r, const TvRect* placed, int count) {
  if (lookState().g_chrome_reflow || !display_valid_for(t) || count < 0 || count > 8) return;
  DisplayScreen& old = *displayState().g_display;
  const int cols = old.cols, rows = old.rows;
  if (old.src.empty() || cols < 1 || rows < 1 || int64_t(cols) * rows > 48000) return;
  int cursor = -1;
  if (t->view == 0 && t->cursor_on) {
    if (old.cursor >= 0) cursor = old.cursor;
    else if (t->cx >= 0 && t->cx < cols && t->cy >= 0 && t->cy < rows) cursor = t->cy * cols + t->cx;
  }
  // The views are laid in one after another each frame: the n-th keeps the layout it gave last
  // frame while the display it starts from, its place and the places before it stay the same.
  static std::unique_ptr<LayoutMemo> memos[9];
  std::unique_ptr<LayoutMemo>& memo = memos[count];
  if (!memo) memo = std::make_unique<LayoutMemo>();
  memo->begin();
  memo->add(old.cells);
  memo->add(old.src);
  memo->add(old.marks);
  for (int v : {cols, rows, old.layouts, old.cursor, cursor}) memo->add_value(v);
  memo->add_value(r);
  memo->add(placed, sizeof(TvRect) * size_t(count));
  memo->add_colors();
  int changed = 0;
  if (memo->hit()) {
    changed = memo->outcome();
    if (changed) display_copy(&old, memo->display());
  } else {
    changed = tv_reflow(old, cursor, r, placed, count);
    memo->store(changed, changed ? &old : nullptr);
  }
  if (changed) ink_spans_changed();
}

}  // namespace term
