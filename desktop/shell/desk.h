// The desktop shell's own state and functions, shared by its files. Everything here runs on
// the UI thread unless a comment says otherwise; workers hand results back with
// `plat_post_to_ui`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "deskjson.h"
#include "platgtk/plat.h"

// ---- where things are (sign-in and accounts)

extern const char* const kDefaultBase;  ///< the service's public address
extern char g_base[256];                ///< the service address in force, no trailing "/"
extern char g_account[200];             ///< the open account, empty while signed out
extern char g_launch_cfg[1024];         ///< VEXMOOR_CONFIG_DIR as the process received it
extern char g_want_ticket[4096];        ///< a web ticket for the next opening of the web app

const char* desk_base();
/// The data folder: VEXMOOR_DESK_DIR when set and not empty, else the app folder.
const char* desk_data_dir();
/// The safe folder name of an account (also names web profiles).
std::string desk_safe_name(const char* name);
void account_dir(const char* account, char* out, size_t size);
int desk_account_config(char* config_out, size_t config_size, char* name_out, size_t name_size);
const char* desk_account_email();
/// Reads the known accounts into 200-byte slots; returns how many (at most 16).
int account_list(char (*out)[200]);
/// Whether a server.url value may be used.
int server_url_ok(const char* v);
void desk_load_base();

// ---- JSON (deskjson.h) and the names it carries

/// A session id as pages send it: letters, digits, "_" and "-", shorter than 40 bytes.
int sid_ok(const char* s);

// ---- navigation

extern int g_on_welcome;
extern int g_off_chat;
extern char g_last_app[2048];
extern bool g_signing_out;
extern char g_welcome_note[400];
extern char g_page_title[300];
extern bool g_window_revealed;

int ieq_prefix(const char* text, const char* prefix);
int url_web(const char* url);
int path_is_chat(const char* path);
int desk_research_url(const char* url);
/// The path of a URL of ours (after the base address), or null when it is not ours.
const char* desk_ours(const char* url);
int desk_nav_decide(const char* url);
void desk_new_window(const char* url);
void desk_web_ready();
void desk_window_reveal();
void desk_nav_failed();
void desk_go_home();
void desk_go_back();
void show_welcome(const char* note);
void desk_signed_out_nav();
void signed_out_here(int reason);
void desk_title_changed(const char* title);
void desk_title_refresh();
/// The window title for the page title in force.
std::string desk_title_text();
int desk_on_welcome();
/// Loads base + path into the view (a service page).
void load_service_path(const char* path);

// ---- renewal

extern int g_renew_gen;
extern int g_renew_wait;
extern double g_renew_ok_at;
extern bool g_renew_busy;
void renew_start();
void renew_retry_ui(int gen);
/// The next back-off wait after `wait` seconds: 5, then doubled, at most 60.
int renew_next_wait(int wait);
void renew_sleep_start();

// ---- the page bridge

extern int g_page_ready_once;
int desk_message_allowed(const char* source);
void desk_message(const char* json);
size_t desk_host_script(char* buf, size_t size);
const char* desk_webkit_shim();
void awake_set(int on);
void awake_post(long long id);
int desk_one_on();
void desk_one_set(int on);
/// Sets the switch for this process only (the self-test), leaving the file alone.
void desk_one_cache(int on);
/// The welcome page's HTML.
const char* desk_welcome_html();

// ---- the web view

extern double g_zoom;
int web_start(const char* account);
void desk_capture_done(int64_t id, const unsigned char* bytes, size_t n, const char* mime);
void plat_web_forget(const char* profile);
/// Deletes the forgotten profiles except `keep`; rewrites the list.
void desk_forget_clean(const char* keep);
void profile_dir_for(const char* account, char* out, size_t size);

// ---- helpers and the vxm link

/// The vxm this app runs: VEXMOOR_VXM, the one beside the app, or the installed one; empty
/// when none is found.
std::string find_vxm();
/// A new environment block for vxm children of one account (freed with free()).
char* env_block_for(const char* config_dir, const char* account);
int desk_vxm_who(const char* config_dir, char* out, size_t out_size);

int desk_vxm_login(const char* config_dir, const char* account, const char* mode, char* out, size_t out_size);

