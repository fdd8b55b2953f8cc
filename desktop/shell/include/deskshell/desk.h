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
/// The label the shell's menu gives a command now (the Quit item counts running sessions).
const char* desk_menu_dynamic_label(int command);
/// Whether the menu table has the command, shown only with agents on, its label holding `word`.
bool desk_menu_has(int command, const char* word);
