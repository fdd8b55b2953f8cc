// The tabs that are not chats: direct messages, mail, the calendar and settings. Each lives on
// the loop's thread; what it asks of the service runs through `async` and comes back as actions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "base/context.h"
#include "tui/lineedit.h"
#include "tui/markdown.h"

namespace vxm {

/// Draws a scrolled list of lines, `scroll` lines up from the bottom; the scroll is clamped and
/// stored back.
void drawLines(tuiApp& a, const std::vector<sline>& lines, int x, int y, int w, int h, int& scroll);

/// "HH:MM" of a Unix second, local time.
std::string clockText(int64_t unix);

/// Lines kept for one width and palette until the data under them changes.
struct lineCache {
  std::vector<sline> lines;
  int w = -1;
  uint64_t version = 0;
  tuiPal pal{};
  /// Whether the lines must be built again for this width, palette and data version.
  bool stale(int width, const tuiPal& p, uint64_t v) const { return width != w || !(p == pal) || v != version; }
  void keep(int width, const tuiPal& p, uint64_t v) {
    w = width;
    pal = p;
    version = v;
  }
};

inline constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// English day and month names of a local time: "Tue, Mar 4, 2025 at 09:05" (`quote`) or
/// "Tue Mar 4 09:05"; "?" for a time the calendar cannot hold.
std::string mailWhen(int64_t unix, bool quote);

/// A reply to the last message of a thread: the one address, the subject and the text with the
/// answered message quoted. Empty `to` when the thread has nothing to answer.
struct mailReply {
  std::string to, subject, text, replyTo;
};
mailReply buildReply(const tuiMailFull& t, const std::string& typed);

struct mailView : tuiView, std::enable_shared_from_this<mailView> {
  explicit mailView(tuiApp& app) : a(app) {}
  tuiApp& a;
  int box = 0;
  std::vector<tuiMailThread> threads;
  /// -1 is the row of boxes.
  int64_t sel = 0;
  std::vector<std::string> ticked;
  std::optional<tuiMailFull> thread;
  int tscroll = 0;
  std::optional<lineEdit> reply;
  std::string err;
  bool loading = false;

  void load();
  void openThread(const std::string& id);
  void act(const std::string& op);
  void sendReply(const std::string& text);
  const std::vector<sline>& threadLines(int w);
  bool key(const tKey& k) override;
  void draw(int x, int y, int w, int h, bool focused) override;
  void drawThread(int x, int y, int w, int h, bool focused);
  std::string hint() const override;

 private:
  void shown(tuiMailFull t);
  uint64_t loads_ = 0;
  uint64_t version_ = 1;
  int paneH_ = 0;
  lineCache cache_;
};

/// The agenda of events: a header per local day in date order, one line per event.
std::vector<sline> agendaLines(const tuiPal& p, const std::vector<tuiCalEvent>& events, int64_t today);

struct calView : tuiView, std::enable_shared_from_this<calView> {
  explicit calView(tuiApp& app) : a(app) {}
  tuiApp& a;
  /// The shown month: its year and its month, 0 to 11.
  int64_t year = 1970;
  int mon = 0;
  std::vector<tuiCalEvent> events;
  int scroll = 0;
  std::string err;

  void load();
  /// Applies the answer of the shown month's load.
  void loaded(base::Result<std::vector<tuiCalEvent>> r);
  /// Moves by `step` months and loads them.
  void page(int step);
  std::string title() const;
  const std::vector<sline>& lines();
  bool key(const tKey& k) override;
  void draw(int x, int y, int w, int h, bool focused) override;
  std::string hint() const override;

 private:
  uint64_t loads_ = 0;
  uint64_t version_ = 1;
  int64_t today_ = 0;
  lineCache cache_;
};

struct dmView : tuiView, std::enable_shared_from_this<dmView> {
  dmView(tuiApp& app, std::string with) : a(app), with(std::move(with)) {}
  tuiApp& a;
  std::string with, person, chat;
  std::vector<tuiMsg> msgs;
  int64_t after = 0;
  lineEdit input;
  int scroll = 0;
  std::string err;

  /// Starts opening the conversation with the person; returns at once.
  void open(const std::string& personID);
  /// Starts one fetch of newer messages.
  void poll(bool wait);
  /// Adds what is newer than `after`, in id order; whether anything was added.
  bool merge(std::vector<tuiMsg> got);
  void send();
  const std::vector<sline>& lines(int w);
  bool key(const tKey& k) override;
  void draw(int x, int y, int w, int h, bool focused) override;
  std::string hint() const override;
  void close() override;
  bool closed() const { return ctx_.done(); }

 private:
  void opened(base::Result<std::string> r);
  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel_;
  uint64_t version_ = 1;
  lineCache cache_;
};

struct settingRow {
  std::string label;
  /// "theme" or "scheme" for one choice among several; empty for a switch.
  std::string group;
  std::function<bool()> on;
  std::function<void()> toggle;
  bool heading = false;
};

struct settingsView : tuiView {
  explicit settingsView(tuiApp& app) : a(app) {}
  tuiApp& a;
  /// 0 until placed: row 0 is a heading.
  int64_t sel = 0;

  /// Built afresh each time, so every row shows the application as it is now.
  std::vector<settingRow> rows() const;
  bool key(const tKey& k) override;
  void draw(int x, int y, int w, int h, bool focused) override;
  std::string hint() const override;

 private:
  void place(const std::vector<settingRow>& list);
  tScreen& scr() { return a.scr; }
};

}  // namespace vxm
