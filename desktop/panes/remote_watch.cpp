// The device watch: while an account is signed in, the app keeps its background `vxm` runs
// going and reads what remote control leaves in the account's device folder every 2 s, so the
// person sees a device asking to join, a device that joined by itself, where to approve this
// computer while it waits, and who drives it now.
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"
#include "remote.h"

namespace remote {

namespace {

// The result holds at most `size` bytes, so callers never see what lies beyond that limit in a
// longer file.
std::string read_small(const std::string& path, size_t size) {
  std::string buf(size, '\0');
  size_t n = plat_read_file(path.c_str(), buf.data(), buf.size());
  buf.resize(n);
  return buf;
}

// This is a text search, not a JSON lookup: it finds the id under whatever key it stands. The
// quotes make it match whole strings, so `ab` is not found in `"abc"`.
bool has_quoted(const std::string& text, const std::string& id) {
  return !id.empty() && text.find("\"" + id + "\"") != std::string::npos;
}

// `ring` must point to eight strings. An empty id never matches, so slots that are still empty
// cannot count as a hit.
bool in_ring(const std::string* ring, const std::string& id) {
  for (int i = 0; i < 8; i++)
    if (!id.empty() && ring[i] == id) return true;
  return false;
}

// The key is checked first because another question may have taken the place by now, and that one
// has to stay.
void clear_added_question() {
  if (desk_tabs_ask_key() == "rc-added") desk_tabs_ask("", "", "", "");
}

// Handles one added device at a time: it first retires the notice on screen if its reason is gone,
// then looks for the next device to announce. `added_id` is the device the notice is about, empty
// when there is none.
void added_notice(const std::string& pending) {
  state& s = st();
  if (!s.added_id.empty() &&
      (pending.empty() || !has_quoted(pending, s.added_id) || in_ring(s.added_seen, s.added_id))) {
    s.added_id.clear();
    clear_added_question();
  }
  // The notice still stands, so further devices wait for a later tick.
  if (!s.added_id.empty()) return;
  const char* added = agents::j_get(pending.c_str(), "added");
  for (int i = 0;; i++) {
    const char* e = agents::j_at(added, i);
    if (!e) return;
    if (*e != '{') continue;
    std::string id = member(e, "id", 90);
    if (!id_ok(id) || in_ring(s.added_seen, id)) continue;
    std::string shown = desk_tabs_ask_key();
    // Another question is on screen. Nothing has been recorded yet, so the same device is found
    // again on the next tick.
    if (!shown.empty() && shown != "rc-added") return;
    s.added_id = id;
    std::string words = added_words(clean(member(e, "name", 400), 80), clean(member(e, "where", 400), 80));
    desk_tabs_ask("rc-added", words.c_str(), "Remove",
                  "Your setting \"Approve my new computers automatically\" let this computer join your devices. "
                  "Remove takes it out and ends its sign-in.");
    return;
  }
}

void approve_answer(int yes) {
  state& s = st();
  // The request is copied and cleared before anything else, so one answer acts once and the next
  // tick is free to ask about another device.
  std::string req = s.q_req, fp = s.q_fp;
  s.q_req.clear();
  s.q_fp.clear();
  // `join_question` empties `q_req` when a request is withdrawn, so an answer to a question left
  // on screen ends here.
  if (req.empty() || s.dir.empty()) return;
  // The file is read again because the request can have gone since the last tick.
  if (!has_quoted(read_small(s.dir + "/pending.json", 16384), req)) return;
  // The fingerprint passed along is the one shown in the question, so the run gets the value the
  // person compared.
  if (yes) job_spawn(0, {"approve", req, "--expect", fp}, 60000, true);
  else job_spawn(0, {"deny", req}, 60000, true);
}

// A non-empty `q_req` means that a question is open, and no second one is asked until it is
// answered or withdrawn.
void join_question(const std::string& pending) {
  state& s = st();
  if (!s.q_req.empty()) {
    // A withdrawn request leaves its question without effect (a modal one stays until answered).
    if (!has_quoted(pending, s.q_req)) {
      s.q_req.clear();
      s.q_fp.clear();
    }
    return;
  }
  const char* list = agents::j_get(pending.c_str(), "pending");
  for (int i = 0;; i++) {
    const char* e = agents::j_at(list, i);
    if (!e) return;
    if (*e != '{') continue;
    std::string req = member(e, "req", 100), fp = member(e, "fingerprint", 100);
    if (!sid_ok(req) || !sid_ok(fp) || agents::j_true(agents::j_get(e, "auto")) || in_ring(s.asked, req)) continue;
    // The ring keeps the last eight requests asked about: with `asked_n` at 8, the ninth goes into
    // slot 0 and pushes out the first. The request is noted before the question opens, so it is
    // not asked again on the next tick whatever the answer.
    s.asked[s.asked_n % 8] = req;
    s.asked_n++;
    // Both fields are set before `ask`, because `approve_answer` takes the request and fingerprint
    // from them.
    s.q_req = req;
    s.q_fp = fp;
    std::string name = clean(member(e, "name", 400), 80), kind = clean(member(e, "kind", 100), 16);
    std::string replaces = clean(member(e, "replaces", 800), 160);
    std::string text;
    if (!replaces.empty())
      text = "\xE2\x80\x9C" + name + "\xE2\x80\x9D (" + kind + ") is back with new keys. It shows " + fp +
             " on its screen.\n\nApprove only if that is your device. Its old entry (" + replaces +
             ") is replaced, so it is listed once.";
    else
      text = "\xE2\x80\x9C" + name + "\xE2\x80\x9D (" + kind + ") wants to join your devices. It shows " + fp +
             " on its screen.\n\nApprove only if that is your device. It will be able to drive your devices that "
             "have remote control on.";
    ask("Approve a new device?", text, "Approve", "Deny", approve_answer);
    return;
  }
}

// A session a peer left running is listed too, marked "detached": nobody drives through it
// until the peer comes back, so it does not count.
std::string peer_driving(const std::string& dir) {
  // The first entry not marked detached wins: with a detached A followed by B and C, the result is
  // B's name. An empty string means nobody drives.
  std::string active = read_small(dir + "/active.json", 8192);
  const char* list = agents::j_get(active.c_str(), "driving");
  for (int i = 0;; i++) {
    const char* e = agents::j_at(list, i);
    if (!e || *e != '{') return "";
    if (!agents::j_true(agents::j_get(e, "detached"))) return clean(member(e, "peer_name", 800), 200);
  }
}

// Returns -1 without a device folder, 0 when `active.json` is absent or old, and 1 when it was
// written less than 12 s ago. A file 11 s old gives 1, one 12 s old gives 0.
int liveness(const std::string& dir) {
  if (dir.empty()) return -1;
  long long m = plat_file_mtime((dir + "/active.json").c_str());
  if (m <= 0) return 0;
  return static_cast<long long>(time(nullptr)) - m < 12 ? 1 : 0;
}

// Runs on a worker, so it takes its strings by value and does not depend on the UI thread's state.
void dw_loop(std::string cfg, std::string name, std::string vxm, int gen) {
  std::string buf(65536, '\0');
  // A stale generation only delays the end by one round: the UI thread alone writes it.
  while (gen == dw_gen().load(std::memory_order_relaxed) && !plat_stopping()) {
    std::string env = env_block_for(cfg.c_str(), name.c_str());
    const char* argv[] = {vxm.c_str(), "--config-dir", cfg.c_str(), "device", "watch", "--keep", nullptr};
    int code = 0;
    plat_run(argv, env.c_str(), 1, 2147483647, buf.data(), buf.size(), &code);
    // The pause keeps a `vxm` that exits at once from being started over and over without a break.
    // A sleep that reports false ends the loop.
    if (!plat_sleep_ms(30000)) break;
  }
}

}  // namespace

void join_words(const char* record, std::string& where, std::string& hint) {
  where.clear();
  // Both texts are emptied up front, so each early return below leaves them empty for the banner.
  hint.clear();
  if (!record || *record != '{') return;
  std::string phone = member(record, "phone", 24), fp = member(record, "fingerprint", 40);
  std::string name = clean(member(record, "name", 480), 120);
  bool autojoin = agents::j_true(agents::j_get(record, "auto"));
  // A record with none of these keys, such as `{}`, describes no waiting request and gives no
  // words.
  if (phone.empty() && fp.empty() && name.empty() && !autojoin && !agents::j_get(record, "req")) return;
  std::string word = device_word();
  // The automatic case goes first because nobody has to approve anything, whatever else the record
  // holds.
  if (autojoin) {
    where = "Joining your devices";
    hint = "Your setting \"Approve my new computers automatically\" covers " + word +
           "; a device in your group adds it in a moment.";
    return;
  }
  const char* on = phone == "iphone"    ? "your iPhone"
                   : phone == "android" ? "your Android phone"
                                        : "another of your devices";
  where = "Approve " + word + " on " + on;
  hint = std::string("Remote control waits for a yes. Open Vexmoor on ") +
         (phone.empty() ? "a computer or phone already in your group" : "your phone") + " and tap Approve on \"" +
         (name.empty() ? word : name) + "\"; both show " + (fp.empty() ? std::string("the same code") : clean(fp, 40)) +
         ".";
  if (where.size() > 119) where.resize(119);
  hint = clean(hint, 400);
}

// Builds the notice's text: `Lap` and `Oslo` give "Added Lap (Oslo)", and two empty values give
// "Added a computer".
std::string added_words(std::string_view name, std::string_view where) {
  std::string t = "Added ";
  t += name.empty() ? std::string_view("a computer") : name;
  if (!where.empty()) {
    t += " (";
    t += where;
    t += ")";
  }
  return t;
}

// One round of the watch, posted to the UI thread. `driver` starts empty, so losing the device
// folder also clears the name of whoever drove before.
void watch_tick() {
  state& s = st();
  std::string driver;
  if (!s.dir.empty() && !s.test) {
    // Both calls below get the same text, so they judge the same state of the file.
    std::string pending = read_small(s.dir + "/pending.json", 16384);
    added_notice(pending);
    join_question(pending);
    std::string where, hint;
    std::string join = read_small(s.dir + "/join.json", 4096);
    join_words(join.c_str(), where, hint);
    desk_tabs_join_banner(where.c_str(), hint.c_str());
    driver = peer_driving(s.dir);
  }
  if (s.site_asked && !s.page) {
    int live = liveness(s.dir);
    if (live != s.site_live) {
      // -2 is a value `liveness` never returns. It marks that no reading was taken yet, so the
      // first one is only stored and later changes refresh the page.
      if (s.site_live != -2) site_state();
      s.site_live = live;
    }
  }
  // The title and tabs are touched only on a change, not on each 2 s round.
  if (driver != s.driven) {
    s.driven = driver;
    desk_title_refresh();
    desk_tabs_driven_changed();
  }
}

// `auto_dir` names the account whose run is under way and keeps a second one from starting beside
// it. It is set before the worker starts and cleared when the run ends or no worker could be had.
void auto_on() {
  state& s = st();
  std::string cfg, name;
  if (s.test || desk_remote_environment().no_auto_remote || !account(cfg, name) || s.auto_dir == cfg) return;
  std::string vxm = find_vxm();
  if (vxm.empty()) return;
  s.auto_dir = cfg;
  std::string env = env_block_for(cfg.c_str(), name.c_str());
  bool ok = desk_worker([vxm, cfg, env] {
    std::string buf(524288, '\0');
    const char* argv[] = {vxm.c_str(), "--config-dir", cfg.c_str(), "remote",      "on",
                          "--auto",    "--keep",       "--kind",    device_kind(), nullptr};
    int code = 0;
    plat_run(argv, env.c_str(), 1, 2147483647, buf.data(), buf.size(), &code);
    // The state belongs to the UI thread, so the worker posts the change. The folder is compared
    // because the account may have changed meanwhile: a run for A that ends late must not clear
    // the mark set for B.
    desk_post_ui([cfg] {
      // A run that failed leaves room for the next start to try again.
      if (st().auto_dir == cfg) st().auto_dir.clear();
      desk_agents_start();
    });
  });
  if (!ok) s.auto_dir.clear();
}

}  // namespace remote

