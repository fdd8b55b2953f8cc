// The tab views' slots and their card clock: opening, closing and scrolling views, each card's
// countdown and fade, the views' timer, and whether a pixel lies on a view.
#include "render/views.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "render/fonts.h"
#include "render/present.h"
#include "render/winstate.h"
#include "views_internal.h"

namespace term {

using namespace tv;

namespace {

// Without a panel source no tab exists, so every open view from slot 2 up then counts as gone.
bool tab_exists(uint32_t id) {
  if (!panelState().g_panel_source || id == 0) return false;
  for (int i = 0; i < panelState().g_panel_source->tab_count(); i++)
    if (panelState().g_panel_source->tab(i, 0).id == id) return true;
  return false;
}

void close_slot(TabView& v) {
  v.open = v.phase = v.held = v.placed = 0;
  v.alpha = 0;
  v.shown_ms = v.fade_ms = 0;
  clear_anim(v);
  v.drawn.count = 0;
  v.drawn.alpha = 0;
  v.tab_id = 0;
  v.scroll = 0;
}

void close_mini(int s) {
  // The focus is compared before close_slot runs, because that zeroes tab_id and the match would
  // be lost.
  if (viewsState().g_cutie_focus_id && viewsState().g_tvs[s].tab_id == viewsState().g_cutie_focus_id)
    viewsState().g_cutie_focus_id = 0;
  if (viewsState().g_tv_drag_slot == s) viewsState().g_tv_drag_slot = -1;
  close_slot(viewsState().g_tvs[s]);
}

bool close_gone_views() {
  bool any = false;
  // Slots 0 and 1 are the cards, which belong to no tab.
  for (int s = 2; s < kViewSlots; s++)
    if (viewsState().g_tvs[s].open && !tab_exists(viewsState().g_tvs[s].tab_id)) close_mini(s), any = true;
  return any;
}

int cell_w() { return std::max(1, font_cell_w(fontState().g_font)); }
int cell_h() { return std::max(1, font_cell_h(fontState().g_font)); }

// Whether timer 7 was last armed: a stopped timer is not stopped again every frame.
bool s_armed = false;

// The window repaints when the views' timer fires.
void repaint() { arm(1); }

}  // namespace

void tv::clear_anim(TabView& v) {
  v.anim_on = v.anim_phase = v.settled = v.moved_recently = 0;
  v.content_hash = v.layout_hash = 0;
  v.changed_at = v.phase_at = v.moved_at = 0;
  // 1 rather than 0, because the hit test multiplies this with alpha and takes a product of 0 as
  // invisible.
  v.anim_alpha = 1;
  v.pending = PlacementResult{};
}

// 0 stands for no wish, so min0(0, 16) is 16; a plain minimum would let one idle view stop the
// timer for the others.
uint32_t tv::min0(uint32_t a, uint32_t b) { return a == 0 ? b : b == 0 ? a : std::min(a, b); }

// A card's wish for a frame: the next whole second of its countdown, or the next fade step.
uint32_t tv::card_delay(const TabView& v, int s, uint32_t now) {
  if (s > 1 || v.held) return 0;
  const uint32_t t = v.shown_ms + (now - v.last_tick);
  if (t > kShowMs - 1 || v.phase == 2) return 16;
  // At t = 2300 this waits 700 ms, up to the next change of the countdown's number; on an exact
  // second it waits the full 1000.
  return 1000 - t % 1000;
}

void tv::arm(uint32_t ms) {
  if (ms == 0 && !s_armed) return;
  s_armed = ms != 0;
  if (presenter().g_set_timer) presenter().g_set_timer(kTimer, int(std::min<uint32_t>(ms, INT_MAX)));
}

int chrome_tv_contains(int slot, int px, int py) {
  if (slot < 0 || slot >= kViewSlots) return 0;
  const TabView& v = viewsState().g_tvs[slot];
  if (slot >= 2 && !tab_exists(v.tab_id)) return 0;
  if (!v.open || !v.placed || v.alpha * v.anim_alpha <= 0) return 0;
  // The grid's rail places its cards in client rows.
  const int x0 = text_left() + v.r.x * cell_w(), y0 = (panelState().g_pane_grid ? 0 : text_top()) + v.r.y * cell_h();
  return px >= x0 && px < x0 + v.r.w * cell_w() && py >= y0 && py < y0 + v.r.h * cell_h();
}

int chrome_any_tv_contains(int px, int py) {
  for (int s = 0; s < kViewSlots; s++)
    if (chrome_tv_contains(s, px, py)) return 1;
  return 0;
}

void chrome_tv_clock() {
  const uint32_t now = term_tick();
  if (close_gone_views()) repaint();
  TabView& settings = viewsState().g_tvs[0];
  if (viewsState().g_settings_open && !settings.open) chrome_tv_open_card(0);
  for (int s = 0; s < 2; s++) {
    TabView& v = viewsState().g_tvs[s];
    if (!v.open) continue;
    const uint32_t elapsed = now - v.last_tick;
    v.last_tick = now;
    // held still has the previous tick's value here, so time under the pointer is not counted, not
    // even on the tick that finds the pointer gone.
    if (!v.held) {
      const uint32_t total = v.shown_ms + elapsed;
      if (total <= kShowMs) {
        v.shown_ms = total;
      } else {
        // The part beyond kShowMs goes straight to the fade, so a late tick loses no time: 40 ms
        // too many count as 40 ms of fading.
        v.fade_ms = std::min(v.fade_ms + total - kShowMs, kFadeMs);
        v.shown_ms = kShowMs;
      }
    }
    v.held =
        (!pointerState().g_sel_drag && chrome_tv_contains(s, pointerState().g_mouse_x, pointerState().g_mouse_y)) ||
                viewsState().g_tv_drag_slot == s
            ? 1
            : 0;
    if (v.held) {
      // A hold cancels the fade but keeps shown_ms. On release a card with time left resumes its
      // countdown, and one whose time was used up begins a new fade.
      v.phase = 1, v.alpha = 1, v.fade_ms = 0;
    } else if (v.shown_ms <= kShowMs - 1) {
      v.phase = 1, v.alpha = 1;
    } else if (v.fade_ms <= kFadeMs - 1) {
      v.phase = 2;
      v.alpha = 1.0f - float(v.fade_ms) / float(kFadeMs);
    } else {
      v.open = v.phase = v.held = 0;
      v.alpha = 0;
      v.shown_ms = v.fade_ms = 0;
    }
  }
  for (TabView& v : viewsState().g_tvs)
    if (!v.open) clear_anim(v);
  // Copies the card's state back to the flag. If the flag stayed set after the card ran out, the
  // next tick would open the card again.
  viewsState().g_settings_open = settings.open;
  chrome_tv_schedule();
}

void chrome_tv_open_card(int slot) {
  if (slot < 0 || slot > 1) return;
  TabView& v = viewsState().g_tvs[slot];
  v.open = 1, v.phase = 1, v.alpha = 1;
  v.shown_ms = v.fade_ms = 0;
  // Also restarts a card that is already open. Without a fresh last_tick, the time the card spent
  // closed would count as shown.
  v.last_tick = term_tick();
}

void chrome_tv_schedule() {
  const uint32_t now = term_tick();
  uint32_t delay = 0;
  for (int s = 0; s < kViewSlots; s++) {
    const TabView& v = viewsState().g_tvs[s];
    if (!v.open) continue;
    const uint32_t c = v.open ? card_delay(v, s, now) : 0;
    if (v.busy || !v.anim_on) {
      delay = min0(delay, c);
    } else if (v.anim_phase != 0) {
      delay = min0(delay, c >= 1 && c <= 16 ? c : 16);
    } else if (v.settled) {
      delay = min0(delay, c);
    } else {
      // The view waits until kSettleMs after its last change and, if it moved recently, at least
      // until kAfterMoveMs after the move. The unsigned subtractions stay right when the tick
      // counter wraps.
      uint32_t d = now - v.changed_at < kSettleMs ? kSettleMs - (now - v.changed_at) : 0;
      if (v.moved_recently && now - v.moved_at < kAfterMoveMs) {
        const uint32_t rest = kAfterMoveMs - (now - v.moved_at);
        if (rest >= d) d = rest;
      }
      // A deadline already reached becomes 1, since min0 and arm take 0 as no wish for a frame.
      d = std::max<uint32_t>(d, 1);
      if (c != 0 && c < d) d = c;
      delay = min0(delay, d);
    }
  }
  arm(delay);
}

int chrome_tv_countdown(int slot) {
  if (slot < 0 || slot > 1 || !viewsState().g_tvs[slot].open) return 0;
  const TabView& v = viewsState().g_tvs[slot];
  const uint32_t t = v.held ? v.shown_ms : v.shown_ms + (term_tick() - v.last_tick);
  if (t >= kShowMs) return 0;
  // Rounds up to whole seconds: t = 0 and t = 999 both give 10, and t = 1000 gives 9.
  return int((10999 - t) / 1000);
}

int chrome_tv_slot_of(uint32_t tab_id) {
  for (int s = 2; s < kViewSlots; s++)
    if (viewsState().g_tvs[s].open && tab_id && viewsState().g_tvs[s].tab_id == tab_id) return s;
  return -1;
}

int chrome_tv_open_tab(uint32_t tab_id) {
  if (tab_id == 0 || !tab_exists(tab_id)) return -1;
  // Closing the views of vanished tabs first can free the slot this tab needs; with all slots
  // taken the result is -1.
  close_gone_views();
  const int shown = chrome_tv_slot_of(tab_id);
  if (shown >= 0) return shown;
  for (int s = 2; s < kViewSlots; s++) {
    TabView& v = viewsState().g_tvs[s];
    if (v.open) continue;
    // A fresh view: its place and size start over; the drawn rows' storage is kept.
    PanelRemap drawn = std::move(v.drawn);
    v = TabView{};
    v.drawn.rows = std::move(drawn.rows);
    v.tab_id = tab_id;
    v.open = 1, v.phase = 1, v.alpha = 1, v.anim_alpha = 1;
    v.last_tick = term_tick();
    repaint();
    return s;
  }
  return -1;
}

void chrome_tv_close_slot(int slot) {
  if (slot < 0 || slot >= kViewSlots) return;
  if (slot >= 2) {
    close_mini(slot);
  } else {
    if (viewsState().g_tv_drag_slot == slot) viewsState().g_tv_drag_slot = -1;
    close_slot(viewsState().g_tvs[slot]);
  }
  // With the flag still set, chrome_tv_clock would open the card again.
  if (slot == 0) viewsState().g_settings_open = 0;
  repaint();
}

void chrome_tv_scroll(int slot, int lines) {
  if (slot < 2 || slot >= kViewSlots || !viewsState().g_tvs[slot].open) return;
  TabView& v = viewsState().g_tvs[slot];
  // The sum is formed in long long, so a large step cannot overflow int before it is clamped to 0
  // and INT_MAX.
  const long long s = (long long)v.scroll + lines;
  v.scroll = int(std::clamp<long long>(s, 0, INT_MAX));
  v.phase = 1, v.alpha = 1, v.shown_ms = v.fade_ms = 0;
  v.last_tick = term_tick();
  repaint();
}

}  // namespace term
