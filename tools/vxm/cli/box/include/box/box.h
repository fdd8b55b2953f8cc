// What other folders may call of the box link, the chat and the console.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "core/commands.h"
#include "core/console.h"
#include "core/service.h"
#include "hosttools/hosttools.h"

namespace vxm {

struct client;
struct hostStat;
class netConn;
class bufReader;
struct hostTools;

// ---- The box stream ----

/// One upgraded connection to the box. Read by one task while others write; each `Write`
/// call's bytes go out whole; `Close` from any task releases a blocked `Read`.
struct stream {
  stream(std::unique_ptr<netConn> conn, std::unique_ptr<bufReader> br, std::string box);
  ~stream();
  /// Reads through the reader that parsed the 101 answer (it may hold the box's first bytes).
  base::Result<size_t> Read(std::span<char> buf);
  /// One write of all the bytes, with no buffering.
  base::Error Write(std::string_view data);
  /// Closes the connection; later reads and writes fail.
  base::Error Close();
  /// Reads and writes after `t` fail; none removes the deadline.
  void setDeadline(std::optional<base::Clock::time_point> t);
  /// From now on every read ends with `ctx`'s error once it has ended, also a read that a box
  /// keeps busy with a trickle of bytes; writes still go out (a cancel for the box). Every
  /// vxmd1 conversation (`helloDial`) binds its stream to its caller's context; a caller of
  /// `connect` whose context ends with the connecting (the console) binds nothing.
  void bind(const base::Context& ctx);

  std::unique_ptr<netConn> conn;
  std::unique_ptr<bufReader> br;
  std::string box;  ///< "Vxm-Box" of the answer; empty when absent
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> recv{0};
  std::shared_ptr<base::Context> readCtx;  ///< what the reads honour; set before the stream is shared
};
using streamPtr = std::shared_ptr<stream>;

/// The outcome of one upgrade attempt: exactly one of s, ae, err is set.
struct upgradeRes {
  streamPtr s;
  int status = 0;   ///< 101 with a stream; 0 when no answer was read
  base::Error ae;   ///< an apiError built from a non-101 answer
  base::Error err;  ///< a transport or local error
};

/// Opens a box stream for `proto` ("vxmd1", "pty1"): the token retry after a 401, the waits
/// while the service updates or cannot be reached, each wait's line on the client's stderr.
base::Result<streamPtr> connect(client& c, const base::Context& ctx, const std::string& proto);
/// One attempt while the service state is watched; stores the last non-"ok" state in `seen`.
upgradeRes upgradeWatched(client& c, const base::Context& ctx, const std::string& token, const std::string& proto,
                          std::optional<svcState>& seen);
/// One attempt, nothing else.
upgradeRes upgrade(client& c, const base::Context& ctx, const std::string& token, const std::string& proto);
/// How long the box may take to answer the upgrade, and then to answer the HELLO.
inline constexpr auto kAnswerWait = std::chrono::seconds(900);
/// How long `connect` keeps retrying transport trouble: VXM_UPDATE_WAIT_S, else 900 s.
base::Clock::duration updateWait();
/// Between d/2 and d, uniformly; d itself for 1 ns or less. Safe from any task.
base::Clock::duration jitter(base::Clock::duration d);

/// What the chat knows of the terminal it runs on, asked once when it starts: `consoleOf`
/// asks the real one, a caller that drives the chat otherwise fills its own.
struct chatConsole {
  bool inputTTY = false;   ///< the client's input is standard input, and that is a terminal
  bool outputTTY = false;  ///< the client's output is standard output, and that is a terminal
  bool errorTTY = false;   ///< the client's error stream is standard error, and that is a terminal
  bool cards = false;      ///< starter cards may be shown (the input is our own console)
  std::function<int()> cols = [] { return 80; };  ///< the error terminal's width now
};
/// The facts of the client's streams on this process's terminal.
chatConsole consoleOf(client& c);

// ---- vxmd1 frames ----

using frameKeys = std::map<std::string, std::string>;
/// The value of key `k`; empty when the frame has none.
std::string keyOr(const frameKeys& keys, const std::string& k);
/// One frame as read: verb, keys, payload.
struct frame {
  std::string verb;
  frameKeys keys;
  std::string payload;
};
/// One frame seen where the reader holds it, valid until the reader reads again: what a turn's
/// stream of small events is read as, so that no event costs a copy or an allocation.
struct frameView {
  std::string_view verb;
  /// The header's key=value words as they came, escapes and all.
  std::vector<std::pair<std::string_view, std::string_view>> words;
  std::string_view payload;
  /// The value of `k` as it came (the last one, as in a frame's keys); empty when none.
  std::string_view raw(std::string_view k) const;
  /// The frame readFrame gives for the same bytes.
  frame copy() const;

