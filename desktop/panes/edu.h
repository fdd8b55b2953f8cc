// The RED UVE pane's parts: the page's requests and their rules, the tool catalogue and its
// probes, the visible runs, the GitHub and local-repository jobs and the self-test. Everything
// runs on the UI thread unless its comment says a worker runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "edu_shell.h"

// ---- what the shell and the remote-control pane call

/// The one entry for the page's messages (UI thread), once the host knows they come from the
/// page itself.
void desk_edu_message(const char* json);
/// Stops all of the pane's work: a new generation, no queued probe, no busy job, workers told
/// to end (closing never waits more than 3 s for them).
void desk_edu_stop();
/// 1 when `url` is the page itself (its origin, then nothing, "#...", "index.html" or
/// "index.html#...").
int desk_edu_message_allowed(const char* url);
/// The navigation rule: kind 1 the main frame, 0 a frame, -1 unknown; 0 allow, 1 cancel,
/// 2 cancel and open in the browser.
int desk_edu_nav(const char* url, int kind);
/// The embedded page.
const char* desk_edu_html();
/// The pane's self-test lines after `report`'s text (at most `room` bytes); the failures.
int desk_edu_selftest(char* report, size_t room);

namespace edu {

// ---- module state (edu_requests.cpp)

struct edu_state {
  std::string g_home, g_desktop;
  int g_gh_status_busy = 0, g_gh_repos_busy = 0, g_local_busy = 0;
  int g_work_generation = 0;
  bool g_test = false;
  std::string g_test_effect, g_test_reply;
  int g_test_replies = 0;
  /// Where replies go outside test mode: the page host's post (dropped while none is set).
  std::function<void(const std::string&)> sink;
};
edu_state& state();

/// Test mode keeps at most this much of an effect or a reply.
constexpr size_t kTestRoom = 4095;

/// Posts a reply to the page (test mode: records it).
void post(const std::string& text);
/// {"t":"edu.refused","what":..,"error":..}
void refuse(const char* what, const char* error);
/// Sets the test effect (cut to its room).
void effect(std::string_view text);
void effect_add(std::string_view text);
/// Fills the home and Desktop folders when they are empty and test mode is off.
void fill_folders();

// ---- the pane's JSON reading and writing

/// Length of the valid UTF-8 sequence at p (1 to 4), or 0.
int utf8_len(const unsigned char* p, size_t left);
bool utf8_valid(std::string_view s);
/// `text` as a JSON string literal, bytes that start no valid UTF-8 sequence as "?".
void b_text(std::string& buf, std::string_view text);
std::string quote(std::string_view text);
/// The top-level string `key` whose written length is below `size`, decoded and valid UTF-8;
/// false and "" otherwise (never cut).
bool field_str(const char* json, const char* key, std::string& out, size_t size);
/// Lower-case ASCII letters, digits, "_" or "-", 1 to 40 bytes.
bool id_ok(std::string_view id);

// ---- the rules that keep the page's wishes in bounds

bool url_ok(std::string_view url);
/// `path` is `home` or below it: split at "/", no ".." segment, no byte below 0x20.
bool path_inside_home(std::string_view home, std::string_view path);
bool path_spelling_inside_home(std::string_view path);
/// Both resolve and the resolved path is inside the resolved home; the resolved path in `out`.
bool path_really_inside_home(std::string_view path, std::string& out);
void outside(const std::string& url);
void reveal(const std::string& path);

// ---- background jobs (edu_requests.cpp)

/// What a job gets: the probe environment block and PATH, the home and its generation.
struct edu_job {
  std::string env, path, home;
  int generation = 0;
};
/// A job's answer, posted to the UI thread.
struct edu_reply {
  std::string text;
  int* busy = nullptr;
  int generation = 0;
};
void start_job(void (*fn)(edu_job*), int* busy);
/// On a worker: hands the answer to the UI thread, where an older generation is dropped.
void hand_reply(edu_reply* reply);

// ---- the tool catalogue and probes (edu_probes.cpp)

struct probe_cmd {
  const char* program;
  const char* args[5];
};
struct tool_row {
  const char* id;
  probe_cmd probe;      ///< the default probe
  probe_cmd win_probe;  ///< used on Windows when it has a program
  const char* version_arg;
  const char* mac_install;
  const char* win_install;
  const char* linux_install;
  probe_cmd linux_probe;  ///< used here when it has a program
};
extern const tool_row DESK_EDU_TOOLS[20];
struct app_row {
  const char* id;
  const char* mac_bundle;
  const char* win_places[3][2];
  const char* linux_programs[2];
};
extern const app_row EDU_APPS[5];
const tool_row* find_tool(std::string_view id);
/// The command this build installs the tool with ("" none).
const char* install_command(const tool_row& row);

void do_probe(const char* json);
/// The probe PATH: the test hook, else the person's folders, the fixed ones, the saved PATH
/// read fresh and the app's own, joined with ":". Any thread, once the folders are filled.
std::string path_list();
void path_add(std::string& buf, std::string_view entry);
/// NAME=VALUE\0...\0 for the probes and jobs: PATH first, then the allowed variables.
std::string env_block(const std::string& path);
/// The block as `program` gets it: the GitHub variables reach only gh, the SSH agent only git
/// and gh.
std::string env_for(const std::string& block, std::string_view program);
/// The value of `name` in a block, or null.
const char* env_lookup(const std::string& block, std::string_view name);
/// A bare name found on `path` as an executable non-folder; "" when none.
std::string resolve_exe(std::string_view name, std::string_view path);
bool mac_stub_name(std::string_view platform, std::string_view path);
/// The first line of a program's output: leading blanks skipped, up to NUL, LF or CR, at most
/// `room` bytes, bytes below 0x21 as spaces.
std::string first_line(const char* out, size_t room);
/// One bounded run of `exe` with `args` in the block as `program` gets it; plat_run's result.
int run(const std::string& exe, const std::vector<std::string>& args, const std::string& env, int merge_stderr,
        int limit_ms, std::string& out, size_t room, int* code);
/// The queue's state (UI thread).
int probes_waiting();
int probes_running();
void probes_reset();

// ---- installs and visible runs (edu_install.cpp)

void do_install(const char* json);
/// What became of a visible run: started, or not with the reason.
using run_done = std::function<void(bool ok, const std::string& error)>;
/// Asks, then starts `command` in a terminal window. The probe PATH (and, with `needs`, that
/// program on it) is found on a worker; the question and the terminal follow on the UI thread,
/// where `done` runs unless the pane stopped meanwhile. Test mode answers at once.
void run_visibly(const std::string& title, const std::string& command, const char* needs, run_done done);

// ---- GitHub and local repositories (edu_repos.cpp)

void gh_status_thread(edu_job* job);
void gh_repos_thread(edu_job* job);
void local_repos_thread(edu_job* job);
void do_gh_login();
bool gh_repos_json(const char* text, std::string& buf);
/// A remote URL without the user name and password before its host.
std::string remote_clean(std::string_view url);
/// The projects folder on the Desktop, resolved and inside the home; "" when not.
std::string projects_dir(bool create);

/// The page messages that must be refused (the last one for its text, the others as malformed).
extern const char* const kEduMalformed[21];

// ---- the page host's pure rules (edu_nav.cpp)

/// The host the page folder is served under; no real site has it.
extern const char* const EDU_HOST;
/// The video site's no-cookie player, the one outside origin the page may frame.
extern const char* const EDU_PLAYER_HOST;
/// The page's origin: the custom scheme, "://", EDU_HOST and "/".
const std::string& edu_origin();

}  // namespace edu
