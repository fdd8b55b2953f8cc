// The agent record: one per agent program this system runs, the single place the rest of the
// program learns what a session is doing. It holds the launch settings, the state its hooks
// and output report, the prompt it shows, and the cursor of its transcript reader.
//
// Every rule that depends on time takes the time as an argument, so the state machine is a
// function of (record, input, clock) and the tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/wsl.h"
#include "core/procs.h"
#include "base/context.h"
#include "base/error.h"
#include "plat/fd.h"

namespace vxm {

using xdClock = std::chrono::system_clock;
using xdTime = xdClock::time_point;

// ---- the xd folder, its switch, settings and sockets

/// VEXMOOR_XD_DIR when set and not empty, else .config/vexmoor/xd in the home folder.
std::string xdDir();
/// VEXMOOR_XD decides when set and not empty (on only for "1"); else the "on" file does.
bool xdEnabled();
/// Makes the folder and writes "on" unless the person switched the service "off". Quiet.
void xdDefaultOn();
/// The path of the local socket `name`: in the xd folder, or in a short folder of the
/// temporary folder when that path would not fit a socket address.
std::string xdSockPath(const std::string& name);
/// A listening socket and its path; "%s is in use" when a server already answers there.
struct xdListener {
  plat::Fd fd;
  std::string path;
};
base::Result<xdListener> xdListen(const std::string& name);
/// `xdListen`, tried again (at most every 2 s) until it takes the path or `ctx` ends: a host
/// that starts while the one before still ends gets the path once that one lets go.
base::Result<xdListener> xdListenWhenFree(const std::string& name, const base::Context& ctx);

struct xdConfig {
  std::string ClaudeConfigDir;
  std::string CodexHome;
  std::vector<std::string> Checkouts;
};
/// The settings of "config.json"; empty ones when missing or unreadable, and a key of the
/// wrong type is left empty while the others are read.
xdConfig xdLoadConfig();
base::Error xdSaveConfig(const xdConfig& cfg);
/// The folder a provider keeps its state in (the Claude config folder, the Codex home, else home).
std::string xdProviderRoot(const std::string& provider, const std::string& folder);

// ---- launch helpers

/// A Windows drive path as seen from WSL ("/mnt/c/..."), or empty.
std::string wslWinPath(const std::string& path);
/// A WSLENV value with the names added (flags after "/" kept, names not repeated).
std::string wslEnvAdd(const std::string& current, const std::vector<std::string>& names);
/// The Claude Code settings that install this program (at `exe`) as hook and status command.
std::string xdHooksJSON(const std::string& exe);
/// Makes sure "claude-hooks.json" in the xd folder holds the current settings; its path.
/// The path comes back even when writing failed (with the error).
std::pair<std::string, base::Error> xdHooksFile();
/// The settings file inside a WSL distribution (its Linux path), or empty.
std::string wslHooksFile(const wslHome& home, const std::string& hooks);
/// The sign-in arguments of a provider; an error for a provider without a sign-in here.
base::Result<std::vector<std::string>> xdLoginArgs(const std::string& provider);

// ---- what the record shows

/// An open prompt. Replaced whole, never changed in place, so a reader may keep its copy.
struct xdQOption {
  std::string Label, Description;
};
struct xdQuestion {
  std::string Header, Question;
  bool Multi = false;
  std::vector<xdQOption> Options;
};
struct xdAnswer {
  std::vector<int> Pick;
  std::string Other;
};
struct xdAsk {
  int64_t ID = 0;
  std::string Tool, Text;
  bool SessionOK = false;
  std::vector<xdQuestion> Questions;
};
nlohmann::ordered_json xdAskJSON(const xdAsk& a);
nlohmann::ordered_json xdQuestionJSON(const xdQuestion& q);

/// One event of a session's transcript (or a state change, or where older events are).
struct xdEvent {
  int64_t Seq = 0;
  std::string T, Text, Name, ToolID;
  bool Error = false, Cut = false;
  std::string State;
  std::optional<xdAsk> Ask;
  std::string Source;
  int64_t Tokens = 0;
  double CostUSD = 0;
  int64_t Ms = 0;
  int64_t Before = 0;
};
nlohmann::ordered_json xdEventJSON(const xdEvent& e);

/// The agent part of a session row.
struct xdAgentInfo {
  std::string State;
  std::optional<xdAsk> Ask;
  std::string To;
  int64_t Seq = 0;
  bool Events = false, Move = false;
  std::string StatusLine;
  double CostUSD = 0;
  std::string Model;
  int64_t Tokens = 0;
  int64_t Ms = 0;
  bool Send = false, Stop = false;
};
nlohmann::ordered_json xdAgentInfoJSON(const xdAgentInfo& i);
/// A real number as our peers write it: a whole value without a fraction ("0", not "0.0").
nlohmann::json xdNumber(double v);

/// A wait signal: closed once, never reopened. A waiter takes the record's current one, reads,
/// then waits for it to close; every change closes it and puts a fresh one in place.
class xdSignal {
 public:
  void close();
  bool closed() const;
  /// True when it closed within the time.
  bool waitFor(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};
using xdWait = std::shared_ptr<xdSignal>;

/// Screen lines of a terminal: one text per row (lower-cased, single spaces) and the cursor row.
using xdLines = std::pair<std::vector<std::string>, int>;

/// The agent record. The launch fields and the owner's wiring are set before the program
/// starts and read without the lock afterwards; everything else is behind `mu_`. The screen
/// and live-lines readers are always called with `mu_` released (they take the owner's locks).
class xdAgent {
 public:
  xdAgent(std::string provider, std::string sid, std::string cwd, std::string cfg, xdTime now);

