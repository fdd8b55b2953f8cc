// The chat's own pieces: its options, the headless writer of `vxm -p`, the display helpers of a
// running turn, the narration setting and the starter cards. Private to this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "box/box.h"

namespace vxm {

struct client;
struct chatConn;
struct chatConsole;
struct stream;

// ---- Options ----

/// The options of the line UI and of `vxm -p`, as one run gave them.
struct chatArgs {
  bool newChat = false;
  bool cont = false;
  bool host = false;
  bool hostYes = false;
  bool devicesYes = false;
  std::string carry;
  std::string project;
  bool print = false;
  bool havePrompt = false;
  bool help = false;
  std::string prompt;
  std::string outputFormat;  ///< "", "text", "json", "stream-json"
  std::string inputFormat;   ///< "", "text", "stream-json"
  std::string resume;
  std::string sessionID;
  double timeout = 0;  ///< seconds; 0 when not given
  int maxTurns = 0;    ///< 0 is no limit
  bool quiet = false;
  bool verbose = false;
  bool partial = false;
  std::string cwd;
  std::string policy;
  std::string onAsk;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::vector<std::string> attach;
};

/// Reads and checks the words after the command word. Every error is a usage error (exit 2).
base::Result<chatArgs> parseChatArgs(const std::vector<std::string>& args);
/// The first word naming an option only `vxm -p` takes; "that option" when none does.
std::string firstHeadlessFlag(const std::vector<std::string>& args);

// ---- Headless output ----

/// The writer of the "vxm-headless/1" events and the result object of one `vxm -p` run.
/// `emit` may be called from several tasks; the counters belong to the task running turns.
class headless {
 public:
  /// `w` is stdout for the JSON forms, none for text output (events are then counted only).
  headless(std::shared_ptr<base::Writer> w, bool stream, bool partial, int maxTurns);

  /// Writes one event (when streaming, or always for "result"); "seq" counts every event.
  void emit(const std::string& kind, const std::string& subtype, const nlohmann::json& fields);
  /// The same, with the event's own fields set by `fill`, which runs only when the event is
  /// written.
  void emitWith(const std::string& kind, const std::string& subtype, const std::function<void(nlohmann::json&)>& fill);
  /// Whether an event of `kind` is written anywhere.
  bool writesEvent(const std::string& kind) const;
  /// One "step" event's payload; true when the turn must be cancelled (over --max-turns).
  bool step(std::string_view payload);
  /// The end of a turn: its "turn-end" keys and the reply text it produced.
  void turnEnd(const std::map<std::string, std::string>& keys, const std::string& reply);
  /// Writes the result object for the run's error (none on success) and gives the exit code.
  int result(const base::Error& err);

  void setSession(std::string sid);
  void setTurn(int turn);
  int turn() const { return turn_; }
  /// Names of files attached to the next turn, shown in its "user" event.
  void setAttached(std::vector<std::string> names);
  /// The "user" event of a turn being sent; forgets the attached names.
  void userEvent(const std::string& text);
  bool writes() const { return w_ != nullptr; }
  bool done() const { return done_; }
  bool over() const { return over_; }
  bool capped() const { return capped_; }

 private:
  std::mutex mu_;
  std::shared_ptr<base::Writer> w_;
  bool stream_;
  int64_t seq_ = 0;
  base::Clock::time_point t0_;
  std::string sid_;
  bool partial_;
  int turn_ = 0;
  bool sawAssist_ = false;
  int toolCalls_ = 0;
  int turnTools_ = 0;
  int numTurns_ = 0;
  int maxTurns_;
  bool over_ = false;
  bool capped_ = false;
  int64_t usageIn_ = 0, usageOut_ = 0, usageCacheRead_ = 0, usagePrefill_ = 0;
  double modelMs_ = 0;
  std::string lastText_;
  bool done_ = false;
  std::vector<std::string> attached_;
};

/// Reads lines of any length up to a bound: each without its "\n" (and a "\r" before it);
/// none at the end of input; a last line without "\n" still counts.
class lineScanner {
 public:
  lineScanner(base::Reader& in, size_t max) : in_(in), max_(max) {}
  base::Result<std::optional<std::string>> next();

 private:
  base::Reader& in_;
  size_t max_;
  size_t chunk_ = 64 << 10;
  size_t scanned_ = 0;
  bool eof_ = false;
  std::string buf_;
};
/// A line longer than a scanner's bound.
extern const base::Error errLineTooLong;

/// "--input-format stream-json": one {"type":"user","text":...} per line of `in`, each handed
/// to `runTurn` after the one before has ended. The end of input is success.
base::Error stdinTurns(base::Reader& in, const std::function<base::Error(const std::string&)>& runTurn);

// ---- Display of a running turn ----

/// The turn cap that "--timeout" gives the run (seconds; 0 is none).
void setTurnCap(double seconds);
/// The same with an explicit clock reading (the budget's start is kept on first use).
std::vector<std::string> turnCapKVAt(base::Clock::time_point now);

/// One live line on the console: the wait line or a tool's step line.
class stepTimer {
 public:
  ~stepTimer();
  /// Adds tool output (control characters and escapes removed; the newest 16384 bytes kept).
  void progress(std::string_view text);
  /// Ends the line and erases it; nothing of it is drawn afterwards. Safe to call twice.
  void stop();
  /// The kept output (tests).
  std::string out();

