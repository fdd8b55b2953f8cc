// The tab strip's model: the tabs, their lock and the operations on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

/// The longest texts a tab keeps, in bytes (longer ones are cut as they are set).
enum : size_t {
  kPaneKindMax = 11,
  kPaneUrlMax = 1023,
  kTitleMax = 255,
  kUrlMax = 2047,
  kTargetMax = 63,
  kSessionMax = 79,
  kProvMax = 15,
  kStateMax = 11,
  kWasMax = 127,
};
struct desk_pane {
  std::string kind, url;
  double frac = 0;
};
struct desk_tab {
  int id = 0, kind = 0, mode = 0, agent = 0, ours = 0, taken = 0, fallback = 0, streaming = 0, popup = 0, window_id = 0,
      stream_w = 0, stream_h = 0;
  std::string title, url, target, session;
  int aid = 0;
  std::string prov, astate, was;
  int npanes = 0;
  desk_pane panes[3];
};
enum { TAB_CHAT = 1, TAB_TERM, TAB_CHROME, TAB_GUIDE, TAB_EDU, TAB_AGENTS, TAB_SESSION, TAB_NEW };
constexpr int kMaxTabs = 64;

/// The tab model: the tabs in strip order and the strip's settings. `mu` guards all of it
/// (the UI thread and the workers); whoever holds it calls no surface, page or file.
struct tab_model {
  std::mutex mu;
  desk_tab tabs[kMaxTabs];
  int ntab = 0, active = 0, prev_active = 0, next_id = 1, term_n = 0, signed_in = -1, edu_tab = 0;
  int inline_on = 0, inline_aid = 0, side_w = 272;
  std::string inline_view;  ///< at most 15 bytes
  int bridge_on = 1, mode_default = 1, guide_seen = 0, focus_url = 0;
  long long ask_later_until = 0;
  int plat_cut[4] = {0, 0, 0, 0};  ///< the cut-out the platform was last given (x, y, w, h)
};
tab_model& tabs_model();

int desk_tabs_on();
/// Resets the model to its state before the strip starts (tests).
void desk_tabs_reset();
void desk_tabs_start();
void desk_tabs_stop();
void select_tab_ui(int id);
void tab_close_ui(int id);
void desk_tabs_select_chat();
void desk_tabs_select_id(int id);
void desk_tabs_select_index(int n);
void desk_tabs_next(int step);
void desk_tabs_needs_you();
const char* desk_tabs_agent_state(int id);
int desk_tabs_menu_list(int* ids, char (*names)[96], int max, int* active);
void desk_tabs_command(int cmd);
int desk_tabs_reload_active();
void tab_take(int id, int take);
/// The tab to show after closing the active tab at `index`: the one active before it when it
/// is still there, else its left neighbour, else its right one, else 0. Lock held.
int tab_close_choice(const desk_tab* tabs, int n, int index, int prev);
/// Appends a tab (lock held); its id, 0 when the table is full.
int tab_append(int kind, const char* title);
void tab_remove_at(int index);
int tab_index(int id);
/// Applies the text of "chrome-tabs.json" to the settings; writes the file back.
void settings_apply(const char* text);
int settings_save();
std::string settings_text();
int desk_tabs_update_banner(const char* have, const char* next);
void desk_tabs_update_note(const char* text);
void desk_tabs_update_wait(const char* text);
int desk_tabs_ask(const char* key, const char* head, const char* button, const char* hint);
std::string desk_tabs_ask_key();
void desk_tabs_join_banner(const char* text, const char* hint);
void desk_tabs_driven_changed();
void desk_tabs_ask_log(const char* event, const char* key, const char* head, const char* button, const char* hint);
int desk_tabs_bug_context(char* buf, size_t size);
void desk_tabs_signed_in(int signed_in);
