// The desk host's own record and its tabs: for the desk host and the features that stand on it
// (hx, xd), which work on its tabs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/live.h"
#include "agents/providers.h"
#include "agents/input.h"
#include "agents/record.h"
#include "base/chan.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/tasks.h"
#include "core/kids.h"
#include "deskhost/links.h"
#include "deskhost/resume.h"
#include "screen/termgrid.h"

namespace vxm {

struct openOrigin;
class xdLink;

struct client;
struct acctSlot;
struct claudeAcct;
using ojson = nlohmann::ordered_json;
struct noAskState;
struct hxState;
struct xdPageState;

// ---- the pseudo-terminal process

/// A tab's running program on a pseudo terminal of its own.
class ptyProc {
 public:
  virtual ~ptyProc() = default;
  /// Ends the program, every process it left in its session and its descendants. Never fails.
  virtual base::Error Close() = 0;
  /// Gets the exit code once (128+N for a signal N), then is closed.
  virtual base::Chan<int>& Done() = 0;
  virtual int Pid() const = 0;
  /// Screen output; an error (errEOF) once the output has ended.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  /// Waits up to `ms` (-1: no limit) for output or the program's end; whether either came.
  virtual bool WaitOutput(int ms) = 0;
  /// The output already here, waiting for none: 0 when there is none. Once the program has
  /// ended it gives what the program left, as Read does, then the error.
  virtual base::Result<size_t> ReadReady(std::span<char> buf) = 0;
  /// Sets the terminal's size; nothing once the program has ended.
  virtual base::Error Resize(int rows, int cols) = 0;
  /// Writes keys, waiting while the terminal takes none; fails once the process is closed.
  virtual base::Result<size_t> Write(std::string_view b) = 0;
  /// Writes what the terminal takes now, waiting for nothing; how much that was.
  virtual base::Result<size_t> WriteReady(std::string_view b) = 0;
};

/// When keys last reached a terminal, for the pumps of its viewers: output that follows a key
/// within `kFollow` is the key's answer, and goes out at once.
struct xdKeyMark {
  static constexpr auto kFollow = std::chrono::milliseconds(10);
  std::atomic<int64_t> at{0};  ///< steady clock, ns; 0 before the first key
  void mark() { at.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
  bool recent(std::chrono::steady_clock::time_point now) const {
    int64_t k = at.load();
    return k != 0 && now.time_since_epoch().count() - k < std::chrono::nanoseconds(kFollow).count();
  }
};
/// The processes that belong to a tab's program.
class jobPty {
 public:
  virtual ~jobPty() = default;
  /// The program's session and its descendants (at most 1024); empty once ended.
  virtual std::vector<int> JobPids() = 0;
};

/// Starts argv[0] (as given: a path, or a name on PATH) with the arguments after it on a new
/// pseudo terminal of rows×cols, leading its own session, in `dir` (empty: ours) with exactly
/// `env`. Fails with "start %s: %w".
base::Result<std::shared_ptr<ptyProc>> ptyStart(const std::vector<std::string>& argv, const std::string& dir,
                                                const std::vector<std::string>& env, int rows, int cols);
/// Readies this process to hold tabs (once; later calls give the same text): it becomes a
/// subreaper, makes its cgroup folder where it may, and ends what dead desk hosts' tabs left
/// running. Says how tabs are held, for the keeper's log.
std::string ptyHostStart();
/// Removes this process's cgroup folder once its tabs are gone.
void ptyHostEnd();
/// Records the orphans this process inherited from its tabs and reaps the ended ones.
void ptyOrphanSweep();

// ---- terminal modes and the replay ring

/// The private modes in force at the start of a replay ring.
struct termModes {
  std::map<int, bool> on;
  std::string carry;

  /// Records the private-mode changes in `data` (sequences split across calls included).
  void scan(std::string_view data);
  /// ESC [?N h / l for every recorded mode that differs from its default, by number.
  std::string preamble() const;
};

/// The last bytes of a tab's output: the kept bytes are `buf` from `start` on, so a trim
/// moves `start` and the storage is compacted only when the dropped part outgrows the kept one.
struct replayRing {
  std::string buf;
  size_t start = 0;

