// The desktop app's platform layer: every call of the app into the system (GTK 3, WebKitGTK,
// processes, files, sockets) goes through these free functions. Text crosses this layer as
// UTF-8. Every operation that fills a caller's buffer takes its size in bytes, leaves it
// NUL-terminated and never writes past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---- the platform's capabilities and the host's facts

struct plat_caps_rec {
  const char* os;  ///< "Linux"
  int panes;       ///< embedded terminal panes exist
  int classic;     ///< the terminal opens in its own window
  int mac_keys;    ///< menu texts in the Mac manner
  int tabs;        ///< the tab strip exists
};
/// One static, read-only record.
const plat_caps_rec* plat_caps();

struct plat_host_rec {
  char version[40];  ///< kernel release "major.minor.patch"
  char arch[16];     ///< "amd64"
  char model[200];   ///< "vendor product" from the firmware tables
  char wsl[4];       ///< always empty here
};
/// Fills the record; never fails (missing parts are empty).
void plat_host_info(plat_host_rec* out);

// ---- threads and the UI thread

typedef void (*plat_fn)(void* arg);
/// Asks the UI thread to run fn(arg); callbacks run in the order posted. 0 when it cannot
/// (the callback then never runs and the caller still owns arg).
int plat_post_to_ui(plat_fn fn, void* arg);
/// Runs fn(arg) on a worker thread owned by the layer; all workers are joined at
/// `plat_workers_join`. 0 when the thread could not start.
int plat_thread(plat_fn fn, void* arg);
/// 1 once the app is ending: workers should return soon.
int plat_stopping();
/// Sleeps up to ms milliseconds; returns 0 early when the app is ending, else 1.
int plat_sleep_ms(int ms);
/// Runs the UI thread's pending callbacks for about ms milliseconds (tests without a window).
int plat_ui_pump(int ms);
/// Tells every worker to end and waits for them (blocked runs and listeners are woken).
void plat_workers_join();

// ---- time, randomness, environment

double plat_ms();
/// Fills the buffer with random bytes; 0 on success.
int plat_random(void* buf, size_t len);
/// 1 when the variable is set (also empty) with its value copied; 0 when unset. A value
/// that does not fit reads as empty text with result 1.
int plat_getenv(const char* name, char* out, size_t size);
/// Sets a variable of this process. Only the tests call it, before what they start reads the
/// environment; the app never changes its own environment: each child gets its own block
/// (`env_block_for`).
void plat_setenv(const char* name, const char* value);
/// Reads the platform's switches from the environment again (tests; the platform reads them
/// once otherwise).
void plat_env_reload();

// ---- folders and small files

/// "$XDG_DATA_HOME/vexmoor", else the temporary folder.
void plat_app_dir(char* out, size_t size);
/// The folder of the running program.
void plat_exe_dir(char* out, size_t size);
/// $HOME; 0 and empty when unknown.
int plat_home_dir(char* out, size_t size);
void plat_mkdirs(const char* path);
/// Reads at most size-1 bytes; returns the count (0 when the file cannot be opened).
size_t plat_read_file(const char* path, char* buf, size_t size);
/// Replaces the file whole through "PATH.tmp" and a rename; 1 on success.
int plat_write_file(const char* path, const char* text);
/// The same for a secret: the file is created 0600 before the first byte.
int plat_write_secret(const char* path, const char* text);
int plat_delete_file(const char* path);
/// Sub-folder names (not beginning with "."), 200 bytes a slot; returns how many.
int plat_list_dirs(const char* folder, char (*names)[200], int count);
int plat_path_executable(const char* path);
/// The modification time of a file in Unix seconds; 0 when it is missing or a folder.
long long plat_file_mtime(const char* path);
/// 1 unless the system says the path is not there.
int plat_path_exists(const char* path);
/// Deletes a folder tree without following any symbolic link; 1 when it is gone.
int plat_remove_tree(const char* path);

// ---- one HTTP request (10 s to connect, 30 s in all)

/// Returns the status, 0 when no answer came (the buffer is then empty).
int plat_http(const char* method, const char* url, const char* token, const char* body, char* out, size_t size);

// ---- helper processes

