// The remote-control pane's own parts: its `vxm remote` jobs, the service page's requests,
// the Sessions page, the device watch and its self-test. Everything here runs on the UI
// thread unless its comment says otherwise; workers only run a child and post its end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// ---- checks on values from pages and files (remote_jobs.cpp)

/// 1 to 80 ASCII letters, digits, "_" or "-"; may begin with "-" (it always follows "id:").
bool id_ok(std::string_view s);
/// The same, not beginning with "-": reaches a command line bare.
bool sid_ok(std::string_view s);
bool life_ok(std::string_view s);
bool date_ok(std::string_view s);
/// "linux" here.
const char* device_kind();
/// "this computer" here.
const char* device_word();
/// Another device's words made safe to show: valid UTF-8, without C0, C1, DEL and bidi
/// controls, at most size-1 bytes.
std::string clean(std::string_view s, size_t size);
/// A string member of the object `text` starts with, decoded and cut (raw bytes as they are).
std::string member(const char* text, const char* key, size_t size);
/// A JSON string literal of valid UTF-8.
std::string js(std::string_view s);

// ---- the module's state

struct state {
  // the Sessions page
  int gen = 0;
  bool page = false, in_agents = false;
  std::string tok, rc_msg;
  // the account and its device folder
  std::string acct_cfg;  ///< the config folder the folder below belongs to
  std::string dir;       ///< the device folder, "" until a status job of this account says it
  // the service page
  std::string site_op;
  bool site_asked = false, site_question = false;
  int site_live = -2;
  // the device watch
  std::string q_req, q_fp;
  std::string asked[8];
  unsigned asked_n = 0;
  std::string added_id;
  std::string added_seen[8];
  unsigned added_seen_n = 0;
  std::string driven;
  bool watching = false;
  std::string auto_dir, dw_dir;
  // list ops whose job runs, one per kind and account: the page's requests (id and page
  // generation) waiting for its reply
  struct waiter {
    std::string op, cfg;
    std::vector<std::pair<long long, int>> ids;
  };
  std::vector<waiter> waiting;
  // the self-test mode (and, with `fixed_account`, the unit tests' own account)
  bool test = false, fixed_account = false;
  /// The unit tests read what the pages would receive (the page's JSON, whether it goes to the
  /// Agents page); unset, it goes to the pages.
  std::function<void(const std::string&, bool)> posted;
  std::string t_dir, t_email;
  std::string test_argv, test_effect;
  int test_answer = -1;
};
state& st();
/// The current device watch generation: the UI thread raises it, each loop reads it per round.
std::atomic<int>& dw_gen();

/// Asks natively (or records the question in the self-test mode) and hands the answer on.
void ask(const std::string& title, const std::string& text, const std::string& yes, const std::string& no,
         std::function<void(int)> done);

// ---- jobs (remote_jobs.cpp)

/// The signed-in account's config folder and name; false when nobody is signed in.
bool account(std::string& cfg, std::string& name);
/// Starts `vxm --config-dir DIR remote ARGS...`; `op` names a page list op whose later
/// requests wait for this job's reply. True when started (or recorded in the test mode).
bool job_spawn(long long id, const std::vector<std::string>& args, int limit_ms, bool quiet,
               const std::string& op = "");
/// The verb of an argument list: the word after the first "remote" among arguments 2 to 13.
std::string job_verb(const std::vector<std::string>& argv);
/// A failed job's output as the page shows it (the sign-in and not-available texts).
std::string map_failure(const std::string& out);
void reply_raw(long long id, int code, const std::string& text);
/// A message to the main web page, or to the Agents page.
void to_page(const std::string& json, bool agents_page = false);
/// The list op's job of the signed-in account runs: the page's request `id` (0 for none)
/// waits for its reply. True when one runs.
bool join_waiting(const std::string& op, long long id);
/// A new account (or none): the device folder and what was shown for the old one go.
void account_changed(const std::string& cfg);

// ---- the service page (remote_site.cpp)

std::string site_state_json(const char* status);
void site_state();
void site_done(const std::string& op, bool ok, const std::string& text);
/// A job of the service page's actions ended.
void site_job_done(int status, const std::string& out);

// ---- the Sessions page (remote_page.cpp)

void page_forget();
/// A visible terminal on `remote new TARGET` or `remote attach TARGET SESSION`; `done` as for
/// desk_remote_term_session.
void open_terminal(const std::string& target, const std::string& session,
                   std::function<void(bool ok, const std::string& err)> done);
const char* sessions_html();

// ---- the device watch (remote_watch.cpp)

void watch_tick();
/// The two texts for this device's waiting join; both empty without a record.
void join_words(const char* record, std::string& where, std::string& hint);
std::string added_words(std::string_view name, std::string_view where);
void auto_on();

}  // namespace remote