  std::string_view view() const { return std::string_view(buf).substr(start); }
  size_t size() const { return buf.size() - start; }
  void append(std::string_view b) { buf.append(b); }
};

/// Trims the ring to at most `max` bytes (starting after a line feed found within 4096 bytes
/// of the cut), scanning the dropped bytes into `modes`.
void ringTrim(replayRing& ring, size_t max, termModes& modes);

// ---- keys for a tab

/// The keys waiting for a tab's program, written by the tab's own writer so the reader of the
/// app's lines never waits on a tab. Holds at most `limit` bytes.
class keyQueue {
 public:
  explicit keyQueue(size_t limit) : limit_(limit) {}
  /// Queues the bytes; false when they do not fit (they are dropped). `firstDrop` is set for
  /// the first refusal since the queue last took keys.
  bool push(std::string b, bool& firstDrop);
  /// Waits for keys; none once closed.
  std::optional<std::string> pop();
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t bytes_ = 0, limit_;
  bool closed_ = false, dropping_ = false;
};

// ---- tabs

/// One item from a tab's output reader to its sender.
struct deskOut {
  std::string b;
  int cols = 0, rows = 0;
  bool resize = false;
  bool eof = false;
  bool replay = false;  ///< `b` is a replay for the app (`snap`: of the screen, else of the ring)
  bool snap = false;
};

/// One viewer of a tab's terminal on the agent-session socket. `rows`, `cols` and the
/// membership of a tab's viewer set are guarded by the tab's `mu`.
struct xdViewer {
  base::Chan<std::string> ch{512};  ///< raw output; closed when dropped or the program ends
  int rows = 0, cols = 0;
  bool frames = false;
  std::function<void()> drop;  ///< ends the viewer's connection (the output reader calls it)
};

struct paneLayout {
  bool open = false;
  double frac = 0;
  int64_t ctab = 0;
};

/// A tab's typing state and the system's messages held while the person types. Every field
/// is guarded by `mu`, the tab's typing lock, which comes before the tab's own locks.
struct deskDraft {
  std::mutex mu;
  std::chrono::system_clock::time_point keyAt{};
  int n = 0;
  bool ended = false;
  int esc = 0;
  bool paste = false;
  std::string pseq;
  std::deque<std::string> q;
  bool busy = false;
  int told = 0;
  std::string stuck;
  std::chrono::system_clock::time_point stuckAt{};
  bool sent = false;

  using reader = std::function<std::pair<std::string, bool>()>;
  /// Counts the person's keys.
  void keys(std::string_view b, std::chrono::system_clock::time_point now);
  /// Whether the person is typing now.
  bool drafting(std::chrono::system_clock::time_point now, const reader& box);
  /// Whether an earlier system message still sits unsubmitted in the input box.
  bool isStuck(const reader& box);
};

/// The text of the agent program's input box on the screen (between two rules, after a
/// prompt character, placeholder text read as blank) and whether a box was found.
std::pair<std::string, bool> inputBox(const termGrid* grid);

/// The refusals of a system message into a tab, compared by identity.
extern const base::Error errQueued;
extern const base::Error errNotSent;

/// One tab. The exported fields (capitalised) and the replay state are guarded by `mu`; rows
/// are snapshots taken under it.
struct deskTab {
  std::mutex mu;

  int ID = 0;
  std::string Kind, Provider, Title, Sid, Cwd, State;
  int64_t Last = 0, Started = 0;
  std::optional<int> Exit;
  bool Live = false;
  int64_t Ms = 0;
  std::optional<paneLayout> Pane;
  std::string Parent;
  bool Strip = false, ReadOnly = false;
  std::string Where;
  bool Mirror = false;
  std::string Why, Need, Model, Mode;
  bool NoAsk = false, Remote = false, byPerson = false, ModeTab = false;
  int64_t Allowed = 0;
  std::string Cfg, Account, AcctNote, AcctOut;
  bool SignIn = false, AcctMoved = false, acctFixed = false;
  std::string Place, Want, Was;
  bool fresh = false, sidUsed = false;

  std::atomic<int64_t> lastIn{0}, lastOut{0}, mirrorGen{0};
  std::atomic<bool> reopening{false};
  /// Keys typed through the agent-session socket's viewers, for their pumps.
  xdKeyMark keyMark;

  std::shared_ptr<ptyProc> p;
  replayRing ring;
  termModes modes;
  /// Guards `grid` and comes before `mu`: a resize of a big screen holds it for long, and the
  /// reader of the app's messages never takes it.
  std::mutex gridMu;
  std::unique_ptr<termGrid> grid;
  /// Output already in the ring (and so sent on) that `grid` has yet to take, oldest first,
  /// and its size; under `mu`. While no one looks at the screen as it changes, the screen
  /// task of the tab's pump leaves the model's pass to a task of its own, so the program's
  /// output reaches the app at the pace of the reads and not of the model.
  std::deque<std::string> behind;
  size_t behindBytes = 0;
  /// Brings `grid` up to every byte in the ring: whoever reads the screen calls it first. The
  /// caller holds `gridMu`, and `mu` as well when `muHeld`.
  void screenUp(bool muHeld);
  /// Writes about `max` bytes of what is behind into `grid`, taking both locks itself; false
  /// once nothing is behind.
  bool screenStep(size_t max);
  int rows = 30, cols = 100;
  std::optional<std::pair<int, int>> sizeWanted;  ///< the newest size (rows, cols) not yet applied
  bool sizing = false;                            ///< a task applies sizes now
  std::shared_ptr<base::Chan<int>> done;
  std::shared_ptr<base::Chan<deskOut>> outq;
  /// The screen task's reads; an empty one only wakes it to look at `replayWanted`.
  std::shared_ptr<base::Chan<std::string>> screenq;
  /// Replays the app asked for that the screen task has yet to queue behind the output.
  std::atomic<int> replayWanted{0};
  bool screenDone = true;  ///< no screen task takes replays (none ran, or it ended); under `mu`
  std::shared_ptr<keyQueue> keys;
  /// The agent record of the running (or last) program of an agent tab; set before the
  /// program starts, replaced whole by the next start.
  std::shared_ptr<xdAgent> ag;
  deskDraft draft;
  /// The tab's sign-in box ("sign" of its row), replaced whole; none: null.
  std::atomic<std::shared_ptr<const ojson>> Sign;

