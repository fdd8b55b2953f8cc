// Browser tabs in the window: made beside the tab they came from, their page made when they are
// first shown, its projection laid out into the tab's own screen rows (so the ordinary frame,
// the panel's previews and the mini views draw it), its pictures handed to the frame, and in
// native view the page's own frames.
#include "termapp/browser_tabs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "base/codec.h"
#include "plat/fs.h"
#include "render/fonts.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/winstate.h"
#include "termapp/browser_host.h"
#include "platgui/events.h"
#include "termapp/label.h"
#include "termapp/start.h"
#include "termapp/tab.h"
#include "termpanes/grid.h"
#include "termpanes/image.h"
#include "termpanes/json.h"
#include "termpanes/url.h"

namespace {

// The label code compares against this address too, so the welcome page reads "Browser" instead of
// having a host cut out of it.
constexpr std::string_view kWelcome = "vexmoor:welcome";

// Id 0 stands for "no tab" and is never matched, so a tab with opener_id 0 simply has no opener
// here.
Tab* tab_by_id(uint32_t id) {
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (id && tabReg().g_tabs[i]->id == id) return tabReg().g_tabs[i];
  return nullptr;
}

// The page callbacks go through this: the id of a closed tab or of a shell tab gives null, and
// they then leave everything as it is.
Tab* browser_tab(uint32_t id) {
  Tab* t = tab_by_id(id);
  return t && t->kind == KIND_BROWSER ? t : nullptr;
}

// A bare tab of the window's size that shows a page: no program, no cursor.
Tab* make_browser_tab(const std::string& address, bool native, uint32_t opener, const std::string& target) {
  Tab* t = tab_new_bare(tabReg().g_cols, tabReg().g_rows);
  if (!t) return nullptr;
  t->kind = KIND_BROWSER;
  t->born = now_ms();
  t->browser_url = address;
  t->browser_target = target.substr(0, 127);
  t->opener_id = opener;
  t->native_view = native;
  t->term.cursor_on = 0;
  return t;
}

// One laid-out cell as the screen keeps it.
Cell screen_cell(const panes::BrowserCell& c, int32_t focus, int32_t hover) {
  Cell out{};
  // In a picture cell ch and style are not a letter and its attributes, so they must pass through
  // unchanged. Masking style or adding the focus and hover marks below would spoil them.
  if (c.wide_part == panes::kImageCell) {
    out.cp = c.ch;
    out.attr = c.style;
    out.wide = panes::kImageCell;
    return out;
  }
  // The right half of a wide character holds 0, while an empty cell holds a space, so the two can
  // be told apart.
  out.cp = c.wide_part == 2 ? 0 : c.ch ? c.ch : ' ';
  out.fg = c.fg;
  out.bg = c.bg;
  out.attr = c.style & (ATTR_BOLD | ATTR_DIM | ATTR_ITALIC);
  // Action 0 means the cell does nothing when clicked. Without the test for 0, having no focus
  // would invert every plain cell.
  if (focus != 0 && c.action == focus) out.attr |= ATTR_INVERSE;
  if (hover != 0 && c.action == hover) out.attr |= ATTR_UNDERLINE;
  out.wide = c.wide_part == 1 ? WIDE_LEFT : c.wide_part == 2 ? WIDE_RIGHT : 0;
  return out;
}

// Gives a row as plain text for state(): each picture cell becomes one mark, a wide character is
// written once by skipping its right half, and trailing spaces are dropped.
std::string row_text(const Term& t, int r) {
  std::string out;
  const Cell* row = t.grid[0][r];
  for (int c = 0; c < t.cols; c++) {
    const Cell& cell = row[c];
    if (cell.wide & panes::kImageCell) {
      out += "\u25a7";
      continue;
    }
    if (cell.wide == WIDE_RIGHT) continue;
    char u8[TERM_CLUSTER_MAX * 4 + 1];
    const int n = term_cell_utf8(&t, cell.cp ? cell.cp : ' ', u8);
    // A negative length counts as none; cast straight to size_t it would become a huge one.
    out.append(u8, size_t(std::max(n, 0)));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// Tells the layout which part of the page's grid the tab panel covers, so that text can keep clear
// of it. The default value means nothing is covered. Rows run from top up to but not including
// end: top 3 and end 10 give 7 rows.
panes::GridPanel shown_panel() {
  panes::GridPanel panel;
  // In the pane grid a page has its pane to itself.
  if (term::fontState().g_embed || term::panelState().g_pane_grid) return panel;
  term::tab_layout();
  int top = 0, end = 0;
  term::panel_term_rows(&top, &end);
  if (end > top) {
    panel.side = term::lookState().g_tab_underlay == 2 ? 2 : 1;
    panel.col = panel.side == 1 ? term::panel_term_column() : 0;
    panel.top = top;
    panel.rows = end - top;
  }
  return panel;
}

BrowserTabs::BrowserTabs(BrowserWindow window) : window_(std::move(window)) {}

BrowserTabs::~BrowserTabs() {
  // The browser holds a reference to this object and callbacks that capture it, so it goes first,
  // while the other members still exist.
  browser_.reset();
  for (auto& [id, t] : views_) term_free(&t);
}

// Starts the browser side on first use, so a window that never shows a browser tab makes none.
// Code that must not create it uses browser_ or page_of() and copes with null.
panes::Browser& BrowserTabs::browser() {
  if (browser_) return *browser_;
  panes::LinkOptions o;
  o.socket = browser_host_socket();
  o.wake = window_.wake;
  o.start_host = [this] {
    plat::ExitStatus st;
    // A host started earlier may have exited. It is collected before startChild overwrites host_,
    // after which its process id would be lost.
    if (host_.pid > 0) (void)plat::tryWaitProcess(host_, st);
    plat::SpawnOptions s;
    s.program = launchCfg().g_self_exe;
    s.args = {"--browser-host"};
    s.newSession = true;
    s.nullStdio = true;
    return !plat::startChild(s, host_);
  };
  browser_ = std::make_unique<panes::Browser>(std::move(o), *this);
  browser_->key_mods = [] { return plat::guiKeyMods(); };
  browser_->on_page_event = [this](panes::BrowserPage& p, const std::string& m, const nlohmann::json* params) {
    page_event(p, m, params);
  };
  return *browser_;
}

// Only looks up, never creates: null before the browser exists, and also for a tab that has not
// been shown yet and so has no page.
panes::BrowserPage* BrowserTabs::page_of(uint32_t tab_id) { return browser_ ? browser_->find(tab_id) : nullptr; }

Tab* BrowserTabs::new_tab(std::string_view text, uint32_t opener_id, bool native, const std::string& target) {
  std::string address;
  if (!panes::wb_url(text, address) || tabReg().g_ntabs >= kMaxTabs) return nullptr;
  Tab* opener = tab_by_id(opener_id);
  if (!opener) opener = active_tab();
  // A browser tab opened from another hangs after the same tab as its opener.
  if (opener && opener->kind == KIND_BROWSER) opener = tab_by_id(opener->opener_id);
  // The opener can be gone by now, when a browser tab outlives the shell tab it came from. The id
  // is then 0 and the new tab goes to the end.
  const uint32_t oid = opener ? opener->id : 0;
  Tab* t = make_browser_tab(address, native, oid, target);
  if (!t) return nullptr;
  int at = tabReg().g_ntabs;
  if (opener) {
    // Skips the siblings already there, so tabs stay in the order they were opened. With shell a
    // at 0 and its welcome tab at 1, the next tab from either starts at 1, passes the welcome tab
    // and lands at 2.
    at = tab_index(opener->id) + 1;
    while (at < tabReg().g_ntabs && tabReg().g_tabs[at]->opener_id == oid) at++;
  }
  // Moves from the end down, so each pointer is copied before its slot is overwritten. The check
  // against kMaxTabs above guarantees the extra slot.
  for (int k = tabReg().g_ntabs; k > at; k--) tabReg().g_tabs[k] = tabReg().g_tabs[k - 1];
  tabReg().g_tabs[at] = t;
  tabReg().g_ntabs++;
  activate(at);
  if (window_.title_changed) window_.title_changed();
  repaint();
  return t;
}

Tab* BrowserTabs::open_welcome() {
  const Tab* a = active_tab();
  return new_tab(kWelcome, a ? a->id : 0, false, {});
}

// Brings the browser tabs in line with what is on view: makes missing pages, starts or stops their
// frames, lays out the visible ones and sets the timer. Passing through it again is cheap, because
// each step first checks whether anything changed.
void BrowserTabs::prepare_shown(Tab* shown) {
  Tab* active = active_tab();
  // Worked out afresh on each pass; it stays false unless some tab is still waiting for a picture.
  retry_cast_ = false;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    if (t->kind != KIND_BROWSER) continue;
    panes::BrowserPage* p = page_of(t->id);
    bool in_grid = false;
    for (int k = 0; term::panelState().g_pane_grid && k < term::gridState().g_grid_count; k++)
      in_grid = in_grid || term::gridState().g_grid_ids[k] == t->id;
    if (!p && (t == active || t == shown || in_grid)) {
      // This must be browser() and not browser_, since this may be the first page of all. Further
      // down, a non-null p proves that browser_ exists.
      p = &browser().page_for(t->id, t->browser_target);
      p->layout_dirty = true;
      // The cell size with the display scale divided out: a font cell 18 pixels wide at scale 2
      // gives 9. screen_cell below keeps the undivided size. The inner max avoids a division by
      // zero, the outer one a cell of size 0.
      browser_->cell = {
          std::max(1, term::font_cell_w(term::fontState().g_font) / std::max(1, term::fontState().g_scale)),
          std::max(1, term::font_cell_h(term::fontState().g_font) / std::max(1, term::fontState().g_scale))};
      browser_->wb_load(*p, t->browser_url.empty() ? kWelcome : std::string_view(t->browser_url));
    }
    if (!p) continue;
    browser_->screen_cell = {std::max(1, term::font_cell_w(term::fontState().g_font)),
                             std::max(1, term::font_cell_h(term::fontState().g_font))};
    // The page's frames run only while its tab shows them.
    const bool frames = t == active && t->native_view && !term::panelState().g_pane_grid;
    // Forgetting the wait and its note here gives the tab a fresh three seconds when it is next
    // shown in native view.
    if (!frames) {
      cast_wait_.erase(t->id);
      t->page.note.clear();
    }
    if (p->page_ready && !p->session_id.empty() && frames != p->screencast_on) {
      // Set before the answer arrives, so that later passes don't send the command again. A
      // refusal sets it back.
      p->screencast_on = frames;
      if (frames) {
        // A repeated request keeps the first start time; otherwise each retry would push the
        // timeout further away.
        if (!cast_wait_.count(t->id)) cast_wait_[t->id].since = now_ms();
        // Chromium paints only the tab in front of its window and sends pictures of nothing
        // else: a page behind another of its tabs (an older tab's new document) stays blank.
        (void)browser_->link().send(p->session_id, "Page.bringToFront", {}, nullptr);
        (void)browser_->link().send(
            p->session_id, "Page.startScreencast", R"({"format":"jpeg","quality":85,"everyNthFrame":1})",
            [this, id = t->id, serial = p->serial](const nlohmann::json*, const std::string* e) {
              // The page may have been closed or replaced before the answer comes, so it is looked
              // up again by id and its serial compared, rather than keeping the pointer p.
              panes::BrowserPage* q = page_of(id);
              if (!e || !q || q->serial != serial || !q->screencast_on) return;
              // A page still between its documents has none to send frames
              // of yet: asked again, a few times, as the page settles.
              q->screencast_on = false;
              if (auto w = cast_wait_.find(id); w != cast_wait_.end()) w->second.refused = *e;
              // The first 20 refusals ask for another wake-up, the 21st does not. The count starts
              // over when a frame arrives or the tab closes.
              if (cast_retries_[id]++ < 20) retry_cast_ = true;
            });
      } else {
        (void)browser_->link().send(p->session_id, "Page.stopScreencast", {}, nullptr);
      }
    }
    // While the wait lasts, the timer has to keep running, or nothing would notice the timeout on
    // a page that sends no events.
    if (frames && overdue_cast(t)) retry_cast_ = true;
    t->page.linked = browser_->link().state() == panes::LINK_UP;
    // The shown tab is left out here because it is prepared once after the loop.
    if (in_grid && t != shown) prepare(t);
  }
  if (shown && shown->kind == KIND_BROWSER) prepare(shown);
  arm();
}

// Turns the page's projection into the rows of the tab's own screen. The work is skipped unless
// the page marked its layout dirty or a value in the key (screen size or panel place) differs from
// the last layout.
void BrowserTabs::prepare(Tab* t) {
  panes::BrowserPage* p = page_of(t->id);
  if (!p || t->kind != KIND_BROWSER) return;
  if (t == active_tab()) browser_->wb_viewport(*p);
  // Native view draws the page's frames, so the text rows are left as they were; leave_native()
  // marks the layout dirty for that reason.
  if (t->native_view) return;
  // Pictures arrive after the projection that placed them.
  sync_pictures(t, *p, false);
  Term& m = t->term;
  const int W = m.cols, H = m.rows;
  const panes::GridPanel panel = shown_panel();
  const int key[6] = {W, H, panel.col, panel.top, panel.rows, panel.side};
  if (!p->layout_dirty && std::equal(key, key + 6, t->layout_key)) return;
  // The inspector takes the bottom third, the page keeps the rest.
  const int shown = p->inspector_open ? std::max(3, H - std::max(5, H / 3)) : H;
  // With the inspector open, 30 rows split into 20 for the page and 10 below, and 12 rows into 7
  // and 5. The page is given at least 3 rows, and the min here keeps that within a screen that is
  // shorter still.
  p->view_rows = std::min(shown, H);
  const int V = p->view_rows;
  std::vector<panes::BrowserCell> cells(size_t(W) * size_t(V));
  p->node_map.assign(size_t(W) * size_t(V), 0);
  int rows = panes::browser_grid_layout_nodes(p->blocks, cells.data(), p->node_map.data(), W, V, p->scroll_row, panel);
  // A document can shrink under its scroll position. With 100 rows and 20 in view the last start
  // is 80, so a scroll_row of 95 is pulled back to 80. The layout then runs again, because the
  // cells were made for the old position.
  const int last = std::max(0, rows - V);
  if (p->scroll_row > last) {
    p->scroll_row = last;
    rows = panes::browser_grid_layout_nodes(p->blocks, cells.data(), p->node_map.data(), W, V, p->scroll_row, panel);
  }
  t->doc_rows = rows;
  p->doc_rows = rows;
  // Uses the same row * W + column index as the cells, which is how view_click() finds the action
  // under a click.
  p->action_map.assign(cells.size(), 0);
  for (size_t i = 0; i < cells.size(); i++) p->action_map[i] = cells[i].action;
  for (int r = 0; r < H; r++) {
    Cell* row = m.grid[0][r];
    for (int c = 0; c < W; c++)
      row[c] = r < V ? screen_cell(cells[size_t(r) * size_t(W) + size_t(c)], p->focus_action, p->hover_action) : Cell{};
    if (r >= V)
      for (int c = 0; c < W; c++) row[c].cp = ' ';
    if (m.used[0]) m.used[0][r] = uint16_t(r < V ? W : 0);
    if (m.wrapped[0]) m.wrapped[0][r] = 0;
  }
  m.alt = 0;
  m.view = 0;
  m.cursor_on = 0;
  m.changed = 1;
  t->output_gen++;
  std::copy(key, key + 6, t->layout_key);
  p->layout_dirty = false;
  // After a new layout the pixels themselves are compared, so a picture replaced by another of the
  // same size is noticed too.
  sync_pictures(t, *p, true);
  // The benchmark's figure: from the page's load event to its rows in the screen.
  if (auto at = loaded_at_.find(t->id); at != loaded_at_.end() && at->second.projected && !p->blocks.empty()) {
    char line[128];
    snprintf(line, sizeof line, "browser layout: %zu blocks, %.2f ms after the load event", p->blocks.size(),
             term::qpc_ms(at->second.at, term::qpc_now()));
    trace(line);
    // Dropped once reported, so each load event gives at most one line.
    loaded_at_.erase(at);
  }
}

// Lays the page out from its first row at a small size, into a screen kept per tab. The result
// stays owned by views_: it is redrawn by the next call for that tab and freed when the size
// changes or the tab closes. Null means no page, a size outside 4 to 1000 by 1 to 500, or a failed
// allocation.
const Term* BrowserTabs::mini_view(uint32_t tab_id, int cols, int rows) {
  const panes::BrowserPage* p = page_of(tab_id);
  if (!p || cols < 4 || cols > 1000 || rows < 1 || rows > 500) return nullptr;
  auto [it, made] = views_.try_emplace(tab_id);
  Term& v = it->second;
  if (made || v.cols != cols || v.rows != rows) {
    // A new entry has nothing to free yet; only a screen of another size is released before it is
    // made again.
    if (!made) term_free(&v);
    v = Term{};
    if (!term_init(&v, cols, rows)) {
      // The entry must not stay behind half made, since a later call or the destructor would treat
      // it as a working screen.
      views_.erase(it);
      return nullptr;
    }
    v.cursor_on = 0;
  }
  std::vector<panes::BrowserCell> cells(size_t(cols) * size_t(rows));
  (void)panes::browser_grid_layout_nodes(p->blocks, cells.data(), nullptr, cols, rows, 0, {});
  // Kept beside the view so that a click on it finds the action from this very layout, not from
  // the tab's own screen.
  std::vector<int32_t>& actions = view_actions_[tab_id];
  actions.assign(cells.size(), 0);
  for (size_t i = 0; i < cells.size(); i++) actions[i] = cells[i].action;
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < cols; c++) {
      panes::BrowserCell b = cells[size_t(r) * size_t(cols) + size_t(c)];
      if (b.wide_part == panes::kImageCell) {
        // A picture is too small to see there: its place, marked once.
        b = panes::BrowserCell{b.style == 0 ? 0x25A7u : uint32_t(' '), 0, 0, 0, 0, b.action};
      }
      v.grid[0][r][c] = screen_cell(b, 0, 0);
    }
  return &v;
}

// Maps a click to the action laid out at that cell, either in a pane or in a mini view. A click in
// a pane activates its tab even when it hits no action, and the result is still false then.
bool BrowserTabs::view_click(uint32_t tab_id, int col, int row, bool pane) {
  Tab* t = browser_tab(tab_id);
  panes::BrowserPage* p = page_of(tab_id);
  if (!t || !p || col < 0 || row < 0) return false;
  int32_t action = 0;
  if (pane) {
    for (int i = 0; i < tabReg().g_ntabs; i++)
      if (tabReg().g_tabs[i] == t && t != active_tab()) {
        activate(i);
        window_.title_changed();
      }
    // The pane shows the tab's own screen, laid out at the pane's size.
    const size_t at = size_t(row) * size_t(t->term.cols) + size_t(col);
    // The column needs its own check: in an 80-column pane, column 85 of row 0 would otherwise
    // give index 85, which is column 5 of the next row.
    if (col < t->term.cols && row < p->view_rows && at < p->action_map.size()) action = p->action_map[at];
  } else if (auto v = views_.find(tab_id); v != views_.end() && col < v->second.cols && row < v->second.rows) {
    const std::vector<int32_t>& actions = view_actions_[tab_id];
    const size_t at = size_t(row) * size_t(v->second.cols) + size_t(col);
    if (at < actions.size()) action = actions[at];
  }
  if (!action) return false;
  browser_->browser_action(*p, action);
  repaint();
  return true;
}

// Slot k of the tab's pictures follows entry k of shown_images, which is an index into the page's
// images. Without whole, only size, failure and byte count are compared, which is cheap enough for
// every pass.
void BrowserTabs::sync_pictures(Tab* t, const panes::BrowserPage& p, bool whole) {
  std::vector<term::PagePicture>& pics = t->page.pictures;
  pics.resize(p.shown_images.size());
  for (size_t k = 0; k < p.shown_images.size(); k++) {
    const size_t i = size_t(p.shown_images[k]);
    if (i >= p.images.size()) continue;
    const panes::BrowserImage& img = p.images[i];
    term::PagePicture& pic = pics[k];
    const bool same = pic.width == int(img.pixel_width) && pic.height == int(img.pixel_height) &&
                      pic.failed == img.failed && pic.pixels.size() == img.pixels.size() &&
                      (!whole || std::equal(pic.pixels.begin(), pic.pixels.end(), img.pixels.begin()));
    if (same) continue;
    // Clears the whole slot first, so nothing belonging to the previous picture stays with the new
    // one.
    pic = {};
    pic.pixels = img.pixels;
    pic.width = int(img.pixel_width);
    pic.height = int(img.pixel_height);
    pic.failed = img.failed;
  }
}

// True means the wait is still running and the caller should keep the timer going. False means
// there is no wait, or it has reached 3000 ms and the note is set.
bool BrowserTabs::overdue_cast(Tab* t) {
  auto w = cast_wait_.find(t->id);
  if (w == cast_wait_.end()) return false;
  if (now_ms() - w->second.since < 3000) return true;
  // No picture in a few seconds: the view says why instead of waiting for good, and a picture
  // of what the page showed before is no longer taken for it.
  std::string why = "No picture from Chrome";
  // The most specific reason wins: the browser's own refusal, then a hidden page, then the plain
  // timeout.
  if (!w->second.refused.empty()) why += ": " + w->second.refused;
  else if (w->second.hidden) why += ": the page is hidden";
  else why += " in 3 s";
  why += ". Ctrl+Shift+M shows the text.";
  std::u16string note;
  for (unsigned char c : why) note += char16_t(c < 0x80 ? c : '?');
  // This runs again on later passes; repainting only when the note changes keeps it from asking
  // for repaints without end.
  if (t->page.note != note) {
    t->page.note = std::move(note);
    t->page.screen.clear();
    t->page.screen_w = t->page.screen_h = 0;
    repaint();
  }
  return false;
}

void BrowserTabs::page_event(panes::BrowserPage& page, const std::string& method, const nlohmann::json* params) {
  if (method == "Page.loadEventFired") loaded_at_[page.tab_id] = {term::qpc_now(), false};
  if (method == "Page.screencastVisibilityChanged") {
    const nlohmann::json* visible = panes::jget(params, "visible");
    if (auto w = cast_wait_.find(page.tab_id); w != cast_wait_.end())
      w->second.hidden = visible && visible->is_boolean() && !visible->get<bool>();
  }
  if (method != "Page.screencastFrame") return;
  // Every frame is acknowledged, or the browser sends no more.
  nlohmann::json ack = {{"sessionId", panes::jint(panes::jget(params, "sessionId"))}};
  (void)browser_->link().send(page.session_id, "Page.screencastFrameAck", ack.dump(), nullptr);
  Tab* t = browser_tab(page.tab_id);
  if (!t || !t->native_view) return;
  panes::Picture pic;
  // A frame that can't be decoded leaves the last picture and any running wait as they are.
  if (!panes::decode_frame(base::decodeBase64Lax(panes::jstr(panes::jget(params, "data"))), pic)) return;
  t->page.screen = std::move(pic.pixels);
  t->page.screen_w = int(pic.width);
  t->page.screen_h = int(pic.height);
  // One counter serves all tabs, so no two frames ever share a serial, even across tabs.
  t->page.screen_serial = ++frame_serial_;
  t->page.note.clear();
  cast_retries_.erase(t->id);
  cast_wait_.erase(t->id);
  repaint();
}

void BrowserTabs::pump() {
  if (!browser_) return;
  browser_->link().pump();
  // Checked here as well, so the timeout is noticed on a timer tick even if no frame is drawn.
  if (Tab* a = active_tab(); a && a->kind == KIND_BROWSER && a->native_view && overdue_cast(a)) retry_cast_ = true;
  if (host_.pid > 0) {
    plat::ExitStatus st;
    (void)plat::tryWaitProcess(host_, st);
  }
  arm();
}

void BrowserTabs::arm() {
  if (!browser_ || !window_.arm_timer) return;
  // A negative value means the link has no deadline, and arm_timer gets 0 for that. A real
  // deadline is raised to at least 1 so it can't be mistaken for none. While a picture is awaited
  // the delay is at most 250: a deadline of 900 becomes 250, and so does no deadline.
  int ms = browser_->link().ms_to_deadline();
  if (retry_cast_) ms = ms < 0 ? 250 : std::min(ms, 250);
  window_.arm_timer(ms < 0 ? 0 : std::max(ms, 1));
}

// Every map keyed by the tab's id has to be cleared here; the mini view's screen also needs
// term_free, as erasing the entry is not relied on to release it.
void BrowserTabs::tab_closed(uint32_t tab_id) {
  if (auto v = views_.find(tab_id); v != views_.end()) {
    term_free(&v->second);
    views_.erase(v);
  }
  view_actions_.erase(tab_id);
  cast_retries_.erase(tab_id);
  cast_wait_.erase(tab_id);
  loaded_at_.erase(tab_id);
  if (browser_) browser_->close_page(tab_id);
}

void BrowserTabs::quit() {
  if (browser_) browser_->browser_quit();
  browser_.reset();
}

// Answers for the tab, not its page: a browser tab that was never shown has no page but is alive.
bool BrowserTabs::alive(uint32_t tab_id) { return browser_tab(tab_id) != nullptr; }

void BrowserTabs::set_loading(uint32_t tab_id, bool loading) {
  if (Tab* t = browser_tab(tab_id)) t->loading = loading, t->busy = loading;
}

void BrowserTabs::set_address(uint32_t tab_id, const std::string& url) {
  Tab* t = browser_tab(tab_id);
  if (!t || t->browser_url == url) return;
  t->browser_url = url.substr(0, 4095);
  // The label is derived from the address, so it has to be worked out again.
  t->term.label_dirty = 1;
  if (t == active_tab() && window_.title_changed) window_.title_changed();
}

void BrowserTabs::set_target(uint32_t tab_id, const std::string& target) {
  if (Tab* t = browser_tab(tab_id)) t->browser_target = target.substr(0, 127);
}

void BrowserTabs::set_title(uint32_t tab_id, const std::string& title) {
  Tab* t = browser_tab(tab_id);
  if (!t || t->browser_title == title) return;
  t->browser_title = title;
  // Cut to the size of the terminal's title field, while browser_title keeps the whole text. Going
  // through "%s" keeps percent signs in a page's title from being read as a format.
  snprintf(t->term.title, sizeof t->term.title, "%s", title.c_str());
  t->term.label_dirty = 1;
}

void BrowserTabs::leave_native(uint32_t tab_id) {
  Tab* t = browser_tab(tab_id);
  if (!t || !t->native_view) return;
  t->native_view = false;
  // prepare() did nothing while native view was on, so the text rows may be out of date even at
  // the same size.
  if (panes::BrowserPage* p = page_of(tab_id)) p->layout_dirty = true;
}

// The target travels with the tab until prepare_shown() hands it to page_for(). A refused address
// opens no tab.
void BrowserTabs::open_popup(uint32_t opener_tab, const std::string& url, const std::string& target) {
  (void)new_tab(url, opener_tab, false, target);
}

void BrowserTabs::viewport(uint32_t, int& width, int& height, double& scale) {
  term::client_size(&width, &height);
  // 96 dots per inch count as scale 1, so 144 gives 1.5.
  scale = std::max(term::fontState().g_dpi, 1) / 96.0;
}

void BrowserTabs::repaint() {
  if (window_.repaint) window_.repaint();
}

void BrowserTabs::projected(uint32_t tab_id, const panes::ProjectionMeta& meta) {
  if (Tab* t = browser_tab(tab_id)) t->browser_site = meta.site.substr(0, 511);
  // Answers come in the order the page sent them: this one was made after the load event.
  if (auto at = loaded_at_.find(tab_id); at != loaded_at_.end()) at->second.projected = true;
  PageTabs::projected(tab_id, meta);
}

// A snapshot of the tabs, the active screen's text and its page as JSON. With no tabs, active is
// -1; without a page, the page member is an empty object.
nlohmann::json BrowserTabs::state() {
  nlohmann::json tabs = nlohmann::json::array();
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    const Tab* t = tabReg().g_tabs[i];
    const bool web = t->kind == KIND_BROWSER;
    tabs.push_back({{"id", t->id},
                    {"kind", t->kind},
                    {"label", tab_label(t, 0)},
                    {"url", web ? t->browser_url : std::string()},
                    {"native", t->native_view}});
  }
  nlohmann::json out = {{"tabs", std::move(tabs)}, {"active", tabReg().g_ntabs ? tabReg().g_active : -1}};
  out["text"] = {{"left", term::text_left()},
                 {"top", term::text_top()},
                 {"cw", term::font_cell_w(term::fontState().g_font)},
                 {"ch", term::font_cell_h(term::fontState().g_font)}};
  nlohmann::json rows = nlohmann::json::array();
  Tab* a = active_tab();
  if (a) {
    // Laid out first, so the rows read below match the page's latest projection.
    if (a->kind == KIND_BROWSER) prepare(a);
    for (int r = 0; r < a->term.rows; r++) rows.push_back(row_text(a->term, r));
  }
  out["rows"] = std::move(rows);
  nlohmann::json page = nlohmann::json::object();
  if (const panes::BrowserPage* p = a && a->kind == KIND_BROWSER ? page_of(a->id) : nullptr) {
    nlohmann::json images = nlohmann::json::array();
    for (const panes::BrowserImage& img : p->images)
      images.push_back({{"src", img.src},
                        {"pixel_width", img.pixel_width},
                        {"pixel_height", img.pixel_height},
                        {"failed", img.failed}});
    page = {{"url", p->url},
            {"title", p->title},
            {"generation", p->generation},
            {"blocks", p->blocks.size()},
            {"doc_rows", a->doc_rows},
            {"scroll_row", p->scroll_row},
            {"frame_serial", a->page.screen_serial},
            {"images", std::move(images)}};
    panes::browser_state_members(*p, browser_->nav_hover, page);
  }
  out["page"] = std::move(page);
  return out;
}

// Makes the tab but does not place it in the window; the caller has to add it. It has no opener,
// and a refused address gives null.
Tab* browser_tab_restore(const char* address, int native) {
  std::string url;
  if (!address || !panes::wb_url(address, url)) return nullptr;
  return make_browser_tab(url, native > 0, 0, {});
}

std::string browser_tab_label(const Tab* t) {
  const std::string& u = t->browser_url;
  if (u.empty() || u == kWelcome) return "Browser";
  const size_t scheme = u.find("://");
  std::string host = scheme == std::string::npos ? u : u.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  return host.empty() ? "Browser" : host.substr(0, 255);
}
