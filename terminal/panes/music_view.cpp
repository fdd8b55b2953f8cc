/*
 * Places and draws a music pane made of character cells and handles its pointer events, while the
 * item list and the playback state stay in pane_. layout() or rail() has to place the pane first,
 * since hit() finds nothing and draw() draws nothing without a current place. hit() turns pixels
 * into a region number, mouse() holds the pressed region until the release, and act() turns it
 * into a call. Hit testing, hover and actions share these numbers: small ones are fixed parts of
 * the pane, and 1000 plus an index is a list row.
 */
#include "termpanes/music_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "media_draw.h"

namespace panes {

namespace {

// Minutes are not folded into hours, so 3725 s reads 62:05. The test s > 0 also turns negative and
// NaN values into 0:00, which a direct conversion to unsigned could not do.
std::string clock(double s) {
  const unsigned t = s > 0 ? unsigned(s) : 0;
  char b[32];
  snprintf(b, sizeof b, "%u:%02u", t / 60, t % 60);
  return b;
}

}  // namespace

// At least one pixel each way, because hit() divides by these sizes.
void MusicView::cell(float& w, float& h) {
  w = float(std::max(term::font_cell_w(term::fontState().g_font), 1));
  h = float(std::max(term::font_cell_h(term::fontState().g_font), 1));
}

void MusicView::toggle() {
  term::panelState().g_music_enabled = 1;
  place.visible = !place.visible;
  clear_press();
  if (place.visible) {
    // Loads only when the list is empty and no fetch is running, so reopening the pane keeps the
    // items it has.
    if (!pane_.fetching() && pane_.items().empty()) pane_.load();
    if (place.requested.w == 0) place.requested = {0, 0, 48, 16};
    if (pane_.current() >= 0) offset = pane_.current();
  }
  term::tab_layout();
}

void MusicView::hide() {
  place.visible = 0;
  clear_press();
}

// Keeps t for later drags in mouse(), so it must outlive them. The clamp comes after
// media_layout() because the new height decides how far the list can scroll.
void MusicView::layout(const Term* t) {
  tab_ = t;
  float cw = 0, ch = 0;
  cell(cw, ch);
  media_layout(place, kMusicPane, t, camera, cw, ch);
  if (place.placed) offset = music_clamp_offset(offset, place.rect.h, int(pane_.items().size()));
}

void MusicView::rail(const term::TvRect& r) {
  media_rail_place(place, r);
  if (place.placed) offset = music_clamp_offset(offset, place.rect.h, int(pane_.items().size()));
}

void MusicView::pixels(int out[4]) const {
  float cw = 0, ch = 0;
  cell(cw, ch);
  out[0] = term::text_left() + int(float(place.rect.x) * cw);
  out[1] = media_origin_y(place) + int(float(place.rect.y) * ch);
  out[2] = int(float(place.rect.w) * cw);
  out[3] = int(float(place.rect.h) * ch);
}

int MusicView::hit(int x, int y) const {
  // The pane grid's frame lays no floating pane out: a place of an earlier frame is stale.
  if (x < 0 || y < 0 || !place.visible || !place.placed || !media_place_current(place)) return 0;
  float cw = 0, ch = 0;
  cell(cw, ch);
  const int dx = x - term::text_left(), dy = y - media_origin_y(place);
  // Checked before the division, since int() truncates towards zero: 5 px left of the origin with
  // 12 px cells would otherwise count as column 0.
  if (dx < 0 || dy < 0) return 0;
  const int col = int(float(dx) / cw) - place.rect.x, row = int(float(dy) / ch) - place.rect.y;
  return music_region(col, row, place.rect.w, place.rect.h, offset, int(pane_.items().size()));
}

int MusicView::pointer_region(int x, int y) const {
  // A drag keeps its region even when the pointer has outrun the pane.
  if (place.drag) return place.drag;
  return hit(x, y);
}

void MusicView::scroll(int rows) {
  offset = music_clamp_offset(offset + rows, place.rect.h, int(pane_.items().size()));
}

// Returns true when the pane takes the event. A press on a button or row only records its region;
// the action waits for a release over the same one, so sliding off cancels it.
bool MusicView::mouse(MusicMouse kind, int x, int y, int wheel) {
  const int region = hit(x, y);
  switch (kind) {
    case MusicMouse::move:
      if (region) term::pointerState().g_mouse_x = x, term::pointerState().g_mouse_y = y;
      return false;
    case MusicMouse::press: {
      if (!region) return false;
      clear_press();
      down_ = true;
      if (region == 1) return true;
      if (region == kMusicPane.move_region || region == kMusicPane.resize_region) {
        if (!term::panelState().g_pane_grid) media_drag_begin(place, region, x, y);
        return true;
      }
      pending_ = region;
      if (region >= 1000) {
        const size_t i = size_t(region - 1000);
        // The item's audio string is remembered along with its row, because a refresh between
        // press and release can put another item at that index.
        if (i < pane_.items().size() && !pane_.items()[i].audio.empty()) pending_id_ = pane_.items()[i].audio;
        else pending_ = 0;
      }
      return true;
    }
    case MusicMouse::drag:
      if (!down_) return false;
      if (place.drag && tab_) {
        float cw = 0, ch = 0;
        cell(cw, ch);
        media_drag_move(place, kMusicPane, tab_, camera, x, y, cw, ch);
      }
      return true;
    case MusicMouse::release: {
      if (!down_) return false;
      const int want = pending_;
      const std::string id = pending_id_;
      clear_press();
      if (!want || region != want) return true;
      if (want >= 1000) {
        const size_t i = size_t(want - 1000);
        if (i >= pane_.items().size() || pane_.items()[i].audio != id) return true;
      }
      act(want, x);
      return true;
    }
    case MusicMouse::wheel:
      if (!region) return false;
      // One row per event, whatever the size of wheel; a positive value goes towards the start of
      // the list.
      scroll(wheel > 0 ? -1 : 1);
      return true;
    case MusicMouse::other: return region != 0;
  }
  return false;
}

void MusicView::act(int region, int x) {
  const int page = music_page(place.rect.h);
  switch (region) {
    case 3: hide(); break;
    case 5: pane_.previous(); break;
    case 6: pane_.play_pause(); break;
    case 7: pane_.next(); break;
    case 8: pane_.stop(); break;
    case 9: pane_.load(); break;
    case 10:
      if (open_site_) open_site_("https://" + hosts_.feed + "/");
      break;
    case 11: {
      float cw = 0, ch = 0;
      cell(cw, ch);
      // The bar covers columns 1 to W-2. At 40 columns of 12 px that is 456 px, so a press 228 px
      // from its left edge gives 0.5, or 300 s of a 600 s mix.
      const float left = float(term::text_left()) + float(place.rect.x + 1) * cw;
      const float width = float(place.rect.w - 2) * cw;
      const double f = width > 0 ? std::clamp(double((float(x) - left) / width), 0.0, 1.0) : 0;
      pane_.seek(f * pane_.duration());
      break;
    }
    case 12: scroll(-page); break;
    case 13: scroll(page); break;
    default:
      if (region >= 1000) pane_.select(region - 1000, true);
      break;
  }
}

// Number of filled cells, or -1 when the pane shows no bar. With 40 columns n is 36: of 600 s, 17
// s gives 1.02 and fills one cell, while 16.9 s counts as 16, gives 0.96 and fills none.
int MusicView::bar_filled() const {
  const int W = place.rect.w;
  if (!place.visible || !place.placed || W < 3) return -1;
  const int n = std::min(W, 124) - 4;
  // From the whole seconds the clock beside it shows, so the bar steps with the clock and a
  // short mix draws no frames between its seconds.
  const double d = pane_.duration();
  const double f = d > 0 ? std::clamp(std::floor(pane_.position()) / d, 0.0, 1.0) : 0;
  return int(std::floor(f * n));
}

void MusicView::draw() const {
  if (!place.visible || !place.placed || !media_place_current(place)) return;
  const MediaDrawScope scope(place.rect.w);
  const term::LookColors& look = term::lookState().g_look;
  const uint32_t accent = look.cursor, alert = term::lookState().PAL[9];
  float cw = 0, ch = 0;
  cell(cw, ch);
  const int W = place.rect.w, H = place.rect.h;
  const MediaPen p{float(term::text_left()), float(media_origin_y(place)), cw, ch, place.rect.x, place.rect.y, W};
  // Worked out anew at each draw, so the highlight follows the rows when the list scrolls under a
  // resting pointer.
  const int hover = hit(term::pointerState().g_mouse_x, term::pointerState().g_mouse_y);
  media_frame(p, W, H);

  auto button = [&](std::string_view label, int col, int width, int row, int region) {
    if (region >= 5 && region <= 8) p.outline(col, width, row);
    if (hover == region) p.fill(col, col + width, row, look.panel_raised);
    p.text(label, col, col + width, row, look.strong);
  };
  const bool grid = term::panelState().g_pane_grid != 0;
  if (W > 4) p.text(grid ? "Music for Programming" : "↕ Music for Programming", 1, W - 3, 0, look.strong);
  button("−", W - 2, 1, 0, 3);

  const auto& items = pane_.items();
  const int cur = pane_.current();
  const bool has_current = cur >= 0 && cur < int(items.size());
  p.text(has_current ? items[size_t(cur)].title : "Choose a mix below", 1, W - 1, 1, accent);
  const char* state = pane_.buffering() ? "Buffering" : pane_.want_play() ? "Playing" : "Paused";
  p.text(std::string(state) + " · " + clock(pane_.position()) + " / " + clock(pane_.duration()), 1, W - 1, 2,
         look.faint);
  if (W >= 3) {
    const int n = std::min(W, 124) - 4, full = bar_filled();
    // At W = 3, n is -1; the max() calls keep a negative count from becoming a huge size_t.
    p.text("[" + std::string(size_t(std::max(full, 0)), '=') + std::string(size_t(std::max(n - full, 0)), ' ') + "]", 1,
           W - 1, 3, look.faint);
  }
  const bool narrow = W < 32;
  // Start column and width of each button, in the order of regions 5 to 8. They have to agree with
  // the columns music_region() answers for, or clicks miss the drawn buttons.
  static constexpr int kNarrow[4][2] = {{1, 5}, {7, 7}, {15, 5}, {21, 5}};
  static constexpr int kWide[4][2] = {{1, 7}, {9, 7}, {17, 7}, {25, 5}};
  const char* labels[4] = {"Prev", pane_.want_play() ? "Ⅱ Pause" : "▶ Play", "Next", "Stop"};
  for (int i = 0; i < 4; i++) {
    const int* b = narrow ? kNarrow[i] : kWide[i];
    button(labels[i], b[0], b[1], 4, 5 + i);
  }
  if (W >= 18) p.text("Episodes", 1, W - 16, 5, look.dim);
  button("Refresh", W - 15, 8, 5, 9);
  button("Site", W - 6, 5, 5, 10);

  const int rows = std::max(music_page(H), 1);
  for (int i = 0; i < rows && size_t(offset + i) < items.size(); i++) {
    const int index = offset + i;
    const bool current = index == cur;
    if (current || hover == 1000 + index) p.fill(1, W - 1, 6 + i, look.panel_raised);
    // The mark and the title apart: a line's leading blanks are not drawn, and every title
    // starts in the same column.
    if (current) p.text(">", 1, 2, 6 + i, accent);
    p.text(items[size_t(index)].title, 3, W - 1, 6 + i, current ? accent : look.foreground);
  }
  if (!pane_.player_message().empty()) {
    p.text(pane_.player_message(), 1, W - 1, H - 2, alert);
  } else {
    const std::string status = !pane_.catalogue_message().empty() ? pane_.catalogue_message()
                               : pane_.fetching()                 ? std::string("Loading episode list…")
                                                                  : hosts_.feed + " · click a mix to play";
    p.text(status, 1, W - 1, H - 2, look.dim);
  }
  button("↑", 1, 4, H - 1, 12);
  button("↓", 6, 4, H - 1, 13);
  const int count = int(items.size());
  char range[64];
  // Counted from 1: offset 10 with a page of 8 and 120 items shows 11–18 / 120, and an empty list
  // shows 0–0 / 0.
  snprintf(range, sizeof range, "%d–%d / %d", count ? offset + 1 : 0, std::min(offset + music_page(H), count), count);
  p.text(range, 11, W - 3, H - 1, look.faint);
  media_grip(p, W, H);
}

}  // namespace panes