struct plat_child;
typedef void (*plat_line_fn)(char* line, void* arg);
/// Starts argv (null-terminated) on pipes; lines of its output go to fn on a reader thread
/// (fn frees the line). Null when it cannot start. The reader holds its own share of the
/// record, so forgetting the child never frees what the reader still reads.
std::shared_ptr<plat_child> plat_child_start(const char* const* argv, plat_line_fn fn, void* arg);
int plat_child_write(plat_child* c, const char* bytes, size_t n);
void plat_child_stop(plat_child* c);
int plat_child_pid(plat_child* c);
/// Runs a program with its own environment block (NAME=VALUE\0...\0), standard input on
/// /dev/null, output collected into out. 1 ended (exit code stored), -1 stopped at the
/// limit (its whole process group and descendants are killed), 0 could not start.
int plat_run(const char* const* argv, const char* env, int merge_stderr, int limit_ms, char* out, size_t out_size,
             int* exit_code);
/// Runs a bash script visibly in a terminal window (x-terminal-emulator -e bash --noprofile
/// --norc -c SCRIPT); does not wait. 0 with "could not open a terminal (error N)" in error_out
/// when the terminal cannot start.
int plat_terminal_run(const char* name, const char* script, char* error_out, size_t error_size);

// ---- one instance per data folder

/// Takes the instance lock "<dir>/app.lock" for the life of the process and listens on
/// "<dir>/app.sock". 1 when this is the first instance; 0 when another holds the lock (it
/// was told "front"); -1 when no lock could be taken (the app then runs anyway).
int plat_instance_claim(const char* data_dir);
/// Stops listening and drops the lock, so that another start can claim the folder.
void plat_instance_release();
/// Claims the folder of the last claim again after `plat_instance_release`; as the claim.
int plat_instance_retake();
/// Asks the instance of that folder whether its window is up: 1 when the socket's peer is
/// process `pid` and it answered "pong" within `timeout_ms` (its main loop runs and its
/// window is mapped).
int plat_instance_ping(const char* data_dir, int pid, int timeout_ms);
/// What the first instance does when a second start says "front" (run on the UI thread).
void plat_instance_on_front(void (*fn)());

// ---- the main window

/// Opens the display; 0 when there is none.
int plat_ui_init(int* argc, char*** argv);
/// Creates the hidden main window; 0 on failure.
int plat_window_create(const char* title, int width, int height, uint32_t bg_rgb);
/// Places the hidden window (restored rectangle, maximised flag); 1 when the title strip
/// lies on a monitor and the placement was used.
int plat_window_place(long left, long top, long width, long height, int maximized);
/// The restored rectangle and maximised flag; 0 when unknown.
int plat_window_placement(long* left, long* top, long* width, long* height, int* maximized);
void plat_window_title(const char* text);
void plat_window_front();
void plat_window_reveal();
int plat_window_focused();
/// "" (the main window or another program is in front).
const char* plat_front_surface();
void plat_quit();
/// Hides the window; the app keeps running (in the tray).
void plat_window_hide();
/// 1 while the main window is mapped on the screen.
int plat_window_mapped();
/// 1 once `plat_quit` ran (the close is then not kept in a tray).
int plat_quitting();
/// Runs the main loop until the window is closed; returns the exit code.
int plat_main_loop();
/// What the window's close asks: 1 let it close. Called on the UI thread.
void plat_on_close(int (*fn)());
/// SIGTERM, SIGINT and SIGHUP end the app on its main loop: `fn` runs (what a close saves and
/// ends), then the window goes and the loop returns. No question is asked.
void plat_on_terminate(void (*fn)());

// ---- dialogs (UI thread, modal)

void plat_alert(const char* title, const char* text);
int plat_confirm(const char* title, const char* text);
/// The chosen index, -1 when dismissed; at most 6 choices are shown.
int plat_choose(const char* title, const char* text, const char* const* choices, int count);
void plat_ask(const char* title, const char* text, const char* yes_label, const char* no_label,
              void (*cb)(void* arg, int answer), void* arg);

/// The folder the person picks in the system's folder dialog; "" when cancelled.
std::string plat_pick_folder(const char* prompt);

// ---- outside the app

