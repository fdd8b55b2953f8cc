// The Agents pane's own parts: the raw JSON readers every part uses, the helper link, the host
// facts the dispatcher keeps, the chat page's relays and the restart record. Everything here
// runs on the UI thread unless its comment says otherwise.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct plat_child;

namespace agents {

// ---- JSON read straight off a line, without building a tree

/// The value of `key` at the top level of the object `text` begins with; null when absent.
const char* j_get(const char* text, const char* key);
/// A string value decoded, at most size-1 bytes (an escaped character is kept whole or left
/// out); "" when the value is no string.
std::string j_str(const char* value, size_t size);
long long j_num(const char* value, long long def);
bool j_true(const char* value);
/// Just past the value at p; null at a premature end.
const char* j_skip(const char* p);
/// The i-th element of an array; null when there is none.
const char* j_at(const char* array, int i);
int j_hex4(const char* p);
/// A member of a line read as text (cut to size-1 bytes) or as a number.
inline std::string sget(const char* line, const char* key, size_t size) { return j_str(j_get(line, key), size); }
inline long long nget(const char* line, const char* key, long long def) { return j_num(j_get(line, key), def); }
/// A JSON string literal: tab, LF, CR, quote and backslash escaped, other control bytes as
/// \u00xx, everything else as it is.
void b_js(std::string& out, std::string_view s);
std::string js(std::string_view s);
/// The kind of a line: its top-level "t" when the line is one JSON object and "t" a string,
/// else empty. A "t" inside a nested value is never the line's kind.
std::string line_kind(std::string_view line);
/// ASCII letters, digits, "-", "." and "_" only (empty allowed).
bool id_ok(std::string_view s);

/// A page line re-encoded for the host: a valid JSON object of at most 1 MiB, UTF-8, without
/// duplicate keys, written compact with "t" set to `kind` first and every other member in its
/// order. Empty when the line fails.
std::string reencode(std::string_view line, std::string_view kind);

// ---- the link (agents_link.cpp)

struct link_state {
  std::shared_ptr<plat_child> child;
  std::atomic<int> gen{0};  ///< read by the reader threads
  bool hello_sent = false;
  std::string acct;
  bool xd_spoke = false;
  bool hr_on = false;
  bool page_up = false;
  bool selftest_child = false;  ///< the self-test's stand-in for a running helper
};
link_state& link();

void hello_when_needed();
bool helper_runs();
/// The `vxm` the app runs; empty when none.
std::string find_cli();
void to_host(const std::string& line);
int write_raw(const std::string& line);
void account_to_host();
void helper_restart();
int child_pid();

// ---- the host facts (agents_dispatch.cpp)

struct host_facts {
  bool shim_said = false;
  int shim_pid = 0;
  long long shim_built = 0;
  bool keeper_old = false;
  int keeper_old_live = 0;
  int hx_live = 0;
  std::string hx_names;
  bool hx_seen = false;
  bool state_hx = false;
  bool shim_replaced = false;
  int ask_rid = 0;
  int live_tab[128] = {};
  int live_n = 0;
  std::string want_prov, want_sid;
};
host_facts& facts();
/// Clears what belongs to one child (a restart).
void facts_clear_child();

void line_ui(const std::string& line);
void shim_line(const char* line);
int hx_live_names(const char* line, std::string& out, size_t size);
void live_add(int tab);
void live_remove(int tab);

// ---- the chat relays (agents_relay.cpp)

struct relay_state {
  struct run {
    std::string id;
    double at = 0;
  };
  run runs[64];
  double hx_last_ms = 0;
  bool hx_probe = false;
  bool xd_replace = false;
  bool xd_ready_arm = false;
  std::string xd_wait_id;
  int xd_wait_gen = 0;
  long long xd_since_unix = 0;
  std::string chat_list_last;
  std::string stale_old_last;
};
relay_state& relay();
void relay_clear_child();

void hx_run_add(std::string_view id, double now);
void hx_run_done(std::string_view id, double now);
/// Running commands at `now` (older ones dropped).
int hx_running(double now);
int hx_busy(double now, double window_ms, std::string& text);
void hx_probe_answer(const char* line);
void hx_page_stale(bool restarting, bool declined);
void hx_page_stale_old();
void xd_reply_seen(const char* line);
std::string xd_helper_reply_json(std::string_view id, std::string_view since, int live, std::string_view names);
void post_chat_list(const char* line);
void dbg_ask(const char* line);
std::string text_old_keeper(int n, std::string_view names);
std::string text_older_version(int n, std::string_view names);

// ---- the restart (agents_restart.cpp)

struct restart_record {
  int phase = 0;  ///< idle asked declined waiting restarted error
  int src = 0;    ///< menu cli auto
  bool asking = false, waiting = false, await_shim = false, auto_done = false;
  int old_shim_pid = 0, new_shim_pid = 0;
  std::string req, line;
  double wait_until = 0;
  double started_at = 0;
  long long shim_since = 0;
  bool shim_mine = false;
};
restart_record& hr();
void hr_thread_start();
void hr_set(int phase, const std::string& line);
int hr_ends(std::string& names);
std::string hr_text(bool agent, int ends, std::string_view names, int running);
/// The new shim named its pid after a restart.
void hr_shim_seen(int pid);

/// A pane's self-test report: one line per check, "ok  " or "FAIL", the pane's word and the
/// check's sentence; lines that do not fit are left out, the count of failures stays right.
struct report_lines {
  char* out;
  size_t size;
  const char* word;
  size_t used = 0;
  int failed = 0;
  void add(bool ok, const char* sentence);
};

// ---- the Agents page (agents_page.cpp)

/// Posts a message (a JSON object's text) to the Agents page; dropped while it is not up.
void agents_page_post(const std::string& line);
/// Posts an agents.select message, kept (when at most 95 bytes) for the page's next hello.
void select_post(const std::string& message);
/// The test mode: with a log, requests write what they would do there ("open URL", "host
/// LINE", "reply MESSAGE", ...) instead of doing it; null ends it.
void page_test_record(std::string* log);
/// Serves one request of the page (its JSON text).
void desk_agents_message(const char* text);
/// The origin rule: a page message's sender and a load of the page's view.
bool desk_agents_message_allowed(const char* url);
bool desk_agents_nav(const char* url);
/// The page's origin, "vxm-agents://agents/".
extern const char kAgentsOrigin[];
/// Whether a page kind beginning "h." is one the page may send to the host.
bool page_host_kind(std::string_view kind);

}  // namespace agents