  /// The input box on the tab's screen, read under the screen's lock.
  std::pair<std::string, bool> inputText();
  /// Unix seconds of the tab's last activity: input, output or its transcript.
  int64_t activeAt();

  /// The socket's viewers of this tab and the one whose size the tab follows; under `mu`.
  std::set<std::shared_ptr<xdViewer>> viewers;
  std::shared_ptr<xdViewer> typist;
  std::shared_ptr<xdSignal> frameWake;  ///< closed (and replaced) by output while frame viewers wait
  int64_t sizeDue = 0;                  ///< when a pending size change is due (ms); 0: none pending
  bool sizeTimer = false;               ///< a task waits for `sizeDue`

  /// The row the app gets ("tab" in "h.tab"), in record order; takes `mu`.
  ojson row();
  /// The same with `mu` already held.
  ojson rowLocked() const;
};

/// Offers output to every raw viewer of the tab without waiting; a viewer whose queue is full
/// is taken out of the set and added to `dropped` (its `drop` is for the caller, outside the
/// tab's lock). Called with the tab's `mu` held.
void xdFanOut(deskTab& t, std::string_view b, std::vector<std::shared_ptr<xdViewer>>& dropped);
/// Wakes the frame viewers of the tab: output changed the screen, or the program ended. Called
/// with the tab's `mu` held.
void xdWakeFrames(deskTab& t);
/// Closes every viewer's queue: the program has ended. Called with the tab's `mu` held.
void xdViewersEnd(deskTab& t);

/// The writer `xdInput` gets for a tab: bytes go to the tab's process as they are, and whole
/// turns are typed through the tab's typing hold.
struct deskTabW : xdTermWriter {
  deskTabW(std::shared_ptr<deskTab> tab, std::shared_ptr<ptyProc> proc) : t(std::move(tab)), p(std::move(proc)) {}
  base::Error Write(std::string_view b) override;
  bool typesTurns() const override { return true; }
  base::Error typeTurn(std::string_view b) override;

  std::shared_ptr<deskTab> t;
  std::shared_ptr<ptyProc> p;
};

/// The sign-in a Claude tab starts on: its config folder (empty: the default), the reason
/// for the person when it changed, and false only when no signed-in sign-in can take a
/// conversation that must continue.
struct claudeAccountChoice {
  std::string folder, reason;
  bool ok = true;
};

// ---- background commands of a tab

/// One process as the background-command walk sees it.
struct procRow {
  int Pid = 0, PPid = 0;
  std::string Name;
  int64_t Start = 0;  ///< Unix nanoseconds; 0 when unknown
};
struct bgCmd {
  int Pid = 0;
  std::string Name, Words;
};
struct bgTab {
  int ID = 0;
  std::string Name;
  std::vector<bgCmd> Cmds;
};
struct bgSettledResult {
  bool settled = false;
  int n = 0;
  std::vector<bgTab> tabs;
};
struct deskBgState;
struct deskUpdWaiter;

// ---- the host

/// The numbers the desk host reads its members with.
int64_t msgNum(const nlohmann::json& m, const char* key, int64_t def);
std::string msgStr(const nlohmann::json& m, const char* key);
bool msgFlag(const nlohmann::json& m, const char* key);

/// The error of an over-long line from the app.
extern const base::Error errDeskLineTooLong;

/// Reads a stream in chunks of a fixed buffer (256 KiB by default).
class lineReader {
 public:
  explicit lineReader(base::Reader& r, size_t bufSize = 262144) : r_(r), buf_(bufSize) {}
  /// Reads end with the context's error once it ends (for a reader on a descriptor).
  lineReader(base::Reader& r, const base::Context& ctx) : r_(r), buf_(262144), ctx_(ctx) {}
  /// The next chunk: bytes up to and including a line feed, or as much as the buffer holds.
  /// Empty at the end of input; an error from the reader.
  base::Result<std::string_view> chunk();

