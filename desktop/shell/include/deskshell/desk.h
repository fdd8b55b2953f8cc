// Between the shell and the desktop panes above it: what the shell calls of the Agents pane
// (its helper link, the chat page's relays, the helper restart, its self-test), and the few
// shell services the pane calls back. The shell declares both; the pane implements the first.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

// ---- the Agents pane (desktop/panes)

/// 1 unless VEXMOOR_DESK_AGENTS is set to something that does not begin with "1".
int desk_agents_on();
/// When the tab strip starts: the restart tick, and the helper at once when agent work should
/// come back.
void desk_agents_start();
/// The account the app now shows ("" none); a running helper hears of it.
void desk_agents_account(const char* acct);
/// A process the app started for the person ("paneN"; pid 0 when it ended).
void desk_agents_kid(const char* name, int pid);
void desk_agents_wake();
void desk_agents_stop();
/// Live agent tabs the helper last reported.
int desk_agents_live();
/// The main page's "others.", "xd." and "hx." requests: 1 when taken. `line` is the message.
int desk_agents_chat_message(const char* kind, const char* line);
int desk_agents_xd_message(const char* kind, const char* line);
int desk_agents_hx_message(const char* kind, const char* line);
/// Help > Restart helper...
void desk_agents_helper_menu();
/// The person closed an agent tab on the strip.
void desk_agents_tab_closed(int tab);
/// The Agents page's HTML, as built in.
const char* desk_agents_html();
/// The strip shows the Agents surface (inline beside the chat or as a tab): the page comes up;
/// a tab other than 0 is selected in it.
void desk_agents_show_surface(int tab);
/// Opens the Agents page on a view ("home", "accounts", "credit", "resume", ...; "" none).
void desk_agents_open(const char* view);
/// Where the page sits: beside the conversations list (the inline view) or not.
void desk_agents_mode(bool beside);
/// Posts a look message of the shell to the page unchanged.
void desk_agents_look(const char* message);
/// Releases the page's view (the next show makes a new one).
void desk_agents_page_close();
/// The pane's self-test lines; the count of failed checks.
int desk_agents_selftest(char* out, size_t size);

// ---- the RED UVE pane (desktop/panes)

/// The main page's "edu.show", the strip's "edu": opens or selects the "Learn AI" tab.
void desk_edu_open();
/// The RED UVE tab became the selected one: the page comes up (made once per open).
void desk_edu_show_surface();
/// Posts the shell's look message to the page unchanged.
void desk_edu_look(const char* message);
/// The tab was closed or the app quits: the pane's work stops and its view goes.
void desk_edu_close();

// ---- the shell, for the pane

const char* desk_data_dir();
int desk_account_config(char* config_out, size_t config_size, char* name_out, size_t name_size);
bool desk_post_ui(std::move_only_function<void()> fn);
bool desk_worker(std::move_only_function<void()> fn);
/// Dialog-free answers for the tests: VEXMOOR_DESK_TEST_HOOKS is set.
bool desk_test_hooks();
/// The shell's facts the pane reads from the environment (read once by the shell).
struct desk_agents_env {
  bool agents_set = false;
  std::string agents, vxm_cli, zezaze_dir, xd_dir, home, confirm_file, confirm_answer, choose_answer, pick_folder,
      agents_open;
  bool vxm_cli_set = false, confirm_file_set = false, choose_answer_set = false;
};
const desk_agents_env& desk_agents_environment();
/// Reads the environment again (tests, which change it before the code under test runs).
void desk_env_reload();
/// The shell's services the Agents page uses: the page script of the two-world channel, the
/// look filter, the one-tree setting, bug reports, start at login, the remote-control pane.
const char* desk_webkit_shim();
std::string desk_look_html(const char* html);
/// Opens (and with `select`, shows) the strip's RED UVE tab.
void desk_tabs_edu_open(int select);
int desk_one_on();
int desk_bug_from(char* out, size_t size, const char* screen, const char* title, const char* provider, const char* sid,
                  int agent_tab);
void desk_bug_report(const char* context);
int plat_login_item(int mode);
/// A "rc." request of the Sessions page relayed by the Agents page (its JSON text).
void desk_remote_page_line(const char* kind, const char* line);
void desk_tabs_inline_tell();
/// Posts a JSON message to the main web page.
void desk_main_page_post(const std::string& json);
void desk_tabs_agent_sync(int aid, const char* kind, const char* prov, const char* title, const char* was,
                          const char* astate, int select, int on_strip);