 private:
  friend base::Error readFrameView(bufReader& br, frameView& v, size_t maxPayload);
  std::string head_, owned_;  ///< a header or payload too large to be seen in place
};
/// Sees EVENT frames that arrive while a request waits for its answer.
using eventHandler = std::function<void(const std::string& verb, const frameKeys& keys, const std::string& payload)>;

/// Percent-escapes every byte outside 0-9 A-Z a-z and "._~/:,+@-".
std::string escapeValue(std::string_view v);
/// The bytes of one frame: header line, then the payload.
std::string encodeFrame(const std::string& verb, std::string_view payload, const std::vector<std::string>& kv);
/// Writes one frame (header and payload) in a single write; `kv` holds keys and values
/// alternately (a last key without a value is left out).
base::Error writeFrame(base::Writer& w, const std::string& verb, std::string_view payload,
                       const std::vector<std::string>& kv);
/// Header lines above 64 KiB and payloads above 64 MiB are "frame too long".
inline constexpr size_t kMaxFrameHeader = 64 << 10;
inline constexpr size_t kMaxFramePayload = 64 << 20;
/// Reads one frame; "empty frame header" for a line with no word, "frame too long" for a
/// payload above `maxPayload`.
base::Result<frame> readFrame(bufReader& br, size_t maxPayload = kMaxFramePayload);
/// As readFrame for a row of a list: a header line over kMaxFrameHeader is cut to that size
/// and its last value, the one cut, ends in "…", so one oversized row does not lose the list.
base::Result<frame> readRowFrame(bufReader& br, size_t maxPayload = kMaxFramePayload);
/// Reads one frame into `v` as readFrame reads it (the same frames, the same errors), seen in
/// place where the reader holds it.
base::Error readFrameView(bufReader& br, frameView& v, size_t maxPayload = kMaxFramePayload);
/// The error of a header line with no word.
extern const base::Error errEmptyHeader;
/// The reader refused the frame itself ("frame too long", "empty frame header"): the link is
/// out of step, and asking again over a new one meets the same box.
bool badFrame(const base::Error& err);
/// The decoded keys of a header's words after the verb, as readFrame reads them.
frameKeys headerKeys(const std::vector<std::string>& words);
/// The payload length a header announces; 0 or less means none.
long long payloadLen(const frameKeys& keys);

/// An ERR answer; the stream stays usable.
class vxmdErr : public base::ErrorNode {
 public:
  vxmdErr(std::string verb, std::string code, std::string msg)
      : verb(std::move(verb)), code(std::move(code)), msg(std::move(msg)) {}
  std::string text() const override { return verb + ": " + code + " " + msg; }
  std::string verb, code, msg;
};
/// The link broke while a request was under way; reads as its inner error.
class connError : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
};
/// The link could not be restored.
class lostError : public base::WrapNode {
 public:
  using base::WrapNode::WrapNode;
  std::string text() const override {
    return "the connection to your box dropped and could not be restored: " + inner().text() +
           " (run vxm again to resume)";
  }
};

/// A vxmd1 client on one stream: one request at a time.
class vxmd {
 public:
  explicit vxmd(streamPtr s, size_t bufSize = 64 << 10);
  ~vxmd();
  /// Sends a request and reads up to its OK or ERR (an ERR also gives a vxmdErr); EVENTs on
  /// the way go to `onEvent` when given, other frames are passed over.
  base::Result<frame> request(const std::string& verb, std::string_view payload, const eventHandler& onEvent,
                              const std::vector<std::string>& kv);
  /// The next frame on the stream (SESSION rows after LIST, the replay after ATTACH).
  base::Result<frame> next();
  /// The next frame as readFrame reads it, seen in place (and valid) until the next read.
  base::Result<const frameView*> nextView();
  /// The next row of a list (the SESSION rows after LIST), an oversized one cut.
  base::Result<frame> nextRow();
  /// Writes a bare frame (CANCEL) without reading anything.
  base::Error send(const std::string& verb, const std::vector<std::string>& kv);
  const streamPtr& s() const { return s_; }