 private:
  base::Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  std::optional<base::Context> ctx_;
};

/// One line without its trailing CR and LF; a line over `limit` bytes gives its first kept
/// bytes with errDeskLineTooLong; the end of input gives errEOF.
std::pair<std::string, base::Error> deskReadLine(lineReader& r, size_t limit);

/// The id of an over-long "h.hx.call" line, when its kept bytes name one.
std::optional<std::string> tooLongCallID(std::string_view kept);

/// The child logins of the host's tabs: one login of the app's account per tab, in a folder
/// of its own that the tab's programs use as their config folder.
struct deskKids {
  struct entry {
    kidInfo info;
    std::chrono::system_clock::time_point tried{};
  };
  std::mutex mu;  ///< guards `kids` and `ready`; never held across a service call or a login file write
  std::atomic<bool> on{false};
  std::map<std::string, entry> kids;
  std::shared_ptr<base::Chan<int>> ready;  ///< closed once the start's revocation is done
};

/// The usage-limit watch's memory of one tab (Unix seconds).
struct acctWatchState {
  int pid = 0;
  int64_t since = 0;
  std::string seen;  ///< the last limit message that led to a move
  int64_t balanced = 0;
  std::string full;  ///< the last limit message for which the person heard that none has room
};

/// Ended by the cached status reading alone: signed in, with an end time that has passed.
bool authEnded(const acctSlot& s);
struct signState;
std::shared_ptr<signState> newSignState();
/// The sign-in box's stage for an end time: "early", "day", "hour" or empty.
std::string signStage(int64_t ends, int64_t now);
/// The text on one line, at most 140 characters.
std::string signWords(const std::string& text);
/// The line for the person's other devices of a box (none: empty).
std::string signRemote(const ojson* box);
/// A time for people: "Mar 7 09:05" in local time.
std::string localUntil(int64_t unix);
/// What a read-only mirror shows of a transcript: the screen cleared, then the conversation as
/// a person reads it, with no control but line breaks and tabs; empty when nothing reads.
std::string mirrorText(const std::string& provider, const std::string& path);
/// The transcript of a conversation on this computer's sign-ins (`cfg` first), else inside
/// WSL; empty when there is none.
std::string locateTranscript(const std::string& provider, const std::string& sid, const std::string& cwd,
                             const std::string& cfg);

struct deskHost {
  explicit deskHost(client& c, std::shared_ptr<base::Writer> out);
  ~deskHost();

  // writing to the app
  void send(ojson msg);
  /// One line as it is (with its line feed); dropped when `tab` names a closed tab.
  void sendLine(std::string_view line, std::optional<int64_t> tab);
  template <class... Args>
  void errorf(fmt::format_string<Args...> f, Args&&... args) {
    sendError(fmt::format(f, std::forward<Args>(args)...));
  }
  void sendError(const std::string& text);

  // reading from the app
  void readLoop(base::Reader& r, const base::Context& until);
  void lineTooLong(std::string_view kept);
  void handle(const std::string& kind, const nlohmann::json& msg);

  // life
  void start();
  void shutdown();

  // tabs
  std::shared_ptr<deskTab> newTab(const std::string& kind, const std::string& provider, const std::string& title,
                                  const std::string& sid, const std::string& cwd);
  std::shared_ptr<deskTab> tab(int id);
  std::vector<std::shared_ptr<deskTab>> tabList();
  std::shared_ptr<deskTab> tabFor(const std::string& provider, const std::string& sid);
  void closeTab(int id);
  /// The session list the app shows.
  ojson sessionsWithTabs();
  /// Sends "h.sessions"; unless `always`, a list equal to the last one sent is not sent again.
  void sendSessions(ojson rows, int64_t ms, bool always);
  /// Builds the list now and sends it when it changed.
  void rebuildSessions();
  void tick();
  void tickPass(int64_t pass);
  void sendTab(const std::shared_ptr<deskTab>& t, std::optional<bool> select = std::nullopt);

  // tabs.json
  void saveTabs();
  void loadTabs();

  // the pump
  /// Gives the tab its program: the tasks below run until the program ends.
  void attachPty(const std::shared_ptr<deskTab>& t, std::shared_ptr<ptyProc> p);
  void tabSender(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<deskOut>>& outq,
                 const std::shared_ptr<base::Chan<int>>& senderEnd);
  void tabScreen(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<std::string>>& screenq,
                 const std::shared_ptr<base::Chan<deskOut>>& outq, const std::shared_ptr<base::Chan<int>>& behind);
  static void tabModel(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<int>>& behind);
  void tabReplays(const std::shared_ptr<deskTab>& t, const std::shared_ptr<base::Chan<deskOut>>& outq,
                  const std::shared_ptr<base::Chan<std::string>>& screenq, bool last);
  static void tabReader(const std::shared_ptr<deskTab>& t, const std::shared_ptr<ptyProc>& p,
                        const std::shared_ptr<base::Chan<std::string>>& screenq);
  static void tabWriter(const std::shared_ptr<ptyProc>& p, const std::shared_ptr<keyQueue>& keys);
  void tabExited(const std::shared_ptr<deskTab>& t, const std::shared_ptr<ptyProc>& p,
                 const std::shared_ptr<base::Chan<int>>& senderEnd, const std::shared_ptr<base::Chan<int>>& done,
                 const std::shared_ptr<keyQueue>& keys);
  /// Gives the tab's screen, program and sender the newest size on a task of its own.
  void resize(const std::shared_ptr<deskTab>& t, int rows, int cols);
  void tabKeys(const std::shared_ptr<deskTab>& t, std::string b);

  // typing holds
  /// The person's keys into a tab, counted into its typing state.
  void deskTabKeys(const std::shared_ptr<deskTab>& t, std::string b);
  /// The system's message into an agent tab: (queued, error).
  std::pair<bool, base::Error> deskTabSend(const std::shared_ptr<deskTab>& t, std::shared_ptr<ptyProc> p,
                                           const std::string& text);
  void draftWaiting(const std::shared_ptr<deskTab>& t);
  void deskTabDeliver(const std::shared_ptr<deskTab>& t);