  struct impl;
  std::shared_ptr<impl> p;
};
using clockFn = std::function<std::chrono::system_clock::time_point()>;
/// "  thinking · N s", redrawn every 250 ms on `w`.
std::unique_ptr<stepTimer> startWaitLine(base::Writer& w, clockFn now);
/// "  NAME: COMMAND · running 1.2 s" with the last output rows beneath, redrawn every 100 ms.
std::unique_ptr<stepTimer> startStepTimer(base::Writer& w, const std::string& name, const std::string& input,
                                          clockFn now, std::function<int()> cols);
/// The rows to show of `text` (at most `rows`, each fitted to `width`) and how many lines
/// were left out above them.
std::pair<std::vector<std::string>, int> liveRows(std::string_view text, int rows, int width);
/// The command text a step line shows: one line, at most 96 characters.
std::string stepCommand(std::string_view input);
/// One step line without its output rows, fitted to `cols` columns.
std::string stepLine(const std::string& name, const std::string& command, std::chrono::duration<double> running,
                     int cols);
/// The hint to carry a chat into a new one when `msg` says it starts with a summary; else empty.
std::string carryHint(const std::string& id, const std::string& msg);
/// Appends one line to the file VXM_STEPS_LOG names; every failure is ignored.
void stepsLog(const std::string& type, const std::string& name, const std::string& input, const std::string& text);
/// The stderr line of one box "status" event (with its line end), or empty for none.
std::string statusLine(const std::map<std::string, std::string>& keys);

// ---- One chat run ----

/// One starter card as the service sends it.
struct starterCard {
  std::string ID;
  std::string Short;
  std::string Prompt;
  bool Attach = false;
  std::string Note;
};

/// What one `chat` command keeps beside its connection: the headless writer, the live line
/// and the shown cards. Touched by the task running turns and, between turns, the line loop.
struct chatRun {
  explicit chatRun(chatConn& cc) : cc(cc) {}
  chatConn& cc;
  headless* hl = nullptr;
  std::unique_ptr<stepTimer> timer;
  std::vector<starterCard> cards;
  /// Ends the running wait or step line (its last drawing and erasing are complete).
  void stopTimer();
};

using statsFn = std::function<void(int64_t sent, int64_t received, base::Clock::duration took)>;
/// Sends one message as a TURN and follows the box's events to the turn's end, riding out
/// broken links (no reply byte written twice) and service updates.
base::Error turn(chatRun& r, const std::string& message, const statsFn& stats);
/// The refusal says the service is updating.
bool upgradingErr(const std::map<std::string, std::string>& keys);
/// How long a paused turn is waited for after a reconnect (VXM_RESUME_WAIT_S, else 60 s).
base::Clock::duration resumeWait();
/// One box "step" event: the steps log, and the step line on the console.
void stepEvent(chatRun& r, const std::string& payload);
/// One box "status" event.
void statusEvent(chatRun& r, const std::map<std::string, std::string>& keys);
/// One box event as the reply shows it ("text"), as a status line, or replayed ("turn-begin").
void showEvent(client& c, const std::map<std::string, std::string>& keys, const std::string& payload, bool replay);
/// Every half interval, when the chat is idle and unused for `interval`, asks the box for its
/// chat list so a dead link is found before the next turn; ends when `stop` closes.
void keepalive(chatRun& r, base::Chan<int>& stop, base::Clock::duration interval);

/// The line UI and headless runs, after the chat subcommands had their look at `args`.
base::Error chatLine(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The same on the terminal `console` describes.
base::Error chatLine(client& c, const base::Context& ctx, const std::vector<std::string>& args, chatConsole console);

// ---- Narration ----

/// GET (empty `value`) or PUT "/api/settings": the setting in force, "full" or "minimal".
base::Result<std::string> narrationCall(client& c, const base::Context& ctx, const std::string& value);
/// "Narration: Full (...)".
std::string narrationLine(const std::string& value);
/// `vxm narration [full|minimal|min|status] [--json]`, writing to `out`.
base::Error narrationCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out);
/// The words after "/narration" when the line's first word is exactly "/narration".
std::pair<std::vector<std::string>, bool> isNarrationLine(std::string_view line);

// ---- Starter cards ----

/// The service's cards, at most 8.
base::Result<std::vector<starterCard>> starterCards(client& c, const base::Context& ctx);
/// GET (no body) or PUT "/api/starter-cards/settings": whether personal cards are on.
base::Result<bool> personalCardsCall(client& c, const base::Context& ctx, const std::string& method,
                                     const nlohmann::json* body);
/// The card list, with the greeting when `header`.
void printCards(base::Writer& w, const std::vector<starterCard>& cards, bool header);
/// The line's words, and whether its first word is "/card" or "/cards".
std::pair<std::vector<std::string>, bool> isCardLine(std::string_view line);
/// Runs one card line against the shown `cards`; gives the prompt to hold for the next line.
std::string cardCmd(client& c, const base::Context& ctx, std::vector<starterCard>& cards,
                    const std::vector<std::string>& words, base::Writer& w);

}  // namespace vxm
