// What the runner's files share: the settings record and its files, the self-test, the
// runner's service calls, the claim loop and the pieces of a job's run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using args_t = std::vector<std::string>;

/// One runner set up on this computer.
struct runnerConf {
  std::string server, project, name;
  int64_t id = 0;
  std::string token;  ///< plain in memory; sealed in the file
  std::vector<std::string> labels;
  std::string work, window;
  double idleLoad = 0;
  std::string hostId;
  bool noContain = false;
};

/// The runners folder: "remote/runners" in the config folder.
std::string runnersDir(const std::string& configFolder);
/// OWNER_PROJECT + "_" + name + ".json" in that folder.
std::string runnerFile(const std::string& configFolder, const std::string& project, const std::string& name);
/// The settings file's text (token sealed, keys in order, two-space indent, no final line end).
base::Result<std::string> runnerEncode(const runnerConf& r);
/// A settings file's text as a runner; an error for anything that is not one (no token among).
base::Result<runnerConf> runnerDecode(std::string_view text);
/// Every valid runner of the folder, sorted by project then name.
std::vector<runnerConf> loadRunners(const std::string& configFolder);
base::Error saveRunner(const std::string& configFolder, const runnerConf& r);
/// One runner by name and project (either may be empty: any), or the error that says why not.
base::Result<runnerConf> pickRunner(const std::string& configFolder, const std::string& name,
                                    const std::string& project);
/// "h" + 12 hex digits of the SHA-256 of the lower-case host name.
std::string hostID();
std::string hostIDOf(const std::string& host);
/// "HH:MM-HH:MM" as start and end minutes.
base::Result<std::pair<int, int>> parseWindow(std::string_view w);
/// Whether jobs may be taken at the minute of the day `now` (0..1439).
bool inWindowAt(std::string_view window, int now);
/// The same for a point in time, in local time.
bool inWindow(std::string_view window, std::chrono::system_clock::time_point t);
/// A systemd user unit that keeps `vxm runner run` going for the runner.
std::string runnerService(const runnerConf& r, const std::string& exe);
/// The one-minute load average (0 when the system gives none).
double loadAvg();

/// The self-test's outcome; `hide` is the VXM_CONTAIN_HIDE value the jobs must carry.
struct selfTest {
  std::string state, detail, hide;
};
/// The value of VXM_CONTAIN_HIDE for the config folder: its absolute path when `hide` and it
/// exists, else empty.
std::string runnerHide(const std::string& configFolder, bool hide);
/// Runs the probe in the sandbox as a job would run.
selfTest runnerSelfTest(client& c, const std::string& configFolder, const runnerConf& r);

/// A job's output on its way to the service: appended by the copier, taken in pieces.
class runnerLog {
 public:
  static constexpr size_t kPiece = 61440;
  static constexpr size_t kPendingCap = 16u << 20;
  void write(std::string_view s);
  /// At most `max` bytes from the front, cut back to a character boundary when that leaves some.
  std::string take(size_t max = kPiece);
  size_t pending();
  /// Notes output that could not be sent, in its place in the log.
  void unsent(size_t n);

 private:
  std::mutex mu_;
  std::string buf_;
  size_t dropped_ = 0;
};
/// Where a piece of `s` of at most `max` bytes may end without splitting a character.
size_t pieceEnd(std::string_view s, size_t max);

/// The environment a job starts from: ours without the secrets of other tools and of vxm.
std::vector<std::string> runnerBaseEnv(const std::vector<std::string>& env);
/// The job log's line on why a job cannot write in its folder `dir`, or nothing when it can.
std::string jobFolderNote(const std::string& configFolder, const runnerConf& r, const std::string& dir);
/// Deletes the oldest numbered job folders until five remain (their labels dropped too); the
/// current job's folder is never one of them.
void runnerTrim(const std::string& configFolder, const std::string& work, int64_t current = 0);

/// A runner's connection to the service.
struct runnerAPI {
  client& c;
  runnerConf conf;
  std::string base;     ///< "/api/git/OWNER/PROJECT"
  std::string session;  ///< from the hello

  struct reply {
    int status = 0;
    std::string why;
    base::Error err;
  };
  reply call(const base::Context& ctx, const std::string& path, const std::string& body, const std::string& type,
             json* out);
  reply post(const base::Context& ctx, const std::string& path, const json& body, json* out);
};

/// `vxm runner run`: the claim loop until the context ends (or one job with `once`).
base::Error runnerRun(client& c, const base::Context& ctx, const std::string& configFolder, bool once,
                      const runnerConf& r);
/// The report lines of a job's artifacts after uploading what may be uploaded.
std::string runnerArtifacts(const base::Context& ctx, runnerAPI& api, int64_t job, const std::string& folder);

/// A claim answer read into its parts; an error for one that cannot be a job.
struct claimedJob {
  int64_t id = 0;
  std::vector<std::string> argv;
  std::string tv, token;
  bool byAgent = false;
};
base::Result<claimedJob> claimFrom(const json& v);
/// A job's environment from ours: cleaned, then the job's own variables (later ones win).
std::vector<std::string> jobEnv(const std::vector<std::string>& ours, const runnerConf& r, const claimedJob& j,
                                const std::string& dir, const std::string& hide, const std::string& configFolder);

/// The commands.
std::pair<int, base::Error> jobCmd(client& c, const base::Context& ctx, const args_t& args);
std::pair<int, base::Error> tvCmd(client& c, const base::Context& ctx, const args_t& args);
base::Error runnerCmd(client& c, const base::Context& ctx, const args_t& args);

extern const std::string_view kRunnerHelp, kJobHelp;
std::string_view tvHelp();

/// The options of `vxm tv` up to "--": value options (the first occurrence wins, one given
/// last has none), the "--item" texts, other "--" flags and the positionals.
struct tvArgs {
  std::map<std::string, std::string> values;
  std::vector<std::string> items, flags, pos;
  bool has(const std::string& k) const { return values.count(k) > 0; }
  std::string get(const std::string& k) const {
    auto it = values.find(k);
    return it == values.end() ? "" : it->second;
  }
};
tvArgs tvReadArgs(const args_t& a);
/// One check item from the text of an "--item".
std::pair<std::string, std::string> tvItem(std::string_view t);
/// One job line of `vxm job ls`.
std::string jobLine(const json& j);

/// Writes to the client's standard output.
base::Error put(client& c, const std::string& text);
/// Service text safe to print.
std::string safeText(std::string_view s);
/// A value in its natural text form ("<nil>" when missing).
std::string naturalOf(const json& o, const char* key);

}  // namespace vxm
