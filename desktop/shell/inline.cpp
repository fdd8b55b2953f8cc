// The Agents view beside the chat and as tabs, and the RED UVE tab: the tab-model side of
// those views and the checks of the chat page's layout requests. The panes' own pages, and
// the Agents pane's link to its desk host, live above the shell (desktop/panes), reached
// through deskshell/desk.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "deskjson.h"
#include "inline.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "strip.h"
#include "tabs.h"

namespace {

// Moves the tab strip between the chat, agent sessions and the two panes by editing the shared tab
// model, then asking the strip to show the result. An agent session appears either as its own tab
// or in the inline view beside the chat, which `inline_on`, `inline_aid` and `inline_view`
// describe. Most functions change the model under its mutex, leave the locked block, and then
// select a tab or push the strip. The small lookups take no lock themselves, so callers already
// hold it.
int last_session(int aid) {
  int found = -1;
  // The scan does not stop at a match, so with duplicates the rightmost tab wins; -1 means the
  // agent has no tab.
  for (int i = 0; i < tabs_model().ntab; i++)
    if (tabs_model().tabs[i].kind == TAB_SESSION && tabs_model().tabs[i].aid == aid) found = i;
  return found;
}

int first_chat() {
  for (int i = 0; i < tabs_model().ntab; i++)
    if (tabs_model().tabs[i].kind == TAB_CHAT) return tabs_model().tabs[i].id;
  // Tab id 0 stands for no tab, as `open_kind` also assumes.
  return 0;
}

// The chat tab is active (or the active id is gone): the inline view is beside it.
bool chat_active() {
  int i = tab_index(tabs_model().active);
  return i < 0 || tabs_model().tabs[i].kind == TAB_CHAT;
}

void open_kind(int kind, const char* title, int select, bool keep) {
  int id = 0;
  bool made = false;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    for (int i = 0; i < tabs_model().ntab; i++)
      if (tabs_model().tabs[i].kind == kind) id = tabs_model().tabs[i].id;
    // A full table leaves `id` at 0, so nothing is selected below and the strip is only pushed.
    if (!id && tabs_model().ntab < kMaxTabs) {
      id = tab_append(kind, title);
      made = true;
      if (keep) tabs_model().edu_tab = 1;
    }
  }
  // Settings are written only for a newly made tab that is to be kept, and after the mutex is
  // released.
  if (made && keep) settings_save();
  if (select && id) select_tab_ui(id);
  else strip_push();
}

}  // namespace

void desk_tabs_inline_tell() {
  bool beside;
  int tab = 0;
  std::string view;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    beside = tabs_model().inline_on == 1 && chat_active();
    // An agent takes precedence over a named view, so only one is sent. Agent 7 beside the chat
    // gives "tab":7 with an empty view; the home view gives "tab":0 with "home".
    if (beside) tab = tabs_model().inline_aid;
    if (beside && !tab) view = tabs_model().inline_view;
  }
  std::string m = std::string("{\"t\":\"inline\",\"on\":") + (beside ? "true" : "false") +
                  ",\"tab\":" + std::to_string(tab) + ",\"view\":" + jquote(view.c_str()) + "}";
  plat_web_post(m.c_str());
  desk_agents_mode(beside);
}

void desk_tabs_inline_view(const char* name) {
  if (!desk_tabs_on()) return;
  // Any view other than "remote", a null name included, first gives up the Sessions page in the
  // main web view.
  if (desk_remote_on_page() && (!name || strcmp(name, "remote") != 0)) desk_remote_left();
  int chat;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().inline_on = 1;
    // Clearing the agent matters: `desk_tabs_inline_tell` sends the view's name only while
    // `inline_aid` is 0.
    tabs_model().inline_aid = 0;
    tabs_model().inline_view = cut(name && *name ? name : "home", 15);
    chat = first_chat();
  }
  select_tab_ui(chat);
}

void desk_tabs_inline_close() {
  if (!desk_tabs_on()) return;
  if (desk_remote_on_page()) desk_remote_left();
  int chat;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().inline_on = 0;
    tabs_model().inline_aid = 0;
    chat = first_chat();
  }
  select_tab_ui(chat);
}

void desk_tabs_agent_show(int aid) {
  if (!desk_tabs_on()) return;
  int pick;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = last_session(aid);
    // A session with its own tab is selected there; otherwise it goes inline and the chat tab is
    // selected, since the inline view counts only while the chat is active.
    if (i >= 0) {
      pick = tabs_model().tabs[i].id;
    } else {
      tabs_model().inline_on = 1;
      tabs_model().inline_aid = aid;
      tabs_model().inline_view.clear();
      pick = first_chat();
    }
  }
  select_tab_ui(pick);
}

