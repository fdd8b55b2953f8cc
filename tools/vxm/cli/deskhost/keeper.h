// The long-lived keeper, the shim that reaches it, the build identity both compare, the
// background commands that hold an update, and the one-shot `vxm desk` commands: private to
// this folder.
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
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/io.h"
#include "deskhost/deskhost.h"
#include "deskhost/host.h"
#include "plat/fd.h"
#include "plat/fd.h"
#include "plat/nofollow.h"

namespace vxm {

// ---- build identity

/// The build time of a program file as its marker says (0 when absent, zeros or unreadable).
int64_t deskBuiltOfFile(const std::string& path);
/// The marker text a program of this build carries, so an older keeper knows it may hand over.
extern const char* const kBgWaitMarker;

/// The keeper info file beside the socket.
struct deskKeeperInfo {
  int Pid = 0;
  std::string Ver;
  int64_t Built = 0;
  std::string Exe;
  int64_t Started = 0;
  int BgWait = 0;

  ojson json() const;
};
base::Error writeKeeperInfo(const std::string& sock);
/// The record as far as it parsed, and whether it is valid (read, parsed, pid above 0).
std::pair<deskKeeperInfo, bool> readKeeperInfo(const std::string& sock);
void removeKeeperInfo(const std::string& sock);

// ---- time, durations and the log

/// A duration in Go's form ("250ms", "1m30s", "-2s", "0"); none when it does not parse.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s);
/// The variable as a duration when it parses and is at least `min`, else `def`.
std::chrono::nanoseconds envDuration(const char* name, std::chrono::nanoseconds def,
                                     std::chrono::nanoseconds min = std::chrono::nanoseconds(1));
/// The local time of day "15:04:05.000".
std::string logClock();
/// One log line: "HH:MM:SS.mmm WHO PID: text\n".
std::string logLine(std::string_view who, std::string_view text);
/// Opens "keeper.log" for appending; anything but a regular file there (a pipe would block the
/// open, a link would lead elsewhere) is an error.
plat::SysResult<plat::Fd> deskOpenLog(const std::string& path);
/// Appends one shim line to keeper.log in the desk state folder of the client's host; silent on
/// failure.
void deskLog(const client& c, const std::string& text);
/// The local "12-01 14:07" of a Unix time.
std::string monthDayTime(int64_t unixSec);
int64_t unixNow();
/// Milliseconds since the Unix epoch.
int64_t unixMs();

// ---- a keeper connection

/// One AF_UNIX stream connection. Reads block (an optional deadline); writes have a deadline;
/// `close` wakes every reader and writer, and the descriptor is closed with the last owner.
class deskConn : public base::Reader {
 public:
  explicit deskConn(plat::Fd fd);
  base::Result<size_t> read(std::span<char> buf) override;
  /// Writes all of `data` within `limit`; fails on a closed or stuck peer.
  base::Error writeAll(std::string_view data, std::chrono::milliseconds limit);
  /// One line without its line feed, read within `limit`; the bytes behind it stay for later reads.
  base::Result<std::string> readLine(std::chrono::milliseconds limit, size_t max = 262144);
  void closeWrite();
  void close();
  int raw() const { return fd_.get(); }

 private:
  plat::Fd fd_;
  std::string pending_;
  std::atomic<bool> closed_{false};
  std::mutex wmu_;
};

/// Connects to the socket; none when nothing answers.
std::shared_ptr<deskConn> deskDial(const std::string& sock);

// ---- the keeper

/// The keeper's socket of the client's desk host. When the shared temporary folder's name is
/// taken by someone else, the socket is the one in the desk state folder and `why` says so.
std::string deskKeeperSock(const client& c, std::string* why = nullptr);

/// The host's output while it runs in a keeper: the attached app's connection, or nothing.
class deskWire : public base::Writer {
 public:
  base::Error write(std::string_view data) override;
  void takeBuilt(const std::shared_ptr<deskConn>& c, int64_t built);
  bool tellOlder(int64_t b);
  bool drop(const std::shared_ptr<deskConn>& c);
  void hangUp();
  bool up();