// ---- sign-in

void signin_start(int add);
/// Closes a listener left waiting (the app is ending or a new sign-in began).
void signin_close();
void who_post();
void who_thread_start();
extern char g_who[200];
int query_get(const char* query, const char* name, char* out, size_t size);
/// base64url(SHA-256(verifier)).
std::string pkce_challenge(const std::string& verifier);
void signin_done_note(const char* note);
/// The loopback port of the running sign-in, -1 without one (tests).
int signin_port();
/// The state of the running sign-in (tests).
const char* signin_state();

// ---- menus

struct menu_row {
  const char* menu;
  int command;
  const char* label;
  char key;
  int flags;
};
enum {
  MF_SEP = 0x1,
  MF_SHIFT = 0x40,
  MF_ALT = 0x80,
  MF_FKEY = 0x100,
  MF_AGENTS = 0x20,
  MF_TABS = 0x10,
  MF_CLASSIC = 0x8
};
const menu_row* desk_menu_items(int* count);
/// Forgets the filtered rows (the self-test changes the one-tree switch).
void desk_menu_reset();
const menu_row* desk_tabs_new_menu(int* count);
void desk_menu_label(const menu_row* row, char* out, size_t size, int keep_marks);
const char* desk_menu_dynamic_label(int command);
int desk_cmd_enabled(int command);
void plat_menu_install();
void desk_command(int command);
void menu_cmd(const char* name);
void desk_chat_menu(const char* name);
void keys_sheet();
/// The keys sheet's text.
std::string keys_sheet_text();
/// A key press from the window: 1 when a shortcut took it.
int desk_key(unsigned keyval, int mods, int repeat);
struct desk_acc {
  unsigned key;
  int mods;  ///< 1 Ctrl, 2 Shift, 4 Alt
  int command;
};
extern desk_acc g_acc[96];
extern int g_nacc;
void desk_build_accels();

// ---- chat page requests and bug reports

extern char g_link_held[600];
extern char g_held_post[2100];
extern char g_bug_post[1300];
extern long long g_bug_wait_at;
extern char* g_bug_shot;
extern long long g_bug_shot_at;
void navigate_path(const char* path);
void desk_open_path(const char* path);
int desk_link_path_ok(const char* path);
void desk_open_link(const char* path);
void desk_notify_open(const char* target);
void chat_page_post(const char* json);
void desk_chat_new_with(const char* text);
int desk_bug_from(char* out, size_t size, const char* screen, const char* title, const char* provider, const char* sid,
                  int agent_tab);
void desk_bug_report(const char* context);
int bug_shot_answer(long long id);
void bug_send_waiting();
long long unix_now();

// ---- start-up and window

extern double g_t0;
void desk_metric(const char* name);
int desk_selftest(char* report, size_t size);
/// The self-tests' report: one "ok  " or "FAIL" line per check, never past its size.
struct SelfReport {
  char* buf;
  size_t size;
  size_t used = 0;
  int failed = 0;
  void line(bool ok, const char* name);
};
void place_save();
int desk_should_close();
void desk_start();

// ---- what this build has of the neighbouring subsystems (tab strip, panes, updates, looks)

int desk_agents_on();
const char* desk_update_off();
const char* desk_update_version();
void desk_update_now(int now, int alerts, const char* id);
void desk_update_menu();
void desk_update_ready();
void desk_update_page_ready();
size_t desk_update_now_state(char* buf, size_t size);
void desk_update_apply();
void desk_remote_left();
int desk_remote_on_page();
const char* desk_remote_driven();
int desk_remote_message(const char* kind, const nlohmann::json& msg);
void desk_term_exited(long long tid);
int desk_remote_live();
/// The Agents page's HTML ("" while the pane is not in the build).
const char* desk_agents_html();
int desk_edu_selftest(char* buffer, size_t size);
int desk_agents_selftest(char* buffer, size_t size);
int desk_remote_selftest(char* buffer, size_t size);
int desk_swap_selftest(char* buffer, size_t size);
int desk_autoswap_selftest(char* buffer, size_t size);
const char* desk_build_id();

// ---- the tab strip: the tabs model, its commands and the strip's pages