 private:
  streamPtr s_;
  std::unique_ptr<bufReader> br_;
  frameView view_;
};

/// The "cap" and "cap_grace" keys of a TURN frame, or none when no cap is in force. All
/// turns of the process share one budget counted from the first capped turn.
std::vector<std::string> turnCapKV();
/// `s` without terminal escape sequences (CSI, OSC and two-byte escapes).
std::string stripTermEscapes(std::string_view s);
/// A short duration text: "4.2 s", "1m 01s", "1h 02m".
std::string elapsedText(std::chrono::duration<double> d);

/// An unknown chat ("nosession") as exit 9: "no such chat ID (vxm chat ls lists them)".
base::Error codedVxmd(const base::Error& err, const std::string& id);

/// connect, then HELLO with proto 1 and `clientName`: the vxmd client and the HELLO answer.
base::Result<std::pair<std::unique_ptr<vxmd>, frame>> helloDial(client& c, const base::Context& ctx,
                                                                const std::string& clientName);

/// The box offers no terminal console (compared by identity).
extern const base::Error errNoTermConsole;

// ---- the console layer ----

/// Resize notices with room for one (they coalesce); `bell`, when set, runs after each notice
/// so that a task waiting on several sources looks again.
struct resizeQueue {
  base::Chan<int> ch{1};
  std::function<void()> bell;
  void notify();
};
/// Registers `q` for resize notices: from the terminal program's escapes in pipe-TTY mode,
/// else from a task of `tasks` that looks at the size every 250 ms until the group stops.
void notifyResize(std::shared_ptr<resizeQueue> q, base::TaskGroup& tasks);
/// The reader of the person's keys (a base::CtxReader, so a Context can end a read). In
/// pipe-TTY mode it takes the terminal program's resize and dropped-file escapes out of
/// standard input and hands each dropped file's path to `attach` (when given); otherwise it
/// reads standard input as it is.
std::shared_ptr<base::Reader> termInput(std::function<void(std::string)> attach);
/// Adds a queue to the pipe-TTY notice list.
void pipeTTYNotify(std::shared_ptr<resizeQueue> q);

/// Whether an error of the box link is worth another try: a service answer of 500 or more,
/// or a broken or refused connection.
bool retryable(const base::Error& err);

// ---- the chat connection ----

/// One row of the box's answer to LIST (texts as the box sent them).
struct session {
  std::string id, state, last, name, title, turns, created;
};

/// One chat on the box as a command sees it. The chat command makes and owns it; `mu` is held
/// for a whole turn. Fields other than the connection's are the turn loop's.
struct chatConn : hostChat {
  chatConn(client& cl, base::Context cx) : hostChat(cl, std::move(cx)) {}
  ~chatConn() override;

  std::string cardHeld;
  bool printMode = false;
  std::mutex mu;
  std::atomic<std::shared_ptr<stream>> cur;
  streamPtr s;
  std::unique_ptr<vxmd> r;
  bool replay0 = false;
  bool steps = false;
  std::string id;
  bool broken = false;
  std::chrono::system_clock::time_point lastUse;
  bool exitNow = false;
  std::atomic<bool> leaving{false};
  bool waking = false;
  size_t turnMark = 0;
  std::string held;
  bool wantSteps = false;
  std::atomic<bool> inTurn{false};
  /// The terminal the chat runs on.
  chatConsole console;
  /// Where the live step and wait lines go: the error stream when it is a terminal, else none.
  base::Writer* stepLines() const;
  /// A new stream and HELLO; on success replaces s, r and cur. A refused HELLO leaves them.
  base::Error dial();
  /// LIST: the box's chats (a broken read is a connError).
  base::Result<std::vector<session>> listEvents(const eventHandler& h);
  /// ATTACH to `id` up to the replay's end; replayed EVENTs go to `h` when wanted.
  base::Error attach(bool replay, const eventHandler& h);
  /// Redials and re-attaches after a drop, with backoff; call with `mu` held.
  base::Error reconnectSeeing(const eventHandler& h);
  /// Leaves: DETACH when the lock comes free within 2 s, then closes the stream.
  void leave();
  /// Leaves at once: closes the stream and waits up to 2 s for the turn to report on `turnDone`.
  void abandon(base::Chan<int>& turnDone);
  /// Starts the task that sends CANCEL when the command's context ends; it is woken at once
  /// by that end or by the chat going away.
  void startCancelWatcher();
  /// Puts `data` at the box path (replacing a file there; the answer is empty) or gets the
  /// file's bytes; holds `mu` for the request and redials a link marked broken first.
  base::Result<std::string> worldFile(bool put, const std::string& path, std::string_view data) override;
  /// The state of one box path, under `mu`: a missing path is known and absent; a stale
  /// listing or a failed request is an error (the state is unknown).
  base::Result<hostStat> worldStat(const std::string& path) override;