/// Opens a URL, file or folder with xdg-open (one argument, no shell); with
/// VEXMOOR_DESK_BROWSER_FILE set, writes the target to that file instead. Returns 0.
int plat_open_outside(const char* target);
void plat_open_page(const char* url, const char* place);
void plat_copy_text(const char* text);
/// The clipboard as paths: its files (text/uri-list, local ones) or its picture saved as PNG
/// into pasted_dir, each as a double-quoted path and a space; "" when it holds neither. A
/// path holding a double quote, a byte below 0x20 or DEL is left out; a picture of more than
/// 32 MiB of pixels is refused before it is decoded.
std::string plat_clip_paths(const char* pasted_dir);
/// The local file paths of a text/uri-list, quoted as plat_clip_paths gives them.
std::string plat_uri_list_paths(std::string_view list);

// ---- menus and keys

/// Adds a top-level menu; later items go into it.
void plat_menu_top(const char* label_with_marks);
/// An item with its command; keyval 0 for no shortcut text; mods: 1 Ctrl, 2 Shift, 4 Alt.
void plat_menu_item(const char* label_with_marks, int command, unsigned keyval, int mods, const char* keys);
void plat_menu_separator();
/// Puts the built menu bar on the window.
void plat_menu_finish();
/// The app's handlers: a command chosen; a key pressed (return 1 when taken); the label and
/// state of a command as its menu opens.
struct plat_ui_hooks {
  void (*command)(int cmd);
  int (*key)(unsigned keyval, int mods, int repeat);
  const char* (*dynamic_label)(int cmd);
  int (*enabled)(int cmd);
};
void plat_ui_set_hooks(const plat_ui_hooks* hooks);

// ---- the web view

struct plat_web_hooks {
  int (*nav_decide)(const char* url);  ///< 0 allow, 1 cancel, 2 open outside, 3 native sign-in
  void (*native_signin)();             ///< after an answer of 3, on the UI thread
  void (*new_window)(const char* url);
  void (*nav_done)(int ok, int cancelled);
  void (*title)(const char* title);
  int (*message_allowed)(const char* source);
  void (*message)(const char* json);
  void (*capture_done)(int64_t id, const unsigned char* bytes, size_t n, const char* mime);
  int (*base_permits)(const char* url);  ///< microphone and camera for the service's pages
};
void plat_web_set_hooks(const plat_web_hooks* hooks);
/// Replaces the view with one for this profile folder and page script; 0 on success.
int plat_web_start(const char* profile_dir, const char* script, uint32_t bg_rgb);
void plat_web_navigate(const char* url);
void plat_web_load_html(const char* html);
/// Delivers a page message to the top page's listeners.
void plat_web_post(const char* json);
void plat_web_edit(const char* command);
void plat_web_reload();
void plat_web_zoom(double factor);
/// A picture: the web view's, or the whole window's for the id -7; answered through the
/// capture_done hook.
void plat_web_capture(int64_t id);
/// The view's current URI ("" before any).
const char* plat_web_uri();

// ---- dictation: an offline recognizer on the default sound source

/// One event of dictation `id`, on the UI thread: "start", "audiostart", "level" (its value
/// in conf), "result" (text, final, conf), "error" (its word) and "end".
typedef void (*plat_rec_event_fn)(int id, const char* ev, const char* text, int final, double conf, const char* error);
void plat_rec_set_hook(plat_rec_event_fn fn);
/// Starts finding out whether the recognizer is there, so that the answer is ready when asked;
/// when it is, its US English model loads (once the UI's main loop runs) for the first dictation.
void plat_rec_warm();
/// 1 when the recognizer element and the US English model are installed; decided once.
int plat_rec_native();
/// Hears one utterance for dictation `id` in the language of the tag (empty: "en-US"); a
/// recognition in progress ends without a word. "start" comes once the sound flows; five
/// seconds of sound without a word end it with "no-speech".
void plat_rec_start(int id, const char* lang, int interim);
/// For the recognition in progress only: abort 1 ends it without a word, 0 finishes it with
/// what was heard.
void plat_rec_stop(int id, int abort);
/// Loads the US English model and decodes a moment of silence (20 s at most); the verdict
/// "ok", "no-runtime", "no-recognizer" or "timeout". 0 for "ok".
int plat_rec_probe(char* verdict, size_t size);

// ---- local page views: a desktop pane's own page