void desk_tabs_agent_sync(int aid, const char*, const char* prov, const char* title, const char* was,
                          const char* astate, int select, int on_strip) {
  if (!desk_tabs_on()) return;
  {
    std::unique_lock<std::mutex> l(tabs_model().mu);
    int i = last_session(aid);
    if (on_strip && i < 0 && tabs_model().ntab < kMaxTabs) {
      tab_append(TAB_SESSION, "");
      // The new tab is taken to be the last one, so `tab_append` must keep adding at the end.
      i = tabs_model().ntab - 1;
      tabs_model().tabs[i].aid = aid;
    }
    if (!on_strip && i >= 0) {
      bool active = tabs_model().tabs[i].id == tabs_model().active;
      tab_remove_at(i);
      // `desk_tabs_agent_show` locks the same mutex, which is not recursive, so it must be
      // released first. A session whose active tab goes moves to the inline view.
      l.unlock();
      if (active) {
        desk_tabs_agent_show(aid);
        return;
      }
      // Index `i` now belongs to another tab or to none, and the lock is gone; -1 skips the update
      // below.
      i = -1;
    }
    if (i >= 0) {
      desk_tab& t = tabs_model().tabs[i];
      t.title = cut(title, kTitleMax);
      t.was = cut(was, kWasMax);
      t.prov = cut(prov, kProvMax);
      t.astate = cut(astate, kStateMax);
    }
  }
  if (select) desk_tabs_agent_show(aid);
  else strip_push();
}

void desk_tabs_agent_gone(int aid) {
  if (!desk_tabs_on()) return;
  int next = 0;
  bool was_active = false, shown_inline = false;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = last_session(aid);
    if (i >= 0) {
      was_active = tabs_model().tabs[i].id == tabs_model().active;
      // The successor is chosen before the removal, while index `i` still names the closing tab.
      if (was_active) next = tab_close_choice(tabs_model().tabs, tabs_model().ntab, i, tabs_model().prev_active);
      tab_remove_at(i);
    }
    if (tabs_model().inline_on == 1 && tabs_model().inline_aid == aid) {
      shown_inline = true;
      tabs_model().inline_on = 0;
      tabs_model().inline_aid = 0;
    }
  }
  if (was_active) select_tab_ui(next);
  else if (shown_inline) desk_tabs_inline_close();
  strip_push();
}

void desk_tabs_edu_open(int select) { open_kind(TAB_EDU, "Learn AI", select, true); }

// Unlike "Learn AI", this tab is opened without marking it in the model or saving settings.
void desk_tabs_agents_home(int select) { open_kind(TAB_AGENTS, "Agents", select, false); }

void desk_tabs_side_width(int w, int closed) {
  if (!desk_tabs_on()) return;
  int kept = -1, apply = -1;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // Only a close collapses the side column while a session is beside it.
    if (tabs_model().inline_on == 1 && w <= 0 && closed != 1 && tabs_model().side_w > 0) {
      kept = tabs_model().side_w;
    } else {
      // Widths are held to 0 to 600, so 900 becomes 600 and -5 becomes 0. An unchanged width
      // returns early without touching the platform.
      int nw = w <= 0 ? 0 : w > 600 ? 600 : w;
      if (nw == tabs_model().side_w) return;
      tabs_model().side_w = nw;
      // The new width is stored in either case but applied only while the inline view is visible.
      if (tabs_model().inline_on == 1 && chat_active()) apply = nw;
    }
  }
  if (kept >= 0) {
    fprintf(stderr, "vxm desk layout: sidew 0 ignored while a session is beside the list (kept %d)\n", kept);
    return;
  }
  if (apply >= 0) plat_tabs_inline(apply);
}

void desk_tabs_page_cut(int x, int y, int w, int h) {
  if (!desk_tabs_on()) return;
  bool ok = x >= -20000 && x <= 20000 && y >= -20000 && y <= 20000 && w >= 1 && w <= 20000 && h >= 1 && h <= 20000;
  int c[4] = {x, y, w, h};
  // One value out of range clears all four, so the platform gets a whole rectangle or 0,0,0,0; a
  // width of 0 is enough for that.
  for (int i = 0; i < 4; i++) tabs_model().plat_cut[i] = ok ? c[i] : 0;
  plat_tabs_cut(tabs_model().plat_cut[0], tabs_model().plat_cut[1], tabs_model().plat_cut[2], tabs_model().plat_cut[3]);
}

void desk_tabs_layout_log(const char* focus, int home, int scroll, int kept) {
  char f[16];
  size_t n = 0;
  // Copies at most 15 characters and stops at the first that is not a lower-case letter or "-",
  // which keeps page text from breaking the log line. "list-top" passes whole; "List" yields
  // nothing and is logged as "measure".
  for (const char* p = focus ? focus : ""; *p && n < 15 && ((*p >= 'a' && *p <= 'z') || *p == '-'); p++) f[n++] = *p;
  f[n] = 0;
  int in, side;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    in = tabs_model().inline_on;
    side = tabs_model().side_w;
  }
  fprintf(stderr, "vxm desk layout: focus=%s home=%d scroll=%d kept=%d inline=%d side=%d\n", n ? f : "measure", home,
          scroll, kept, in, side);
}

void desk_tabs_pane_frac(int id, int pane, double frac) {
  std::lock_guard<std::mutex> l(tabs_model().mu);
  int i = tab_index(id);
  if (i < 0 || pane < 0 || pane >= tabs_model().tabs[i].npanes) return;
  // A pane keeps between 5% and 90% of the space: 0.97 is stored as 0.9, 0.01 as 0.05.
  tabs_model().tabs[i].panes[pane].frac = frac < 0.05 ? 0.05 : frac > 0.9 ? 0.9 : frac;
}