  // agent tabs
  void openAgentBy(const std::string& provider, const std::string& sid, const std::string& cwd, bool byPerson);
  void startAgentTab(const std::shared_ptr<deskTab>& t, const vxm::provider& row);
  void reopen(int id);
  // the Claude sign-in of a tab
  /// Whether the tab may use this computer's Claude sign-ins: not when it is driven from
  /// another device or the sign-in is lent, and only for the device owner (when both known).
  bool deskClaudeOwn(const std::shared_ptr<deskTab>& t);
  bool deskClaudeOwnFor(bool remote);
  /// Live Claude agent tabs per account key, `except` left out. Takes the tabs' locks.
  std::map<std::string, int> acctLoad(const std::vector<acctSlot>& slots, const deskTab* except);
  /// The sign-in the usage reader advises: VEXMOOR_AI_PICK when set; else a pick younger than
  /// ten minutes; else the last one after starting a run (one at a time) and waiting for it at
  /// most `wait`. Empty when there never was a valid pick.
  std::string aiPick(std::chrono::seconds wait);
  /// One run of the usage reader's "pick", its answer kept when it is a valid sign-in name.
  void aiPickRun();
  /// Another signed-in sign-in for the tab, never `current`.
  std::optional<std::string> claudePick(const std::shared_ptr<deskTab>& t, const std::string& exe,
                                        const std::string& current, const std::vector<claudeAcct>& accts);
  /// How old a cached reading of the sign-in's status a start takes: two minutes, or the age
  /// the sign-in watch keeps it within when the watch looks at that sign-in.
  std::chrono::milliseconds claudeStatusAge(const std::string& cfg);
  /// Called without the tab's lock; sets the tab's AcctOut or AcctMoved when it moves it.
  claudeAccountChoice claudeAccountFor(const std::shared_ptr<deskTab>& t, const std::string& exe,
                                       const std::string& folder, bool mustSignIn);
  /// "h.tab.signin": the sign-in job for the tab's signed-out sign-in.
  void claudeSignInJob(int id);
  /// A job tab running `claude auth login` on the sign-in's config folder.
  void claudeLoginJob(const std::string& cfg);
  void wireAgent(const std::shared_ptr<deskTab>& t, const std::shared_ptr<xdAgent>& ag);
  /// Types the first prompt of a session into the tab (through the agent-session socket's
  /// feature); nothing without it.
  void firstPrompt(const std::shared_ptr<deskTab>& t, const std::string& prompt);

  // moving a Claude session between sign-ins
  /// The slots of the place the tab's agent runs in: its distribution's, else this computer's.
  std::vector<acctSlot> acctSlotsFor(const std::shared_ptr<deskTab>& t);
  /// Moves the live session to the sign-in `to`: the conversation is copied, the program
  /// stopped and started again there.
  base::Error acctMove(const std::shared_ptr<deskTab>& t, const acctSlot& from, const acctSlot& to,
                       const std::string& note, bool prompt);
  /// The person's switch of the tab to the sign-in with that name or e-mail.
  base::Error acctSwitch(const std::shared_ptr<deskTab>& t, const std::string& name);
  /// One row per slot of the tab's place: use, state and whether a switch can be offered.
  ojson acctViews(const std::shared_ptr<deskTab>& t);
  /// The usage-limit watch: every live Claude tab at its interval until the host ends.
  void acctWatchLoop(const base::Context& until);
  void acctWatchTab(const std::shared_ptr<deskTab>& t);
  // the sign-in watch, the tab's sign-in box and its actions
  /// Whether the slot's sign-in has ended by what the watch knows or the cached reading.
  bool signOver(const acctSlot& s);
  /// The slots whose sign-in has not ended, in order.
  std::vector<acctSlot> signWorks(const std::vector<acctSlot>& slots);
  /// Another working, signed-in sign-in of the slot's place; an empty slot when none.
  acctSlot signOther(const std::string& exe, const acctSlot& s);
  /// The sign-in a tab runs on.
  std::optional<acctSlot> signSlotOf(const std::shared_ptr<deskTab>& t);
  void signLoop(const base::Context& until);
  void signTick(std::chrono::nanoseconds interval);
  void signRead(const std::string& exe, const std::string& key, std::chrono::milliseconds maxAge);
  /// The age within which the watch keeps the reading of the sign-in with config folder `cfg`
  /// (empty: the default) while a live tab runs on it; zero when the watch does not look at it.
  std::chrono::milliseconds signKeptAge(const std::string& cfg);
  void signDrop(const std::shared_ptr<deskTab>& t);
  /// "h.tab.sign": move, login, resend or dismiss.
  void signOp(int id, const std::string& op, const std::string& name);
  void signLogin(const std::shared_ptr<deskTab>& t);
  /// Types "/login" into the tab's Claude Code.
  base::Error typeLogin(const std::shared_ptr<deskTab>& t);
  std::shared_ptr<signState> sign;
  /// "h.tab.account" and "h.tab.accounts".
  void acctMsg(const std::string& kind, const nlohmann::json& msg);
  /// Guards the two below.
  std::mutex acctMu;
  std::set<int> acctMoving;  ///< the tabs being moved now
  std::map<int, acctWatchState> acctWatched;
  /// An agent tab's environment with git pointed at this login's own git settings and the
  /// account's service git (nothing added without them). Takes the host's lock.
  std::vector<std::string> tabGitEnv(std::vector<std::string> env);
  /// (title to show, title it replaces) for a session the person may have named.
  std::pair<std::string, std::string> namedTitle(const std::string& provider, const std::string& sid,
                                                 const std::string& title);