struct desk_pane {
  char kind[12];
  char url[1024];
  double frac;
};
struct desk_tab {
  int id, kind, mode, agent, ours, taken, fallback, streaming, popup, window_id, stream_w, stream_h;
  char title[256];
  char url[2048];
  char target[64];
  char session[80];
  int aid;
  char prov[16];
  char astate[12];
  char was[128];
  int npanes;
  desk_pane panes[3];
};
enum { TAB_CHAT = 1, TAB_TERM, TAB_CHROME, TAB_GUIDE, TAB_EDU, TAB_AGENTS, TAB_SESSION, TAB_NEW };
constexpr int kMaxTabs = 64;

extern std::mutex g_mu;
extern desk_tab g_tabs[kMaxTabs];
extern int g_ntab, g_active, g_prev_active, g_next_id, g_term_n, g_signed_in, g_edu_tab;
extern int g_inline, g_inline_aid, g_side_w;
extern char g_inline_view[16];
extern int g_bridge_on, g_mode_default, g_guide_seen, g_focus_url;
extern long long g_ask_later_until;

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

// The strip's pages and their messages.
/// The strip state at Unix time `now` (clears the one-shot focus flag).
std::string strip_state_json(long long now);
std::string guide_state_json();
std::string caps_json();
void strip_push();
/// Posts the strip and guide states to their surfaces (UI thread).
void strip_ui();
/// Posts one message to the strip page (and to the strip log of the tests).
void strip_post(const char* json);
/// Appends the banners of the strip state (lock held).
void desk_tabs_banners_json(std::string& s, long long now);
/// Queues a slow Chrome-tab operation for the worker.
void desk_tabs_job(int type, int id, int value, const char* text);
/// How often the guide's "install" ran, and what the last one said (lock held).
int desk_tabs_install_runs();
const std::string& desk_tabs_install_error();
void desk_tabs_strip_message(const char* json);
void desk_tabs_newtab_message(const char* json);
void desk_tabs_guide_message(const char* json);
void newtab_done();
/// The rows of the strip's "+" menu for the platform.
int desk_tabs_new_menu_rows(int* cmds, char (*labels)[96], int max);
void term_new_ui();
size_t url_normalize(const char* text, char* out, size_t size);
size_t term_url_from(const char* chat, const char* base, char* out, size_t size);
void desk_tabs_term_message(int id, const char* json);
/// The page script of a terminal tab with that id.
std::string term_tab_script(int id);
std::string panes_json(const desk_tab& t);
const char* tab_kind_name(int kind);
extern const std::string_view stripHtml;
extern const std::string_view newtabHtml;

// The Agents and RED UVE views beside the chat and as tabs.
void desk_tabs_inline_tell();
void desk_tabs_inline_view(const char* name);
void desk_tabs_inline_close();
void desk_tabs_agent_show(int aid);
void desk_tabs_agent_sync(int aid, const char* kind, const char* prov, const char* title, const char* was,
                          const char* astate, int select, int on_strip);
void desk_tabs_agent_gone(int aid);
void desk_tabs_edu_open(int select);
void desk_tabs_agents_home(int select);
void desk_tabs_side_width(int w, int closed);
void desk_tabs_page_cut(int x, int y, int w, int h);
void desk_tabs_layout_log(const char* focus, int home, int scroll, int kept);
void desk_tabs_pane_frac(int id, int pane, double frac);
/// The cut-out the platform was last given (x, y, w, h).
extern int g_plat_cut[4];

// The tabs model export and the Chrome tabs bridge (inert here).
size_t desk_tabs_swap_model(char* out, size_t size);
void desk_tabs_swap_apply(const char* model, const char* views);
void swap_apply_model(const char* model, const char* views);
int desk_tabs_chrome_ok();
/// An agent command of the browser bridge; the answer is one JSON object.
std::string agent_op(const char* request);
int desk_tabs_selftest(char* buffer, size_t size);

// Terminal panes.
void desk_term_open(const nlohmann::json& msg);
int desk_term_kid(int tid, char* out, size_t size);
/// The environment block of a pane's process (NAME=VALUE\0...\0\0).
std::string pane_env(const char* dir, const char* config, const char* url);
int desk_look_number();

// ---- the tray, notifications, the badge, keep-awake, start at login