 private:
  std::mutex mu;
  std::shared_ptr<deskConn> c;
  int64_t built = 0;
};

/// A file's identity and age as the executable watch compares them.
struct exeSeen {
  plat::FileInfo st;
};
struct newExeResult {
  std::optional<plat::FileInfo> seen;
  bool found = false, decidedWithoutMarker = false;
};
newExeResult deskKeeperNewExe(const std::string& path, const std::optional<plat::FileInfo>& start,
                              const std::optional<plat::FileInfo>& seen, const std::optional<plat::FileInfo>& decided,
                              std::chrono::nanoseconds minAge, bool handoverMarker);

base::Error deskKeeperMain(client& c, const base::Context& ctx);
base::Error deskShim(client& c, const base::Context& ctx);

// ---- the shim's line tests and tabs.json edit

bool shimIsState(std::string_view line);
bool shimIsHello(std::string_view line);
bool shimIsReplace(std::string_view line);
bool shimIsAccount(std::string_view line);
int markLiveTabsWant(const std::string& stateDir, std::string_view stateLine);

// ---- desk-host processes

struct deskHostProc {
  int Pid = 0;
  int64_t Started = 0;  ///< Unix seconds; the year-1 zero time when unknown
  std::string Exe, Cmd;
};
bool isDeskHostCmd(const std::string& path, const std::string& cmdline);
std::vector<deskHostProc> listDeskHostProcs();
std::vector<deskHostProc> deskHostProcs();
bool stopOldKeeper(const client& c, int pid, int live);
bool replaceOldKeeper(const client& c, int pid);
/// The Unix seconds of the zero time, for a creation time that cannot be read.
inline constexpr int64_t kZeroTime = -62135596800LL;

// ---- background commands

ojson bgTabsJSON(const std::vector<bgTab>& tabs, bool nullWhenEmpty);
std::vector<bgTab> bgTabsFrom(const nlohmann::json& j);

std::string procBase(std::string_view name);
std::vector<procRow> procTree(const std::vector<procRow>& rows, int root);
/// The processes whose parent is `pid` (by the same child rule as the tree), in table order.
std::vector<procRow> procChildren(const std::vector<procRow>& rows, int pid);
std::vector<procRow> bgCommandsIn(const std::vector<procRow>& rows, int root, const std::vector<int>* jobPids);
std::vector<std::string> cmdFields(std::string_view s);
std::string cmdWords(std::string_view cmdline);
std::string bgWaitLine(int n, const std::vector<bgTab>& tabs);
std::string deskTabName(const deskTab& t);
std::chrono::nanoseconds deskBgSettleFor();
void deskStopTree(int pid);
std::string pidImagePath(int pid);

/// One parsed WSL probe.
struct wslRows {
  std::vector<procRow> rows;
  std::vector<int> keyed;
  bool complete = false;
};
wslRows wslBgRows(std::string_view out);

/// The replaceable reads of the scans: the process table, a command line, a WSL distribution's
/// commands (none here: no WSL on this system).
struct bgSlots {
  std::function<std::vector<procRow>()> procTable;
  std::function<std::string(int)> procArgs;
  std::function<std::vector<bgCmd>(const std::string&, const std::string&)> wslBgCmds;
};
bgSlots& bgSlot();
std::vector<procRow> procTable();
std::string procArgs(int pid);
/// The running WSL distributions' names: none on this system.
std::vector<std::string> deskWslNames();

// ---- update waits

struct deskUpdWait {
  int Pid = 0;
  int64_t Since = 0;
  int N = 0;
  std::string Line;
  std::vector<bgTab> Tabs;
  int64_t AskedAt = 0;
  std::string Answer;

  ojson json() const;
};
std::optional<deskUpdWait> updWaitFrom(const nlohmann::json& j);
/// The keeper's update waiter: publishes a wait as "h.update.wait", as the wait file and, after
/// a while, as a question on this computer's screen.
struct deskUpdWaiter {
  std::mutex mu;
  std::optional<deskUpdWait> w;
  std::string file;
  bool asking = false;
  std::chrono::steady_clock::time_point nextAsk;
  std::string sent, sentF;
  std::atomic<bool> force{false};
  std::function<void(const std::string&)> logf;

  void note(deskHost& h, int n, const std::vector<bgTab>& tabs, bool attached);
  void clear(deskHost& h);
  void resend(deskHost& h);
  void publish(deskHost& h, const std::optional<deskUpdWait>& rec, bool forced);
  void ask(deskHost& h, deskUpdWait copy);
  void log(const deskHost& h, const std::string& text);
};

/// The background-command scans of a host.
struct deskBgState {
  std::mutex mu;
  std::map<int, std::chrono::steady_clock::time_point> busy;
  std::chrono::steady_clock::time_point at;
  std::optional<std::map<int, std::vector<bgCmd>>> last;
};

std::pair<std::string, std::string> deskUpdAskText(const deskUpdWait& w, int64_t now);
std::pair<deskUpdWait, bool> readUpdWait(const std::string& sock);
std::chrono::nanoseconds deskBgAskFor(const char* name, std::chrono::nanoseconds def);

struct deskUpdState {
  std::string Phase, From, To, Line, Req, Version, Latest, Released, Notes, Verdict, Copies;
  int64_t Pid = 0;
};
std::pair<deskUpdState, bool> deskUpdateRead(const std::string& dir);
std::string deskUpdateFacts(const deskUpdState& s);

/// The `vxm desk` commands.
base::Error deskStatusCmd(client& c, const std::vector<std::string>& args);
base::Error deskUpdateCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
base::Error deskHelperCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);
std::string deskWhen(int64_t t);
/// A request id: 12 lower-case hex digits from 6 random bytes.
std::string deskHelperID();

}  // namespace vxm