using namespace remote;

// Can be called again, for instance after a change of account: the status run is skipped while one
// is waiting, and `watching` keeps the 2 s loop single.
void desk_remote_start() {
  state& s = st();
  std::string cfg, name;
  account_changed(account(cfg, name) ? cfg : "");
  // A status run of this account that is still going (the Sessions page's) sets the folder
  // too: with a `vxm` that hangs, one stays the only one.
  if (!join_waiting("status", 0)) job_spawn(0, {"status", "--json"}, 60000, true, "status");
  if (!s.watching && !s.test) {
    // The worker only keeps time. The work is posted, because `watch_tick` uses state that the UI
    // thread owns.
    s.watching = desk_worker([] {
      while (plat_sleep_ms(2000)) desk_post_ui([] { watch_tick(); });
    });
  }
}

void desk_remote_auto_on() { auto_on(); }

void desk_remote_watch_on() {
  state& s = st();
  const desk_remote_env& e = desk_remote_environment();
  std::string cfg, name;
  if (e.no_device_watch.starts_with("1") || !account(cfg, name) || s.dw_dir == cfg) return;
  // In test mode the command line is recorded and nothing is started.
  if (s.test) {
    s.test_argv = "--config-dir " + cfg + " device watch --keep";
    return;
  }
  std::string vxm = find_vxm();
  if (vxm.empty()) return;
  s.dw_dir = cfg;
  // `fetch_add` returns the old value, so the added 1 gives this loop's own generation. With the
  // counter at 4 the new loop gets 5, and a loop holding 4 ends at its next check.
  int gen = dw_gen().fetch_add(1, std::memory_order_relaxed) + 1;
  desk_worker([cfg, name, vxm, gen] { dw_loop(cfg, name, vxm, gen); });
}

int desk_remote_live() { return liveness(st().dir); }

const char* desk_remote_driven() { return st().driven.c_str(); }

void desk_remote_added_remove() {
  state& s = st();
  if (s.added_id.empty()) return;
  job_spawn(0, {"revoke", "id:" + s.added_id, "--yes"}, 60000, true);
  // The revoke runs in the background, so `pending.json` can still list the device for a while.
  // Noting the id here keeps `added_notice` from announcing it again.
  s.added_seen[s.added_seen_n % 8] = s.added_id;
  s.added_seen_n++;
  s.added_id.clear();
  desk_tabs_ask("", "", "", "");
}