/// What a pane's page is and hears. The page is written whole to "<folder>/page/index.html"
/// and loaded from "<scheme>://<host>/index.html"; the scheme, registered secure on the view's
/// own web context (website data in folder), serves only files of "<folder>/page".
struct plat_page_spec {
  const char* folder;
  const char* scheme;
  const char* host;
  const char* html;
  /// The page script (the main view's channel shim) in the top frame at document start.
  const char* script;
  uint32_t bg;
  void* ctx;
  /// Whether the top frame's last committed address may speak; unset: every sender.
  int (*sender_ok)(void* ctx, const char* source);
  /// A message of the page (its JSON text) after the sender passed.
  void (*message)(void* ctx, const char* source, const char* json);
  /// Whether a load of the top page or a frame goes on ("about:srcdoc" always does).
  int (*nav_ok)(void* ctx, const char* url);
  /// Whether a load that `nav_ok` let go on may show, asked at its response, when only the
  /// response knows the frame (main_frame 1 for the top page); unset: every one.
  int (*response_ok)(void* ctx, const char* url, int main_frame);
};
struct plat_page;
enum { PLAT_PAGE_WRITE = 1, PLAT_PAGE_WEB, PLAT_PAGE_MAP };
/// Opens the view (not yet placed anywhere); null with *err one of the PLAT_PAGE_ codes.
plat_page* plat_page_open(const plat_page_spec* spec, int* err);
/// "<scheme>://<host>/".
const char* plat_page_origin(const plat_page* page);
/// Hands a message (JSON) to the page's "message" listeners; every post of one main-loop
/// turn goes to the page in one evaluation, in order.
void plat_page_post(plat_page* page, const char* json);
void plat_page_focus(plat_page* page);
/// Releases the view and its context; also takes it off a surface showing it.
void plat_page_close(plat_page* page);
/// The file of dir that a request of the page's scheme names, "" when none: the address
/// begins with origin, and its path (query and fragment cut; empty is "index.html") holds
/// only letters, digits, "-", "_", "." and "/" with no empty segment nor one of dots alone.
std::string plat_page_file(const char* origin, const char* dir, const char* uri);

// ---- the tab strip's surfaces (web views over the content area) and the terminal panes

/// What the surfaces hand to the app, on the UI thread.
struct plat_tabs_hooks {
  void (*strip_message)(const char* json);
  void (*newtab_message)(const char* json);
  void (*guide_message)(const char* json);
  /// A terminal tab's page message (from the page bridge's channel of that view).
  void (*term_message)(int tab_id, const char* json);
  /// A terminal tab's navigation: 0 allow, 1 cancel, 2 open outside.
  int (*term_nav_decide)(const char* url);
  /// Whether the page a terminal tab last committed may speak for it.
  int (*term_sender_ok)(const char* url);
  /// A pane's process ended by itself (its slot is free again).
  void (*term_exited)(int tid);
  /// A command chosen from the "+" menu.
  void (*command)(int cmd);
  /// The rows of the "+" menu: commands (0 a separator) and labels with their key after a tab.
  int (*new_menu)(int* cmds, char (*labels)[96], int max);
  /// A pane was mapped at its place (the app's metrics).
  void (*pane_shown)(int tid);
};
void plat_tabs_set_hooks(const plat_tabs_hooks* hooks);

/// Starts the strip surface with its page; lays everything out.
void plat_tabs_strip_start(const char* html);
/// Posts a page message (JSON) to a surface; dropped when its view does not exist yet.
void plat_tabs_strip_post(const char* json);
void plat_tabs_guide_post(const char* json);
void plat_tabs_newtab_post(const char* json);
void plat_tabs_guide_show(const char* html);
void plat_tabs_newtab_show(const char* html);
void plat_tabs_show_chat();
/// Shows the surface of the RED UVE (4) or Agents (5) pane: its page view when one is set,
/// else an empty page.
void plat_tabs_panel_show(int sv);
/// 1 once the window's tab area exists (the surfaces and page views have somewhere to go).
int plat_tabs_ready();
/// The page view the surface of the RED UVE (4) or Agents (5) pane shows; null: none.
void plat_tabs_panel_page(int sv, plat_page* page);
/// A terminal tab's surface: a web view of the service's app page with the page script.
void plat_tabs_term_open(int id, const char* url, const char* script);
void plat_tabs_term_show(int id);
void plat_tabs_term_close(int id);
void plat_tabs_term_close_all();
/// The main web view's address; 1 when not empty.
int plat_tabs_chat_url(char* out, size_t size);
/// Sets the strip height (device-independent pixels); above 200 or the same is ignored.
void plat_tabs_strip_layout(int h, int free_x);
void plat_tabs_inline(int w);
void plat_tabs_cut(int x, int y, int w, int h);
/// {"strip_h":..,"surface":..,"tab":..,"content":[l,t,r,b]}; the formatted length.
int plat_tabs_state_json(char* out, size_t size);
/// The "+" menu at x (page pixels) below the strip; the chosen command goes to the hook.
void plat_tabs_menu_new(int x);
/// A caption action of the strip page: "drag", "menu", "sysmenu", "zoom".
void plat_tabs_strip_frame(const char* op, int x, int y);
/// 1 while the app draws its own caption (the strip is on and VEXMOOR_DESK_CLASSIC_FRAME unset).
int plat_tabs_custom_frame();