  // pages asked for by commands and agent tabs
  /// The decision function of this host's brokers: decides, logs and opens each address.
  ojson openPages(const openOrigin& origin, const std::vector<std::string>& addresses, const std::string& where);
  /// The decision's client event, on a task of its own (none when VEXMOOR_OPEN_LOG_SITE is "0").
  void openLogSend(const ojson& row);
  /// Serves "open.sock" for the brokers of other processes until the host ends.
  void openServe();
  /// One "open.sock" connection: a request line and its answer.
  void openAnswer(xdLink& link);
  /// "h.tab.link": a link clicked in an agent tab.
  void tabLink(const nlohmann::json& msg);
  openOrigin tabLinkOrigin(const std::shared_ptr<deskTab>& t);

  // diagnostics
  /// The sidebar's debug model: asks the app and its page, waits at most `wait` for both.
  ojson dbgSidebar(std::chrono::seconds wait);
  /// Gives an "h.dbg.app" or "h.dbg.page" answer to the request waiting for it.
  void dbgHandle(const std::string& kind, const nlohmann::json& msg);

  // child logins
  std::optional<std::vector<std::string>> kidEnv(const std::string& name);
  void kidMint(const std::string& name, int pid);
  void kidMintOnce(const std::string& name);
  void kidEnd(const std::string& name);
  void kidsStart(bool kept);
  void kidsForget();
  base::Error kidMintNow(const base::Context& ctx, const std::string& name, int pid);
  void kidsLoop();
  void kidsDue();
  void kidReady(const base::Context& ctx);

  // jobs
  void runJob(const std::string& title, const std::string& command);
  void install(const std::string& id);
  void login(const std::string& provider, const std::string& configDir);
  std::vector<std::string> jobEnv(const std::shared_ptr<deskTab>& t);

  // background commands and the update waiter (only a keeper uses them)
  std::map<int, std::vector<bgCmd>> backgroundCommands();
  bgSettledResult bgSettled(std::chrono::nanoseconds settle);
  bool quietForRestart();

  // questions
  /// How long a question waits for the person.
  static constexpr std::chrono::seconds kAskLimit{600};
  /// Puts a question on the app ("native.confirm" or "native.choose"; its "rid" is filled in)
  /// and waits for the answer: 1 or 0 for a confirm, the button's number for a choice; none
  /// when `limit` passes first or the host ends. `rid` 0 takes the next of the host's numbers.
  std::optional<int> askApp(ojson q, std::optional<std::chrono::seconds> limit, int rid = 0);
  /// Yes or no; no when nobody answers in time.
  bool choose(const std::string& title, const std::string& text, const std::string& yes, const std::string& no);
  /// The button chosen, or -1 (none in time, or an answer that names no button).
  int chooseOf(const std::string& title, const std::string& text, const std::vector<std::string>& buttons,
               std::optional<std::chrono::seconds> limit = kAskLimit, int rid = 0);

  // the session operations
  void sessOp(const std::string& kind, const nlohmann::json& msg);
  /// Asks, closes the tab, moves the file to the trash and forgets the session; false when
  /// the person declined.
  base::Result<bool> sessDelete(const std::string& provider, const std::string& sid, const std::string& title,
                                const std::string& where);
  void sessClose(const std::string& provider, const std::string& sid);
  void sessSynced(const nlohmann::json& msg);
  /// Remembers that the tab's session moved to the device `to`, so the list here shows it as
  /// moved for a day and no longer as its own.
  void sessMoved(const std::shared_ptr<deskTab>& t, const std::string& to);
  /// The rows of sessions that moved away in the last day and that no tab shows.
  ojson movedRows();
  /// Records the tab's parent link for its session once both are known; errors go to the app.
  void tabParent(const std::shared_ptr<deskTab>& t);

  // state
  ojson providerStates(bool probe);
  ojson accountsView();
  /// "h.enable", "h.key.set", "h.key.remove" and "h.unofficial": the change, then "h.accounts".
  void accountsChange(const std::string& kind, const nlohmann::json& msg);
  // the device-group sync and the view code
  /// One sync in a task of its own; its result goes to the app as "h.sync", then "h.accounts".
  /// From the timer an "off" result is not sent: remote control is simply not on here.
  void syncNow(bool timer = false);
  /// Every 60 s until the host ends.
  void syncLoop(const base::Context& until);
  /// "h.view.code" and "h.view.code.new".
  void viewCodeMsg(const std::string& kind);
  ojson noAskNow();
  std::string accountNow();
  void setAcct(const std::string& account);

