// A tab of the terminal: its screen (`Term`) and the program that feeds it. The UI thread owns
// every `Tab`; a tab's reader thread only appends to `pend` under `lock` and posts one output
// notice at a time; its writer thread only takes bytes from its queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plat/fd.h"
#include "plat/proc.h"
#include "render/pictures.h"
#include "term/term.h"
#include "termapp/input_write.h"

inline constexpr int kMaxTabs = 64;

/// Program kinds of `Tab::kind`.
enum : int { KIND_SHELL = 0, KIND_POWERSHELL = 1, KIND_CMD = 2, KIND_BROWSER = 3 };

/// Help screens of `Tab::help`.
enum : int {
  HELP_NONE = 0,
  HELP_NO_DISTRO = 1,
  HELP_QUICK_EXIT = 2,
  HELP_LOST = 3,
  HELP_NO_VXM = 4,
  HELP_VXM_STOPPED = 5
};

struct Tab {
  Term term{};  ///< first member: a `Tab*` can stand where a `Term*` is wanted
  uint32_t id = 0;

  // The program. A pty tab's process is its pty host, which reports the program's end on
  // `status`; a piped `vxm` is the process itself, whose pidfd says when it ended.
  plat::Process proc;
  plat::Fd in_w;    ///< the program's input: the pty master, or vxm's standard input
  plat::Fd out_r;   ///< the program's output: the pty master again, or vxm's output pipe
  plat::Fd status;  ///< the pty host's status pipe
  bool has_pty = false;
  bool reaped = false;      ///< the process was waited for (by the reader)
  bool adopted = false;     ///< handed over by another window: the pty host is not our child
  uint32_t output_gen = 0;  ///< counts the output passes that changed the screen
  uint32_t saved_gen = 0;   ///< `output_gen` when the screen was last saved
  int saved_screen = -1;    ///< the screen file number it was saved under, -1 none
  std::string program;      ///< what was started, as the help screens name it ("bash")
  std::atomic<int> exit_code{0};
  plat::Event stop;  ///< ends the reader and the writer
  std::jthread reader;
  std::jthread writer;

  std::mutex lock;  ///< guards `pend`
  std::string pend;
  std::atomic<int> posted{0};
  std::atomic<int> exited{0};

  // The write queue: bytes keep their order and the UI thread never waits for the program.
  std::mutex wmu;
  std::condition_variable_any wcv;
  std::string wq;

  int unseen = 0, busy = 0, attn = 0, last_status = 0;
  int kind = KIND_SHELL;
  int help = HELP_NONE;
  uint32_t born = 0;
  int spare = 0;
  int piped = 0;
  uint32_t taken_at = 0;
  char spec[600] = {};
  char hist[400] = {};
  char ensure_name[32] = {};
  char ensure_cmd[400] = {};
  int restored = 0;
  char folder[1024] = {};
  uint32_t hold_since = 0;
  int hold_cols = 0, hold_rows = 0, want_cols = 0, want_rows = 0;
  uint32_t settle_at = 0;
  int hold_forced = 0;
  uint32_t rtt_avg = 0;

  // A browser tab (kind KIND_BROWSER): its address, the target its page is on, the tab it was
  // opened beside and how it shows; `page` is what the frame draws of it, the window's
  // `panes::Browser` keeps the rest of the page under the same tab id.
  std::string browser_url, browser_target, browser_site, browser_title;
  uint32_t opener_id = 0;
  bool native_view = false;
  bool loading = false;
  term::BrowserPage page;
  int32_t doc_rows = 0;
  int layout_key[6] = {};  ///< columns, rows, panel column, top, rows and side of the last layout
};

// The window's tabs (the UI thread's).
/// The active tab, or null when the window has none.
Tab* active_tab();
/// The tab registry: the tabs, their count, the active one, the spare and the tabs' size.
struct TabRegistry {
  Tab* g_tabs[kMaxTabs]{};
  int g_ntabs = 0;
  int g_active = 0;
  Tab* g_spare = nullptr;
  uint32_t g_next_id = 1;
  int g_cols = 120, g_rows = 34;
  /// Whether the window has the keyboard focus (never without a window).
  int g_has_focus = 0;
};
inline TabRegistry& tabReg() {
  static TabRegistry s;
  return s;
}