/// Starts a pane: argv "vexmoor --embed XID TID KIND [SID]" with its own environment block
/// (NAME=VALUE\0...\0). The pane's process id once started; 0 when no slot is free (nothing
/// started); -1 when the start failed.
int plat_term_open(int tid, const char* kind, const char* sid, const char* env);
void plat_term_place(int tid, int x, int y, int w, int h);
void plat_term_focus(int tid);
void plat_term_close(int tid);
void plat_term_close_all();
/// Sends the look number to every announced pane.
void plat_term_look(int look);
/// The current look number panes get when they announce themselves.
void plat_term_set_look(int look);

// ---- the tray, notifications, the badge, keep-awake, start at login

struct plat_tray_row {
  char label[200];  ///< empty: a separator
  int command;      ///< 0: a greyed line
  int greyed;
};
struct plat_tray_hooks {
  int (*rows)(plat_tray_row* rows, int max);
  void (*command)(int cmd);
  void (*notify_clicked)();
  void (*notify_closed)();
  /// One visibility check; the milliseconds to the next.
  int (*check_tick)();
  /// One frame of the capture hook; 0 stops it.
  int (*film_tick)();
};
void plat_tray_set_hooks(const plat_tray_hooks* hooks);
/// Adds the icon (its picture written into icon_dir); silent without a tray host.
void plat_tray_add(const char* tip, const char* icon_dir);
/// Rebuilds the icon's menu from the rows hook.
void plat_tray_refresh();
/// 1 while a StatusNotifierWatcher holds its name on the session bus.
int plat_tray_host();
/// Runs the check hook after ms milliseconds (a pending run is moved).
void plat_tray_check_after(int ms);
/// A desktop notification with a "default" action (the hook hears the click).
void plat_balloon(const char* title, const char* text);
/// The small icon's width in pixels: at least 16, times the window's scale.
int plat_small_icon_width();
/// The window icon with the badge (B, G, R, A premultiplied, s by s) at its corner; null: none.
void plat_window_badge(const uint8_t* px, int s, const char* description);
/// The urgency hint until the window is focused.
void plat_window_urgent();
/// Holds logind's idle and sleep block while on; 1 when it is held.
int plat_keep_awake(int on);
/// The autostart entry FILE: mode 0 removes it, 1 writes it (Exec the quoted exe), other
/// modes ask. 1 when it exists afterwards, 0 when not, -1 when it cannot be changed.
int plat_autostart(int mode, const char* file, const char* name, const char* exe);
/// Runs the film hook every ms milliseconds until it answers 0.
void plat_film_every(int ms);
/// The main window's picture as a 24-bit BMP; 1 when the whole file was written.
int plat_window_bmp(const char* path);
/// The running program's full path.
void plat_exe_path(char* out, size_t size);

// ---- looks

/// 1 when the desktop portal's appearance says dark; asked once, then followed by its signal.
int plat_system_dark();
/// What runs on the UI thread when the system's scheme changes.
void plat_on_system_scheme(void (*fn)());
/// Paints the native surfaces: the dark preference, the role colours (page, bars, caption
/// text, dim text, hot item, border) and the web views' backgrounds; tells the panes the number.
void plat_window_dark(int dark, const uint32_t roles[6], int look_number);

// ---- the caption frame's geometry, in pixels at scale s (round(v) = v + 0.5, cut)