 private:
  /// After the command's end: waits (at most 2 s) until the watcher's CANCEL is out.
  void waitForCancel();
  base::CancelFunc stopWatcher_;
  base::Chan<int> cancelOut_{1};  ///< closed once the watcher wrote its CANCEL (or had none to write)
  std::jthread watcher_;          ///< last, so it is joined before the fields it uses go
};

/// How long `reconnectSeeing` keeps trying before it gives up with a lostError.
inline constexpr auto kReconnectGiveUp = std::chrono::seconds(600);

// ---- pipe, relay, ready ----

/// Joins standard input and output to one box stream; ends 2 s after the input ended and the
/// box went quiet, at once when the box closes. A broken link is exit 8.
base::Error pipe(client& c, const base::Context& ctx, const std::string& proto);
/// Serves the box on a Unix-domain socket at `path` (0600): every connection gets its own stream.
base::Error relay(client& c, const base::Context& ctx, const std::string& path, const std::string& proto);
/// Waits until the box answers READY, printing what it still prepares; fails after `limit`.
/// The box's commands: ready, files, narration, pipe, and the chat's usage texts and topics.
commandSet boxCommands();

base::Error ready(client& c, const base::Context& ctx, base::Clock::duration limit);
/// One check: (progress text, ready, error).
std::tuple<std::string, bool, base::Error> readyOnce(client& c, const base::Context& ctx);

// ---- box files ----

/// `vxm files ls|get|put`.
base::Error filesCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// A local file name as the box gets it: letters, digits, ".", "_" and "-" kept, every other
/// character one "-", no dots at either end, "file" when nothing is left, the last 80 bytes.
std::string safeName(std::string_view name);

// ---- chat subcommands and folders ----

/// One chat in a listing.
struct chatRow {
  std::string ID, Name, Title, State;
  int64_t Turns = 0;
  double Created = 0, Last = 0;
  std::string LastISO;
};
/// One turn of a transcript.
struct chatTurn {
  int64_t Turn = 0;
  std::string User, Reply, Status;
};

/// `vxm chat move|projects|folders`: (handled, error).
std::pair<bool, base::Error> chatSubcommand(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// `vxm chat ls|list|show|export|rename|rm|delete`: (handled, error).
std::pair<bool, base::Error> chatSessionsCmd(client& c, const base::Context& ctx,
                                             const std::vector<std::string>& words);
/// A dialled chatConn in print mode; its user closes its stream.
base::Result<std::unique_ptr<chatConn>> chatConnOpen(client& c, const base::Context& ctx);
/// The box's chats, newest first (equal times keep the box's order).
base::Result<std::vector<chatRow>> chatList(client& c, const base::Context& ctx);
/// A chat's transcript from turn `since` (0 for all); an unknown chat is exit 9.
base::Result<std::vector<chatTurn>> chatTurns(client& c, const base::Context& ctx, const std::string& id,
                                              int64_t since);
/// The session preferences document, member by member (raw JSON values).
base::Result<std::map<std::string, nlohmann::json>> sessionPrefsRaw(client& c, const base::Context& ctx);
/// Puts the chat into the project `name` (empty: into none); gives the project's stored name.
base::Result<std::string> moveChatToFolder(client& c, const base::Context& ctx, const std::string& id,
                                           const std::string& name);
/// The folder list with the chat moved: every folder stays its own JSON object (only "ids"
/// changes), folders that are not well-formed are kept as they are and never match.
std::pair<std::vector<nlohmann::json>, std::string> moveInFolders(std::vector<nlohmann::json> folders,
                                                                  const std::string& id, const std::string& name,
                                                                  const std::string& suffix);

/// `vxm term` and the box console on a terminal: (exit code, error).
std::pair<int, base::Error> term(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// The chat line UI and headless `vxm -p`.
base::Error chat(client& c, const base::Context& ctx, const std::vector<std::string>& args);
/// `vxm narration [full|minimal|min|status] [--json]`, writing to `out`.
base::Error narrationCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out);

}  // namespace vxm