// Start-up settings the tabs read.
/// How tabs start their programs: the folder, the distribution, the shell and its environment.
struct LaunchSettings {
  char g_start_dir[1024]{};
  char g_distro[128]{};
  int g_have_distro = 1;
  int g_no_bash = 0;
  int g_shell_ps = 0;
  int g_app_mode = 0;
  /// The program's own path (the pty host is this program in its hidden mode).
  std::string g_self_exe{};
  /// The environment every tab's program starts from (set once at start-up; never setenv).
  std::vector<std::string> g_child_env{};
  const char* g_conpty_kind = "inbox";
};
inline LaunchSettings& launchCfg() {
  static LaunchSettings s;
  return s;
}

/// Makes a tab and starts its program (or a help screen). Folder null or empty: the start
/// folder; kind -1: the default kind; `screen` (len bytes) is shown first. Null when memory or
/// the `Term` cannot be had.
Tab* tab_create_ex(const char* folder, int spare, int kind, const char* spec, const char* hist, const char* screen,
                   size_t len);
/// A tab with a fresh terminal of that size and the next id, and no program yet (a tab handed
/// over from another window); null when memory or the `Term` cannot be had.
Tab* tab_new_bare(int cols, int rows);
/// Ends the tab's reader and writer and waits for them.
void tab_threads_join(Tab* t);
/// Stops the tab's reader and writer and drains what was read (its descriptors go to
/// another process, or stay still for a while).
void tab_threads_stop(Tab* t);
/// Starts them (again); a start time already set is kept.
void tab_threads_start(Tab* t);
/// Starts the tab's program; a failure is a red line in the tab.
void tab_spawn(Tab* t);
/// A file-browser tab in `folder`.
Tab* files_tab_new(const char* folder);
/// Opens a chat tab (`spec` "vxm:" + args) at the end of the bar and activates it.
void plat_chat_open(const char* args);
/// Makes the pre-warmed spare shell tab when the window wants one.
void make_spare();
/// Opens a default shell tab after the active one and activates it.
void new_tab_here();
/// How many "distributions" the host has: the host itself, unless pretending it has none.
int wsl_distros();
/// The `vxm` to run in chat tabs; empty when none is found.
std::string find_vxm();
/// The launcher script a chat tab runs in bash when no `vxm` is found.
extern const char* const kChatLauncher;
/// The PowerShell command line's arguments (after the program).
std::vector<std::string> powershell_args();

// Output, size and close.
/// Feeds what the reader collected into the `Term`; returns the byte count.
int tab_drain(Tab* t);
void tab_feed(Tab* t, const char* data, size_t len);
void tab_tell(Tab* t, int cols, int rows);
void tab_fit(Tab* t);
void activate(int i);
void close_tab(int i);
/// Recomputes every tab's busy and attention marks; whether anything is busy (the window
/// runs its spinner while it is).
int update_busy();
/// After a busy state outside the tabs changed (the media panes): starts the spinner when
/// anything is busy now; it stops itself once nothing is.
void busy_changed();
/// Ends the tab's program and frees the tab (call on a worker: `teardown_later`).
void tab_teardown(Tab* t);
/// Tears the tab down on a worker thread the tab list owns.
void teardown_later(Tab* t);
/// Joins every tear-down worker (at the end of the process or a test).
void teardown_join_all();
/// Writes a red "vexmoor: ..." line into the tab.
void tab_red_line(Tab* t, const char* text);
/// The bar position of a tab id, or -1.
int tab_index(uint32_t id);

// Help screens and recovery.
void show_help(Tab* t, int screen, long code);
void diagnose(Tab* t, long code);
void tab_lost(Tab* t, long code);
int help_key(Tab* t, int key);
void replace_tab(int i);
/// What the UI thread does with a program's end notice.
void on_tab_exit(uint32_t id);

// The notices the reader threads send to the UI thread.
enum : int { NOTE_OUTPUT = 1, NOTE_EXITED = 2 };
void post_notice(int kind, uint32_t id);
/// Waits up to `timeout_ms` for notices and handles every one waiting; returns how many.
int pump_notices(int timeout_ms);
/// A window's wake-up, called on the posting thread after each notice; null: none (the
/// notices then wait for `pump_notices`).
void set_notice_wake(void (*wake)());
/// Takes every queued notice, oldest first (the window handles them itself).
std::vector<std::pair<int, uint32_t>> take_notices();
/// The millisecond tick.
uint32_t now_ms();