struct cf_rect {
  int left, top, right, bottom;
};
int cf_round(double v);
/// The resize gap above the strip: 0 when maximised, else round(4 s).
int cf_gap(double s, int maximized);
/// The caption buttons: round(138 s) by round(32 s) at the client's top right.
cf_rect cf_buttons(int client_w, double s);
/// The caption band: the larger of the buttons' bottom and the gap plus round(strip_h s).
int cf_band(int strip_h, double s, int maximized, int client_w);
enum { CF_CLIENT, CF_CAPTION, CF_TOP, CF_TOPLEFT, CF_TOPRIGHT, CF_MIN, CF_MAX, CF_CLOSE };
/// What a point of the client area is: resize edges in the gap, the buttons' thirds, the
/// caption elsewhere in the band, the client below it.
int cf_hit(int x, int y, int client_w, int strip_h, double s, int maximized);

// ---- the RED UVE pane: its workers and the facts it reads of this computer

/// Reaps finished workers, clears the cancel flag and starts fn(arg) on a pane worker; 0 when
/// the thread cannot start (nothing started). A `plat_run` on that thread ends its child
/// (result -1) once the flag is set; runs on any other thread never see the flag.
int plat_edu_worker_start(plat_fn fn, void* arg);
/// 1 while the cancel flag is set.
int plat_edu_work_cancelled();
/// Sets the cancel flag and waits at most 3 s for the workers; those still running then are
/// left to end by themselves. The flag's previous value.
int plat_edu_workers_stop();
/// The path with every link followed; "" when it does not exist.
std::string plat_real_path(const char* path);
/// 1 for an existing folder.
int plat_is_dir(const char* path);
/// 1 for an existing file that is no folder and that this user may run.
int plat_exe_file(const char* path);
/// The PATH saved for this user, read fresh: what a login shell of `SHELL` sets (2 s at most),
/// then the PATH of /etc/environment, joined with ":". Its length (0 when neither gave one).
int plat_system_path(char* out, size_t size);
/// 1 once the window's tab area exists (pane pages can be shown).
int plat_tabs_up();
/// Shows a file or folder in the file manager: FileManager1.ShowItems on the session bus, else
/// xdg-open of its folder.
void plat_reveal(const char* path);

// ---- old copies of the app and the trash

struct plat_app_copy {
  std::string path;     ///< what is shown and moved: the copy's release folder, else the file
  std::string version;  ///< after the version marker in the file; "" when none was found
  bool running = false;
};
/// Copies of the app in the usual places (VEXMOOR_DESK_COPIES_DIRS, ";"-separated, instead),
/// at most the smaller of `most` and 8, this process's own file never among them. Links are
/// neither entered nor read, only regular files are read, a path with a control byte is skipped.
std::vector<plat_app_copy> plat_app_copies(int most);
/// Whether a file name is one of the app's ("vexmoor-app", "-amd64", "-arm64", "-linux-..."),
/// in any case.
bool plat_app_name(std::string_view name);
/// The version after the first version marker in what `read` gives (pieces of `piece` bytes,
/// a marker split across two pieces is found); "" when there is none.
std::string plat_marker_scan(const std::function<size_t(char*, size_t)>& read, size_t piece);
/// The version marker's version in a regular file, read no further than its size.
std::string plat_copy_version(const std::string& path);
/// Moves a file or folder to the trash (into VEXMOOR_DESK_TRASH_DIR when that is set); 1 on success.
int plat_trash(const char* path);

// ---- the update mark: a small two-part button left of the caption buttons

/// Where the mark sits in the client area: 34 by 18 at scale 1, left of the caption buttons
/// (of the top right corner when the window manager draws the frame), in the app's own band.
cf_rect mark_place(int client_w, double s, int custom_frame);
/// What the mark's halves do (UI thread).
void plat_update_mark_hooks(void (*click)(), void (*dismiss)());
/// Shows (placed) or hides the mark; the version goes into its tooltip.
void plat_update_mark(int on, const char* version);
/// 1 while the mark is shown.
int plat_update_mark_shown();
/// Places the mark again (the main window moved or changed size).
void plat_update_mark_place();
/// "frame":[l,t,r,b],"content":[0,0,w,h],"slot":[l,t,r,b],"title":"..","pid":N (no braces).
size_t plat_update_layout(char* buffer, size_t size);