  std::string Provider;
  std::string Sid;  ///< filled by argv for a new Claude session, or by the first hook naming one
  std::string Cwd, Cfg, Model, Mode;
  std::string Key;  ///< 24 hex digits; hook reports must carry it. Never serialised.
  std::string WSL;
  std::string Place;  ///< "" automatic, "here", or a WSL distribution. Never serialised.

  /// The latest output bytes of the program's terminal.
  std::function<std::string()> screen;
  /// The lines of the terminal's current screen and its cursor row.
  std::function<xdLines()> live;
  /// Receives "turn", "ask" and "answer" notices, after the record's lock is released.
  std::function<void(const std::string& kind, const std::string& text)> onNotify;

  xdWait wait() const;

  /// The program's command line; may set Sid (new Claude session) and WSL.
  base::Result<std::vector<std::string>> argv(bool resume, const std::string& hooks);
  /// NAME=VALUE entries to add to the program's environment.
  std::vector<std::string> env(const std::string& hookSocket) const;

  // Hook events and states.
  void hook(const nlohmann::json& event, xdTime now);
  void status(const std::string& model, const std::string& line, double cost);
  void output(xdTime now);
  /// When the program's terminal last gave output (zero: never).
  xdTime lastOutput() const;
  void setState(const std::string& s);
  void setMoved(const std::string& to);
  int64_t submits() const;
  void signSay(const std::string& line);
  std::pair<std::string, std::optional<xdAsk>> hookState(xdTime now) const;
  bool askGone(xdTime now) const;
  std::pair<std::string, std::optional<xdAsk>> State(xdTime now);
  bool sessionOK() const;
  xdAgentInfo Info(xdTime now);
  /// The stored state, without anything derived.
  std::string storedState() const;

  // Setup screens.
  std::pair<std::string, std::string> setupScreen() const;
  bool readyScreen() const;
  base::Result<std::string> setupKeys(const std::string& kind, bool allow) const;

  // Transcripts.
  std::string transcriptPath() const;
  void refresh(xdTime now);
  std::vector<xdEvent> eventsAfter(int64_t since, int limit, xdTime now);
  int64_t lastActive(xdTime now);
  /// Sets the transcript to read before the record is shared (adopted sessions).
  void setTranscript(const std::string& path, bool side);
  /// The reader's numbers: the last event number, the history offset, tokens of this turn.
  struct readerFacts {
    int64_t seq = 0, hist = 0, off = 0, tokens = 0;
    std::string path;
  };
  readerFacts reader() const;

  // History paging: the end of a transcript first, older events page by page.
  /// Fills a record that read nothing yet with the events of its transcript's end: the
  /// smallest window holding `want` events (50 when below 1), or the largest one read.
  void primeTail(int want);
  /// At most `want` (50 when below 1) of the events numbered below `before`, the newest of
  /// them, in rising order; read from the file before the history bound when too few are kept.
  std::vector<xdEvent> eventsBefore(int64_t before, int want);
  /// `before` when an event older than it exists (kept or unread), else 0.
  int64_t olderCursor(int64_t before) const;
  /// The "hist" event telling where older events begin (no cursor: there are none).
  xdEvent histEvent(int64_t before) const;

 private:
  void bump();  // closes the wait signal and puts a fresh one in place; mu_ held
  std::string transcriptFor(const std::string& sid) const;

  mutable std::mutex mu_;
  std::string state_ = "starting";
  std::optional<xdAsk> ask_, pending_;
  xdTime hooked_{}, lastOut_{}, started_{}, askAt_{}, turnStart_{};
  std::string to_;
  xdWait notified_;
  int64_t askSeq_ = 0, turnMs_ = 0, turnTokens_ = 0, nSubmit_ = 0;
  double cost_ = 0;
  std::string statusLine_, signLine_, modelName_, lastSay_;
  bool prompted_ = false, byPerson_ = false, side_ = false;

  std::string evPath_;
  xdTime evLook_{}, evCheck_{};
  int64_t evOff_ = 0, evHist_ = 0, evSeq_ = 0;
  std::vector<xdEvent> evs_;
  std::string evCarry_;
  bool evSkip_ = false, evAuto_ = false;
  std::string evLastTS_, evAfter_;
  std::string actPath_;
  xdTime actCheck_{};
};

/// A new record: a fresh key, state "starting", started now.
std::shared_ptr<xdAgent> newXDAgent(const std::string& provider, const std::string& sid, const std::string& cwd,
                                    const std::string& cfg, xdTime now = xdClock::now());

/// The question text of a question tool call ("ExitPlanMode", "AskUserQuestion"); empty otherwise.
std::string xdQuestionText(const std::string& tool, const nlohmann::json& input);
/// The screen as one line of lower-cased words: the last `n` bytes, escapes as spaces.
std::string xdNormScreen(std::string_view bytes, size_t n);
/// Whether an open Claude prompt has left these screen bytes.
bool xdAskGoneOn(std::string_view screen);
/// Text cut to its first `n` code points (invalid bytes count as one and become U+FFFD when cut).
std::string xdCut(std::string_view s, size_t n, bool* cut = nullptr);

}  // namespace vxm
