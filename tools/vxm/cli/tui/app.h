// The state of one `vxm tui` run and everything that changes it: the fetches that fill it, the
// sidebar built from it, the keys that move through it and the frame drawn from it. Only the
// loop's thread touches a `tuiApp`; background work hands its results over as actions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/io.h"
#include "base/tasks.h"
#include "tui/backend.h"
#include "tui/keys.h"
#include "tui/lineedit.h"
#include "tui/screen.h"
#include "tui/tui.h"

namespace vxm {

// ---- tui.json ----

struct tuiConfig {
  bool Frames = true;
  bool Mouse = false;
  bool ExpandTools = false;
  bool ShowArchived = false;
  bool Sidebar = true;
  bool operator==(const tuiConfig&) const = default;
};
/// VXM_TUI_CONFIG when not empty, else "vexmoor/tui.json" in XDG_CONFIG_HOME, else in
/// HOME/.config; empty when none of them is set.
std::string tuiConfigPath(const getenvFn& getenv);
/// Decodes the file over the defaults in `cfg`: a missing file or text that is not JSON leaves
/// them all; a key that is not a boolean leaves its own.
void loadTUIConfig(const std::string& path, tuiConfig& cfg);
/// The five keys in their order, two-space indent; the folder is made 0700, the file 0600.
/// Failures are ignored; an empty path writes nothing.
void saveTUIConfig(const std::string& path, const tuiConfig& cfg);

// ---- the loop's wake-up ----

/// One bell for every source of the loop: a source queues its item, then rings.
class tuiBell {
 public:
  void ring();
  /// Waits until a ring or `until`; the ring is used up.
  void waitUntil(std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool rung_ = false;
};

using tuiAction = std::function<void()>;

// ---- the sidebar ----

enum sideKind {
  sideHeader = 0,
  sideNew = 1,
  sideSession = 2,
  sidePerson = 3,
  sideMail = 4,
  sideCal = 5,
  sideSettings = 6,
  sideQuit = 7,
  sideNote = 8,
  sideMore = 9,
};

struct sideRow {
  sideKind kind = sideHeader;
  std::string section, id, label, right, rails, glyph;
  int64_t kids = 0;
  bool folded = false, busy = false, strong = false, faint = false, selectOK = true;
};

/// "now", "5m", "3h", "2d" or "Mar 4"; empty for seconds of 0 or less.
std::string ago(std::chrono::system_clock::time_point now, double seconds);
/// "YYYY-MM-DD" as a date (the fields of `tm` that name a day).
bool readDate(const std::string& s, std::tm& tm);
/// Local midnight of the day of `t`.
std::chrono::system_clock::time_point dayStart(std::chrono::system_clock::time_point t);
/// When an event is: local midnight of its date for all-day events, else its start.
std::chrono::system_clock::time_point eventTime(const tuiCalEvent& e);
/// Earliest first, stable.
std::vector<tuiCalEvent> sortedEvents(const std::vector<tuiCalEvent>& list);
/// "today" or the weekday, then " HH:MM" for a timed event.
std::string eventWhen(std::chrono::system_clock::time_point now, const tuiCalEvent& e);
/// The kind, "/", the section, "/", the id.
std::string rowKey(const sideRow& r);
/// Every copy removed when present, else appended.
void toggleStr(std::vector<std::string>& list, const std::string& s);
/// Whether the list holds `s`, byte for byte.
bool hasStr(const std::vector<std::string>& list, const std::string& s);
/// Every copy of `s` removed, the rest in order.
void removeStr(std::vector<std::string>& list, const std::string& s);

// ---- the application ----

enum focusArea { focusSide = 0, focusTabs = 1, focusPane = 2 };
enum tabKind { tabChat = 0, tabDM = 1, tabMail = 2, tabCal = 3, tabSettings = 4 };

struct chatView;

/// The pane of a tab that is not a chat: it takes the pane's keys and paints the pane.
struct tuiView {
  virtual ~tuiView() = default;
  /// Whether the pane is to be left.
  virtual bool key(const tKey& k) = 0;
  virtual void draw(int x, int y, int w, int h, bool focused) = 0;
  /// The status line's key hint while the tab is shown.
  virtual std::string hint() const = 0;
  /// The tab is closing: background work of the view stops.
  virtual void close() {}
};

/// A tab above the pane and its view.
struct tuiTab {
  tabKind kind = tabChat;
  std::string id, title;
  std::shared_ptr<chatView> chat;
  std::shared_ptr<tuiView> view;
  /// Its chat's reply is running.
  bool busy() const;
};

struct menuItem {
  std::string label;
  bool danger = false;
  tuiAction run;
};

/// The one pop-up menu: a list of choices, or a prompt for a text when `edit` is set.
struct tuiMenu {
  std::string title;
  std::vector<menuItem> items;
  int64_t sel = 0;
  int anchor = 0;
  std::optional<lineEdit> edit;
  std::function<void(const std::string&)> onText;
};

struct tuiApp {
  using clock = std::chrono::steady_clock;
  using wall = std::chrono::system_clock;