  // "Agents never ask" and the tabs' permission modes
  /// The decision for the app's account, the recorded owner and the lent sign-in.
  noAskState noAskDecision();
  /// "h.noask" (or, with `projects`, "h.noask.projects") from the app.
  void noAskSwitch(const nlohmann::json& msg, bool projects);
  /// The tab follows never-ask now: an agent tab of its own mode-less kind, and it is in force.
  bool noAskFollows(const std::shared_ptr<deskTab>& t);
  /// A hook event of the tab's agent: (the allow reason, taken over).
  std::pair<std::string, bool> noAskHook(const std::shared_ptr<deskTab>& t, const nlohmann::json& ev);
  void noAskLearnMode(const std::shared_ptr<deskTab>& t, const std::string& mode);
  void noAskMark(const std::shared_ptr<deskTab>& t, bool answered);
  /// Waits up to `patience` for a permission prompt on the tab's screen and answers it.
  bool noAskAnswer(const std::shared_ptr<deskTab>& t, std::chrono::milliseconds patience);
  /// Answers the prompts showing on every running tab that follows never-ask.
  void noAskSweep();
  /// One mode record per agent tab into "session-modes.json".
  void saveSessionModes();

  // conversation locks
  void lockAsk(int id);
  void lockTakeOver(int id);
  void lockReadOnly(int id);

  // the agent-session socket ("xd.sock") and its viewers: the socket is xd's; the tab keeps
  // its viewers and the size they ask for
  /// Serves the socket while agent sessions are on, until the host's context ends.
  void xdServe();
  /// Sets the viewer whose size the tab follows (none: the app's).
  void xdTyped(const std::shared_ptr<deskTab>& t, const std::shared_ptr<xdViewer>& v);
  /// Settles the tab's size 250 ms from now (later calls move that time).
  void tabSizeSoon(const std::shared_ptr<deskTab>& t);
  void tabSizeNow(const std::shared_ptr<deskTab>& t);
  /// Gives the tab's screen, program and sender this size, without making it the app's.
  void applySize(const std::shared_ptr<deskTab>& t, int rows, int cols);
  /// Tells the service of a turn, ask or answer of a tab's session (a notice of `wireAgent`),
  /// on a task of its own.
  void xdPushNotice(const ojson& n);
  /// The socket's path while it serves, read under `mu`; empty otherwise.
  std::string xdSockNow();
  /// This device's id and name in its device group (empty without one).
  std::pair<std::string, std::string> xdDeviceNow();

  // the Agents page's calls to other devices ("h.xd." lines): the work is xd's
  /// Hands the line on; returns at once.
  void xdPageHandle(const std::string& kind, const nlohmann::json& msg);
  /// The page's screen watches and terminal views, made by xd on first use.
  std::shared_ptr<xdPageState> xdPage;
  std::once_flag xdPageOnce;

  // mirrors of Claude sessions that run in another terminal
  /// Makes the tab show the conversation read only while `p` runs it; returns at once.
  void claudeMirror(const std::shared_ptr<deskTab>& t, const std::string& transcript, const claudeProc& p);
  /// Gives the tab an agent record when it has none and sets its state.
  void mirrorAgent(const std::shared_ptr<deskTab>& t, const std::string& state);
  /// Puts the conversation's readable text on the tab's screen.
  void mirrorShow(const std::shared_ptr<deskTab>& t, const std::string& transcript);
  /// Hands the person's text to the session a mirror tab shows; answers "h.tab.peersent".
  void peerSend(int id, const std::string& text);

  /// The socket's path while it serves (hooks are installed only then); under `mu`.
  std::string xdSock;
  /// The pane hub; none when panes are off or no feature serves them. Set before any task runs.
  std::shared_ptr<deskPanes> panes;
  /// The pane socket path for agent tabs; empty without a hub.
  std::string paneSockNow();
  std::once_flag xdDevOnce;  ///< fills xdDev and xdDevName once
  std::string xdDev, xdDevName;

  client& c;
  std::shared_ptr<base::Writer> out;
  std::mutex outMu;
  std::set<int> gone;

  std::mutex mu;
  std::map<int, std::shared_ptr<deskTab>> tabs;
  int nextTab = 0;
  int nextRid = 0;
  /// The questions on the app by "rid": a confirm or a choice, and where its answer goes.
  struct question {
    bool confirm = false;
    std::shared_ptr<base::Chan<int>> answer;
  };
  std::map<int, question> asking;
  std::string account;
  /// The app's account's client. Shared, so a change of account never pulls it from under a
  /// login being minted with it.
  std::shared_ptr<client> acctCli;
  /// The chats whose contained commands were told which home places they see (once a chat).
  std::set<std::string> homeToldChats;

  base::Context ctx;
  base::CancelFunc cancel;
  std::atomic<bool> closing{false};

  // settings read once at start
  std::string stateDir;
  std::string tabsHeld;  ///< how this process holds its tabs' processes (`ptyHostStart`)
  bool rawReplay = false;
  std::string home;