void desk_tabs_agent_gone(int aid);
void desk_tabs_agent_show(int aid);
void desk_tabs_inline_close();
void desk_tabs_inline_view(const char* name);
void desk_tabs_side_width(int w, int closed);
void desk_tabs_page_cut(int x, int y, int w, int h);
void desk_tabs_layout_log(const char* focus, int home, int scroll, int kept);
int desk_tabs_on();
void plat_notify(const char* title, const char* text);
void plat_badge(int count);
const char* desk_update_version();
/// The strip's update banner for this build and the offered "next" (empty: none); 1 when the
/// strip shows it. The strip's update note ("" hides it).
int desk_tabs_update_banner(const char* have, const char* next);
void desk_tabs_update_note(const char* text);
/// The label the shell's menu gives a command now (the Quit item counts running sessions).
const char* desk_menu_dynamic_label(int command);
/// Whether the menu table has the command, shown only with agents on, its label holding `word`.
bool desk_menu_has(int command, const char* word);

// ---- the remote-control pane (desktop/panes/remote_*.cpp)

/// The app's start and each web start of a signed-in account: the status job that finds the
/// account's device folder, and the 2 s watch of that folder (started once).
void desk_remote_start();
/// The background join of this computer for the signed-in account.
void desk_remote_auto_on();
/// The account's `vxm device watch --keep`, kept going while the app runs.
void desk_remote_watch_on();
/// 1 when the connector's "active.json" changed less than 12 s ago, 0 when not, -1 while the
/// device folder is not known.
int desk_remote_live();
/// The peer driving this computer now ("" when none), cleaned for the title and the strip.
const char* desk_remote_driven();
/// The strip's Remove on the notice of a device that joined by itself.
void desk_remote_added_remove();
/// Opens the Sessions page (in the Agents page's frame, or in the main web view).
void desk_remote_open();
/// The Sessions page's "rc." messages: 0 when the kind is not one of them, else 1.
int desk_remote_message(const char* kind, const char* text);
/// The main web view left the Sessions page (or the inline view closed): forget it.
void desk_remote_left();
int desk_remote_in_agents();
/// 1 while the Sessions page fills the main web view.
int desk_remote_on_page();
/// A "rc." request of the Sessions page relayed by the Agents page (its JSON text).
void desk_remote_page_line(const char* kind, const char* line);
/// A reloaded Agents page gets its Sessions frame back.
void desk_remote_agents_hello();
/// A terminal onto a session of another device. `done` runs on the UI thread once it
/// started (true) or not (false, with the reason); at once when the ids or the account fail.
void desk_remote_term_session(const char* dev, const char* sid,
                              std::function<void(bool ok, const std::string& err)> done);
/// The service page's "remote." kinds: 1 when taken.
int desk_remote_site_message(const char* kind, const char* text);
void desk_remote_site_state();
/// On asks first; off runs at once.
void desk_remote_site_set(int on);
void desk_remote_site_approve(const char* req, const char* fp, const char* name);
void desk_remote_site_revoke(const char* dev, const char* name);
void desk_remote_site_lock(int on);
/// `vxm remote off`, without a question (the menu, the tray and the strip).
void desk_remote_turn_off();
int desk_remote_selftest(char* buffer, size_t size);

// ---- the shell, for the remote-control pane

std::string find_vxm();
std::string env_block_for(const char* config_dir, const char* account);
const char* desk_base();
void desk_tabs_select_chat();
void desk_go_back();
int desk_tabs_ask(const char* key, const char* head, const char* button, const char* hint);
std::string desk_tabs_ask_key();
void desk_tabs_join_banner(const char* text, const char* hint);
void desk_tabs_driven_changed();
void desk_title_refresh();
/// What the pane reads of the app's environment (read once by the shell).
struct desk_remote_env {
  bool no_auto_remote = false;  ///< VEXMOOR_DESK_NO_AUTO_REMOTE set
  std::string no_device_watch;  ///< VEXMOOR_DESK_NO_DEVICE_WATCH
  std::string path;             ///< the search path a visible terminal gets
};
const desk_remote_env& desk_remote_environment();