  tuiApp(base::Context ctx, tuiBackend& b, int w, int h, colorMode mode);
  ~tuiApp();
  tuiApp(const tuiApp&) = delete;
  tuiApp& operator=(const tuiApp&) = delete;

  base::Context ctx;
  tuiBackend& b;
  tScreen scr;
  tuiPal pal{};
  bool mono = false;
  std::string themeID = "frost";
  std::string scheme = "system";
  bool termDark = true;
  bool zudireve = false;
  tuiConfig cfg;
  std::function<void(const tuiConfig&)> saveCfg;
  std::shared_ptr<base::Chan<tuiAction>> post;
  std::shared_ptr<tuiBell> bell;
  std::function<wall::time_point()> now = [] { return wall::now(); };
  bool quit = false;
  std::function<void(bool)> setMouse;
  std::function<void(const std::string&)> copyText;
  std::string account;
  std::vector<tuiSession> sessions;
  tuiPrefs prefs;
  bool prefsOK = false;
  std::vector<tuiPerson> people;
  bool peopleAll = false;
  bool mailOn = false;
  std::string mailAddr;
  std::vector<tuiMailThread> inbox;
  std::vector<tuiCalEvent> cal;
  std::string loadErr;
  std::map<std::string, bool> sideFold{{"archived", true}};
  std::vector<sideRow> rows;
  int64_t sideSel = -1;
  int64_t sideTop = 0;
  std::string sideFocus;
  std::vector<tuiTab> tabs;
  int64_t cur = -1;
  int64_t tabSel = 0;
  focusArea focus = focusSide;
  std::optional<tuiMenu> menu;
  std::string status;
  clock::time_point statusAt{};
  int64_t spin = 0;
  clock::time_point ctrlCAt{};
  int sw = 0, paneX = 0, paneY = 0, paneW = 0, paneH = 0;

  // ---- state and refresh ----
  /// The palette for the theme, the scheme and the terminal's background.
  void repaint();
  /// Runs `work` in the background; the action it returns runs later on the loop's thread.
  void async(std::function<tuiAction(const base::Context&)> work);
  /// Ends when the application does: what waits to hand the loop an action stops waiting.
  const base::Context& lifetime() const { return work().context(); }
  void say(std::string text);
  /// Runs `act` on the loop's thread once `d` has passed: a due time of the loop, never a
  /// sleeping task.
  void after(clock::duration d, tuiAction act);
  /// The earliest due time, when one is set.
  std::optional<clock::time_point> nextDue() const;
  /// Runs every action that is due at `t`; whether one ran.
  bool runDue(clock::time_point t);
  /// The first fetches, all at once.
  void start();
  void refreshSessions(bool withPrefs);
  void refreshPeople();
  void refreshMail();
  void refreshCal();
  void refreshTheme();
  void applyTheme(const themeValue& v);
  void savePrefs();

  // ---- sidebar ----
  void buildSide();
  std::vector<tuiSession> visibleSessions() const;
  std::string sessionName(const tuiSession& s) const;
  void moveSide(int step);
  void toggleFold(const std::string& id);
  bool showSidebar() const;