  /// What a replay of the tab holds now, and whether it is of the screen (else of the replay
  /// ring). The caller holds the tab's `gridMu`.
  std::pair<std::string, bool> replayOf(deskTab& t);
  /// The "h.tab.out" line of a replay.
  static ojson replayMsg(int tab, const std::string& bytes, bool snap);

  // tabs.json: one writer at a time, and a save asked for before a write that started later
  // needs no write of its own
  std::mutex saveMu;
  std::atomic<uint64_t> saveAsked{0};
  uint64_t saveDone = 0;

  // the last session list sent, for the rule that an unchanged list is not sent again
  std::mutex sessSentMu, rebuildMu;
  std::string sessSent;

  // the pool for messages that are not handled on the reader
  std::unique_ptr<base::Chan<std::pair<std::string, nlohmann::json>>> pool;
  std::unique_ptr<deskBgState> bg;
  std::unique_ptr<deskUpdWaiter> updWait;

  // where an agent's turn, ask and answer notices go
  std::function<void(const ojson& notice)> xdPush;

  deskKids kids;

  // desktop chats' commands on this computer (hx*.cpp): every "h.hx." line of the app
  void hxHandle(const std::string& kind, const nlohmann::json& msg);
  /// Answers a line that is no JSON object when it names a call (its text may be no UTF-8).
  void hxUnreadable(std::string_view line);
  std::shared_ptr<hxState> hx;
  std::once_flag hxOnce;
  std::atomic<bool> hxSaidHello{false};

  // the resume supervisor (absent when it is off); before `tasks`, so its task is joined
  // before it goes
  std::unique_ptr<resumeSup> resume;
  /// Starts the supervisor's task unless VEXMOOR_RESUME is "0".
  void resumeBegin(bool restoreTabs);
  /// Whether this host may restart anything: no lent sign-in, and the account is the device
  /// owner's (or either is unknown).
  bool resumeMine();
  /// The agent tabs as the supervisor's tab half sees them.
  std::vector<resumeTab> resumeTabList();
  /// The app's lane list now.
  std::vector<deskLane> lanesNow();
  /// Sends the app "h.lanes".
  void sendLanes();
  /// Resumes one stopped lane: through the supervisor when it is registered, else by starting
  /// its launcher detached and telling so in a job tab.
  void laneResume(const std::string& name);
  std::mutex laneResumeMu;

  /// Every thread of the host: each ends with the host (its own waits end with `ctx`), and
  /// the host's end joins them all.
  base::TaskGroup tasks;
};

/// `vxm desk parent CHILD PARENT|- [how]`.
base::Error deskParentCmd(const client& c, const std::vector<std::string>& args);

// ---- pieces with their own tests

/// One line of text for a waiting agent's question.
std::string needLine(const std::optional<xdAsk>& ask);
/// Whether two paths name the same file: resolved when both resolve, else cleaned; exact.
bool samePath(const std::string& a, const std::string& b);
/// A random version 4 UUID in lower-case hex.
std::string newUUID();
/// (cleaned folder, usable) for a Claude account folder named by the app.
std::pair<std::string, bool> claudeConfigDirOK(const std::string& dir, const std::string& home);
/// One sentence on why a program ended, from its last output; empty when nothing fits.
std::string deskExitWhy(const std::string& provider, std::string_view last);
/// True when the output says the session id was already in use.
bool deskSidInUse(std::string_view last);
/// The last n bytes of the ring (all when n is 0 or not smaller); a cut tail starts after the
/// first line feed in its first 4096 bytes.
std::string xdReplayTail(std::string_view ring, size_t n);
/// Gathers chunks for up to 25 ms or 60 KiB, never past 64 KiB, and passes each gathering to
/// `write`; a chunk with nothing queued behind it that is small or follows 25 ms without
/// output is written at once, and so is what is queued when it follows a key that `keys`
/// marked within xdKeyMark::kFollow. Ends when the queue closes (what was gathered is written
/// first) or a write fails (its error).
base::Error xdPump(base::Chan<std::string>& ch, const std::function<base::Error(std::string_view)>& write,
                   const xdKeyMark* keys = nullptr);
/// An agent program's base environment from `env`: the variables of the other agent programs,
/// ours and the desk host's own dropped (names compared in upper case), the order kept.
std::vector<std::string> agentEnvFor(const std::string& provider, const std::vector<std::string>& env);
/// A message line: the top-level members in byte order, records in their own order, compact,
/// "<", ">" and "&" as they are.
std::string deskLine(const ojson& msg);

/// A tab's "h.tab.out" line built in one buffer: each read of the program's output is
/// base64-encoded once, straight into the line, the same text deskLine gives.
class deskOutLine {
 public:
  deskOutLine() = default;
  deskOutLine(const deskOutLine&) = delete;
  deskOutLine& operator=(const deskOutLine&) = delete;
  void begin();
  void add(std::string_view bytes);
  /// The output's bytes added since begin.
  size_t size() const { return raw_; }
  const std::string& finish(int tab);

 private:
  std::string line_;
  base::base64Writer b64_{line_};
  size_t raw_ = 0;
};

}  // namespace vxm