/// The tray menu table (10 rows).
const menu_row* desk_tray_items(int* count);
using tray_row = plat_tray_row;
/// The rows of the tray menu as it is shown now.
int desk_tray_rows(tray_row* rows, int max);
/// The tab of the tray menu's tab row `index` (command 0x7E00 + index).
int desk_tray_tab(int index);
void desk_tray_install();
int desk_tray_off();
/// One visibility check; the milliseconds to the next one.
int tray_check_tick();
void plat_ask_go(const char* key);
/// 1 hide the window and keep running, 0 quit, -1 keep the window open.
int close_keeps_tray();
void plat_notify(const char* title, const char* text);
void plat_notify_open(const char* title, const char* text, const char* route);
void desk_notify_clicked();
void desk_notify_closed();
const char* desk_notify_route();
extern const int BADGE_DIGITS[11];
/// Draws the badge for a count (B, G, R, A premultiplied, top-down) into px, at most
/// max_s pixels square; its size, 0 for no badge.
int desk_badge_image(int count, int small_w, uint8_t* px, int max_s);
void plat_badge(int count);
/// Whether the window asks for attention: the count grew while it was not in front.
int badge_flash(int prev, int count, int focused);
int desk_badge_count();
int plat_login_item(int mode);
void desk_film_start();
/// One frame of the capture hook; 0 once it stopped.
int film_tick_win();

// ---- dictation

int desk_rec_on();
const char* desk_rec_script();
void desk_rec_drop();
int plat_rec_native();
/// Posts one dictation event to the page when it is for the live dictation.
void desk_rec_event(int id, const char* ev, const char* text, int final, double conf, const char* error);
void desk_rec_message(const char* t, const nlohmann::json& msg);
/// The first "id" member's integer (0 when missing or malformed).
int rec_msg_id(const char* json);
/// Writes the probe line; 0 when a recognizer works.
int desk_win_rec_probe(char* buf, size_t size);

// ---- permission cards and the tray's path rule

struct tcc_event {
  int32_t kind;  ///< 0 nothing, 1 an access request, 2 a decision line
  int32_t preflight;
  int32_t auth;  ///< -1 none, 0 refused, 1 not decided, 2 allowed
  int32_t target_pid;
  int32_t indirect_pid;
  char target_id[160];
  char target_path[600];
};
int desk_tcc_parse(const char* line, tcc_event* out);
int tcc_val(const char* line, const char* name, char* out, size_t size);
int tcc_pid(const char* line, const char* name);
size_t url_path(const char* url, char* out);
void desk_app_name(const char* path, char* out, size_t size);
void desk_tcc_card(int prompt, const char* asker, const char* target, char* id, size_t id_size, char* title,
                   size_t title_size, char* button, size_t button_size, char* body, size_t body_size);
/// 1 when a stored notification-area path denotes this executable.
int desk_tray_path_match(const char* stored, const char* exe);

// ---- looks

struct desk_look {
  const char* name;
  uint32_t light[6];  ///< by role: page, bars, caption text, dim text, hot item, border
  uint32_t dark[6];
};
extern const desk_look DESK_LOOKS[7];
/// The custom properties of one look and scheme (67 declarations).
const char* desk_look_css_text(int look, int dark);
const char* desk_look_script();
int look_set(const char* name);
int desk_look_index();
int desk_theme_pref();
void desk_theme_pref_set(int pref);
int desk_theme_dark();
uint32_t desk_look_rgb(int dark, int role);
/// Reads VEXMOOR_DESK_APPEARANCE and "theme.txt"; the scheme preference (0 system, 1 light, 2 dark).
int desk_prepare_theme();
/// The style text of the look in force; the length it needs.
size_t desk_look_css(char* buf, size_t size);
/// A local page's HTML with the look's block and its call injected.
std::string desk_look_html(const char* html);
std::string desk_look_message();
void desk_look_broadcast();
int theme_save();
/// Paints the native surfaces for the scheme and tells the panes.
void desk_window_dark(int dark);
void desk_theme_message(const nlohmann::json& msg);
void desk_system_scheme_changed();
/// Posts a look message to the strip's surfaces.
void desk_tabs_look(const char* json);