  // ---- keys ----
  void key(const tKey& k);
  void reply(const std::string& text);
  void cycleFocus(int step);
  void sideKey(const tKey& k);
  void tabsKey(const tKey& k);
  void paneKey(const tKey& k);
  void sideSpace(const sideRow& row);
  void sideOpen(const sideRow& row);
  void menuKey(const tKey& k);
  /// The 100 ms heartbeat: whether the screen must be drawn again.
  bool tick();

  // ---- tabs, session actions and menus ----
  int64_t findTab(tabKind kind, const std::string& id) const;
  void activate(int64_t i);
  void addTab(tuiTab t);
  tuiTab* curTab();
  const tuiSession* sessionByID(const std::string& id) const;
  void openSession(const std::string& id);
  void closeTab(int64_t i);
  /// The first tab of `kind` with no id, activated; else a new one with the view `make` gives.
  tuiTab& openSingleton(tabKind kind, const std::string& title, const std::function<std::shared_ptr<tuiView>()>& make);
  void openSettings();
  void openDM(const tuiPerson& p);
  /// The mail tab, and the thread when an id is given.
  void openMail(const std::string& threadID);
  void openCal();
  void sessionMenu(const std::string& id, int anchor);
  void renameSession(const std::string& id);
  void confirmDelete(const std::string& id, const std::string& name);
  /// Pinning and archiving exclude each other: setting or clearing one clears the other.
  void togglePin(const std::string& id);
  void toggleArchive(const std::string& id);
  /// The screen row of the selected sidebar row.
  int sideRowY() const { return static_cast<int>(sideSel - sideTop + 2); }
  /// Changes the account theme (or reads it, with both empty) and applies the answer.
  void setTheme(const std::string& theme, const std::string& scheme);

  // ---- drawing ----
  void render();
  void drawTabs(int sw);
  void drawSide(int sw, int top, int height);
  void drawEmpty();
  void drawStatus(int row);
  void drawMenu();
  std::string termTitle() const;
  std::string paneHint() const;

  /// Draws the first frame, starts the first fetches, then runs until Quit, the end of `ctx` or
  /// the end of `in`; every frame is one write to `out`.
  void loop(const base::Context& ctx, std::shared_ptr<base::Reader> in, base::Writer& out);

 private:
  // One fetch of each kind runs at a time, and a result older than the last one applied of
  // its kind is dropped.
  struct fetchKind {
    bool running = false;
    uint64_t started = 0, applied = 0;
  };
  bool begin(const std::string& kind, uint64_t& seq);
  bool fresh(const std::string& kind, uint64_t seq);
  void sendPrefs();
  void done(const std::string& kind) { fetches_[kind].running = false; }
  void emitTree(std::vector<sideRow>& out, const tuiSession& s, const std::string& section, const std::string& prefix,
                bool last, int depth, std::map<std::string, std::vector<const tuiSession*>>& kids,
                std::map<std::string, bool>& listed);

  std::map<std::string, fetchKind> fetches_;
  std::multimap<clock::time_point, tuiAction> timers_;
  uint64_t prefsEdits_ = 0;  ///< local edits of the preferences so far
  bool saving_ = false, saveAgain_ = false;
  /// Made at the first background work: its watch of the context starts the process's signal
  /// thread, which the first frame does not wait for.
  base::TaskGroup& work() const {
    if (!work_) work_.emplace(ctx);
    return *work_;
  }
  mutable std::optional<base::TaskGroup> work_;
};

std::unique_ptr<tuiApp> newTUIApp(const base::Context& ctx, tuiBackend& b, int w, int h, colorMode mode);

/// `vxm tui`.
base::Error tuiCmd(client& c, const base::Context& ctx);

/// Fixed texts of the terminal.
inline constexpr std::string_view kTuiStart =
    "\x1b[22;0t\x1b[?1049h\x1b[?2004h\x1b[?25l\x1b]7710;?\x1b\\\x1b]11;?\x1b\\";
inline constexpr std::string_view kTuiEnd =
    "\x1b[?2026l\x1b[?2004l\x1b[?1006l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";

}  // namespace vxm
