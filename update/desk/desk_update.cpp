// The desktop app's updates: the start-up with its trial and automatic install, the hand-over
// to a new build, Update now with "update-now.json" and "update-now.last", and the tick that
// serves `vxm desk update` and reports the outcome a previous process started.
#include "deskupdate/desk_update.h"

#include "desk_update_record.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "deskshell/desk.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"
#include "plat/proc.h"
#include "plat/ptyjob.h"
#include "plat/signals.h"
#include "platgtk/plat.h"
#include "update/vu.h"

int desk_should_close();

// The version and key this build carries, as plain bytes in the file, so that a copy can be
// stamped with another version or key (scripts/stamp-update.py).
#ifndef VEXMOOR_UPDATE_KEY
#define VEXMOOR_UPDATE_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif
extern "C" {
// The array sizes leave room for a terminating zero: 23 characters of marker and up to 40 of
// version make 63 of 64, and 19 and 64 make 83 of 84. The attribute keeps the arrays in the
// binary. A change of a marker's length must be repeated in the vu_marker_text calls.
[[gnu::used]] const char VU_VERSION_BLOB[64] = "VEXMOOR-UPDATE-VERSION=0.1.0";
[[gnu::used]] const char VU_KEY_BLOB[84] = "VEXMOOR-UPDATE-KEY=" VEXMOOR_UPDATE_KEY;
}

// One record for the whole process, made at first use. The UI thread and the workers share it; the
// facts in cfg.run are changed here under run_mu, and cfg.busy is claimed with an atomic exchange.
DeskUpdate& du() {
  static DeskUpdate d;
  return d;
}

std::string du_file(const char* name) { return std::string(desk_data_dir()) + "/" + name; }

int64_t du_now() { return static_cast<int64_t>(time(nullptr)); }

// Counts bytes. The limits its callers pass fit the fixed fields these values go through later,
// such as 47 for the 48-byte buffers in un_parse_last.
std::string du_cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

void du_pane_log(const char* kind, const std::string& text) {
  std::string log = plat::getEnv("VEXMOOR_DESK_PANE_LOG");
  if (log.empty()) return;
  // Appends, so earlier entries stay. The "e" closes the file in programs this process starts, so
  // a new build does not inherit it.
  if (FILE* f = fopen(log.c_str(), "ae")) {
    fprintf(f, "== %s\n%s\n", kind, text.c_str());
    fclose(f);
  }
}

namespace {

void unlink_file(const std::string& p) { (void)plat::removeFile(p); }

// The whole value must be a number of zero or more. "90" is taken; "90s" and "-5" give the
// default.
double env_number(const char* name, double def) {
  std::string v = plat::getEnv(name);
  if (v.empty()) return def;
  char* end = nullptr;
  double d = strtod(v.c_str(), &end);
  return end && *end == 0 && d >= 0 ? d : def;
}

// The version cut after its third part.
std::string three_parts(const std::string& v) {
  size_t dots = 0;
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == '.' && ++dots == 3) return v.substr(0, i);
  return v;
}

// This process's arguments after the program's name, as it was started.
std::vector<std::string> own_args() {
  std::vector<std::string> out;
  auto raw = base::readFile("/proc/self/cmdline", 1 << 20);
  if (!raw) return out;
  size_t i = 0;
  bool first = true;
  while (i < raw->size()) {
    size_t z = raw->find('\0', i);
    if (z == std::string::npos) z = raw->size();
    if (!first) out.push_back(raw->substr(i, z - i));
    first = false;
    i = z + 1;
  }
  return out;
}

// Starts the update target, or this executable when no target is set, with the arguments this
// process got. The new session lets the child live on when this process or its terminal ends.
bool start_target(plat::Process& child) {
  plat::SpawnOptions o;
  o.program = du().cfg.target.empty() ? plat::executablePath() : du().cfg.target;
  o.args = own_args();
  o.newSession = true;
  return !plat::startChild(o, child);
}

// The pidfd is preferred because it stays tied to this one process, while a plain number can be
// given to another after the child ends. The wait then collects the killed child.
void kill_child(plat::Process& child) {
  if (child.pidfd.valid()) (void)plat::pidfdSignal(child.pidfd.get(), plat::sigKill);
  else plat::killPid(child.pid, plat::sigKill);
  (void)plat::waitProcess(child);
}

// A path above 1023 bytes is passed over rather than cut, since a cut path would name a different
// file.
std::string boot_target() {
  std::string t = plat::getEnv("VEXMOOR_UPDATE_TARGET");
  if (!t.empty() && t.size() <= 1023) return t;
  return plat::executablePath();
}

std::string reason_line(const std::string& from, const std::string& off) {
  std::string why = off == "dir"                                 ? "it cannot write next to its own folder"
                    : off == "translocated" || off == "readonly" ? "move it into Applications and open it from there"
                                                                 : "this build was made from source";
  return "Vexmoor " + from + " cannot update itself: " + why;
}

}  // namespace

// ---- escaping and the files -------------------------------------------------------------

std::string un_escape(std::string_view s, size_t cap) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() >= cap) break;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Reads "now abc-1" as verb "now" and id "abc-1". A word longer than its limit loses its end, and
// the lost characters are skipped so they do not turn into the next word. A blank text gives
// false.
bool un_parse_req(std::string_view text, std::string& verb, std::string& id) {
  text = text.substr(0, 79);
  size_t i = 0;
  auto word = [&](size_t cap) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) i++;
    std::string w;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
      if (w.size() < cap) w += text[i];
      i++;
    }
    return w;
  };
  verb = word(11);
  id = word(47);
  // The id goes into the JSON file and the next process's file: only plain characters.
  for (char c : id)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') id.clear();
  return !verb.empty();
}

// Returns 0 when there is no file, 1 when it was read, and 2 when it was there but could not be
// read within the limit. The file is removed before its text is used, so a request or a saved
// outcome is acted on once.
int un_take_file(const std::string& path, size_t limit, std::string& text) {
  text.clear();
  auto got = base::readRegularFile(path, limit);
  if (!got && base::isNotExist(got.error())) return 0;
  // Left in place, a file too big to read would be met again every tick, for ever.
  std::error_code ec;
  std::filesystem::remove(path, ec);  // a link itself, a file, an empty folder
  if (!got) return 2;
  text = std::move(*got);
  return 1;
}

bool un_parse_last(std::string_view text, std::string& from, std::string& to, long long& when, std::string& req) {
  std::string t(text.substr(0, 299));
  char a[48] = "", b[48] = "", d[48] = "";
  long long w = 0;
  int n = sscanf(t.c_str(), "%47s %47s %lld %47s", a, b, &w, d);
  if (n < 3) return false;
  from = a;
  to = b;
  when = w;
  req = n >= 4 && strcmp(d, "-") != 0 ? d : "";
  return true;
}

// ---- facts and the JSON file --------------------------------------------------------------

un_facts_rec un_facts() {
  DeskUpdate& d = du();
  un_facts_rec f;
  f.running = d.cfg.version;
  vu_state st = d.cfg.enabled ? vu_state_load(d.cfg) : vu_state{};
  vu_config::run_facts run = vu_progress_get(d.cfg);
  int64_t released = run.released;
  if (!run.latest.empty()) {
    f.latest = run.latest;
    f.notes = run.notes;
  } else if (d.cfg.enabled) {
    auto text = base::readFile(vu_path(d.cfg, "manifest"), 65535);
    vu_manifest m;
    std::string err;
    if (text && vu_manifest_parse(*text, d.cfg.pub, m, err)) {
      f.latest = m.version;
      f.notes = m.notes;
      released = m.released;
      // The check thread works on the same run facts, so the write takes their lock.
      std::lock_guard lk(d.cfg.run_mu);
      d.cfg.run.released = m.released;
    }
  }
  f.latest = du_cut(f.latest, 47);
  f.notes = du_cut(f.notes, 159);
  if (!f.latest.empty() && released > 0) {
    time_t t = static_cast<time_t>(released);
    struct tm tm;
    // The date is made in UTC, so a release shows the same day in every time zone.
    gmtime_r(&t, &tm);
    char b[24];
    strftime(b, sizeof b, "%d %b %Y", &tm);
    f.released = b;
  }
  // The verdict is 0 for unknown, 1 for up to date, 2 for available and 3 for an error. The order
  // matters: an old error counts as the verdict only while no latest version is known, and beside
  // an available version it is added only when nothing is staged.
  if (!d.cfg.enabled) {
    f.verdict = 3;
    f.error = "this copy does not update itself";
  } else if (f.latest.empty() && !st.last_error.empty()) {
    f.verdict = 3;
    f.error = st.last_error;
  } else if (f.latest.empty()) {
    f.verdict = 0;
  } else if (!vu_newer(f.latest, f.running)) {
    f.verdict = 1;
  } else {
    f.verdict = 2;
    if (st.avail.empty() && !st.last_error.empty()) f.error = st.last_error;
  }
  f.error = du_cut(f.error, 199);
  return f;
}

std::string un_json(const un_facts_rec& f, int phase, const std::string& from, const std::string& to,
                    const std::string& line, const std::string& req, const std::string& copies, long pid) {
  // The order has to match the verdict numbers un_facts sets. The mask at the use keeps the index
  // between 0 and 3.
  static const char* verdicts[] = {"unknown", "uptodate", "available", "error"};
  std::string j = "{\"copies\":\"" + un_escape(copies, 9345) + "\",\"phase\":\"" + kPhaseName[phase] +
                  "\",\"from\":\"" + from + "\",\"to\":\"" + to + "\",\"line\":\"" + un_escape(line, 593) +
                  "\",\"req\":\"" + un_escape(req, 93) + "\",\"version\":\"" + f.running + "\",\"latest\":\"" +
                  f.latest + "\",\"released\":\"" + un_escape(f.released, 33) + "\",\"notes\":\"" +
                  un_escape(f.notes, 353) + "\",\"verdict\":\"" + verdicts[f.verdict & 3] +
                  "\",\"pid\":" + std::to_string(pid) + "}\n";
  return j;
}

void un_write() {
  DeskUpdate& d = du();
  std::string j =
      un_json(un_facts(), d.un.phase, d.un.from, d.un.to, d.un.line, d.un.req, desk_copies_text(), plat::currentPid());
  // The same text is not written twice, so callers may call this freely, even when nothing has
  // changed.
  if (j == d.last_json) return;
  d.last_json = j;
  (void)base::writeFileAtomic(du_file("update-now.json"), j, 0600);
}

namespace {

std::string now_message(bool with_enabled) {
  DeskUpdate& d = du();
  std::string m = "{\"t\":\"update.now\",\"phase\":\"" + std::string(kPhaseName[d.un.phase]) + "\",\"have\":\"" +
                  desk_update_version() + "\",\"to\":\"" + d.un.to + "\",\"line\":\"" + un_escape(d.un.line, 593) +
                  "\"";
  if (with_enabled) m += ",\"enabled\":" + std::string(d.cfg.enabled ? "1" : "0");
  return m + "}";
}

}  // namespace

// The one place where a request changes phase: 1 checking, 2 installing, 3 up to date, 4 ready to
// install, 5 updated, 6 failed or refused. It updates the JSON file and the page together. Because
// it clears unread, a caller that wants unread set must do so afterwards.
void un_set(int phase, const std::string& line) {
  DeskUpdate& d = du();
  d.unread = 0;
  d.un.phase = phase;
  d.un.line = du_cut(line, 259);
  double now = plat_ms();
  // Zero means no end, so the note stays while work goes on. A version that is ready shows for 8
  // seconds and the other outcomes for 12.
  d.un.until = phase == 1 || phase == 2 ? 0 : phase == 4 ? now + 8000 : now + 12000;
  un_write();
  plat_web_post(now_message(false).c_str());
  // An outcome brings at most one alert per request, and only if the request asked for alerts.
  if (d.un.alerts && !d.un.alerted && phase >= 3) {
    // With the strip on, its update note tells the outcome (the tick shows it).
    if (desk_tabs_on() && d.cfg.enabled) return;
    d.un.alerted = true;
    plat_alert("Updates", d.un.line.c_str());
  }
}

namespace {

void un_checked_ui(void*);

// A check the person asked for (Update now, the sheet): it waits for a running check to end,
// notes the time and forgets the last latest version, so the answer is this check's.
void check_as_asked(bool force) {
  DeskUpdate& d = du();
  // busy goes from 0 to 1 in one atomic step, so two threads cannot both find it free. The wait is
  // at most 600 rounds of 200 ms, two minutes, and ends early when the app stops.
  for (int i = 0; i < 600; i++) {
    int expected = 0;
    if (d.cfg.busy.compare_exchange_strong(expected, 1)) break;
    if (!plat_sleep_ms(200)) break;
  }
  d.cfg.busy = 1;
  {
    // The state is read and saved under one lock, so a change another process makes in between is
    // not lost. Without the lock the time is not noted, but the check still runs.
    vu_lock lk(d.cfg);
    if (lk.held()) {
      vu_state st = vu_state_load(d.cfg);
      st.last_check = du_now();
      vu_state_save(d.cfg, st);
    }
  }
  {
    std::lock_guard lk(d.cfg.run_mu);
    d.cfg.run.latest.clear();
  }
  d.cfg.force = force;
  vu_check_now(d.cfg, d.ctx);
  // force is put back before busy is released, so a check that starts next does not inherit it.
  d.cfg.force = false;
  d.cfg.busy = 0;
}

void un_thread(void*) {
  check_as_asked(true);
  plat_post_to_ui(un_checked_ui, nullptr);
}

void end_process() { plat_quit(); }

// Runs on the UI thread when the worker is done. Either there is a version to move to and the app
// hands over, or a line explains why it stays on this one.
void un_checked_ui(void*) {
  DeskUpdate& d = du();
  const std::string have = d.cfg.version;
  vu_state st = vu_state_load(d.cfg);
  int decision = vu_decide(st, have);
  // Decision 1 means a downloaded version still has to be installed; 2 means it is in place
  // already and only a restart is needed.
  std::string target = decision == 1 ? st.avail : decision == 2 ? st.installed : "";
  if (!target.empty()) {
    d.un.to = du_cut(three_parts(target), 47);
    // A plain check stops here and tells that the version is ready, without installing it.
    if (!d.un.now) {
      un_set(4, "Vexmoor " + have + " -> " + d.un.to + " is ready. Update now installs it; your tabs stay.");
      return;
    }
    un_set(2, "Updating Vexmoor " + have + " -> " + d.un.to);
    // Written before the install, because the process that reports the outcome is the next one. A
    // failed install deletes it again, since the failure is told right here.
    std::string last = have + " " + d.un.to + " " + std::to_string(du_now()) + " " +
                       (d.un.req.empty() ? std::string("-") : d.un.req) + "\n";
    (void)base::writeFileAtomic(du_file("update-now.last"), last, 0600);
    if (decision == 1 && !vu_install(d.cfg)) {
      unlink_file(du_file("update-now.last"));
      vu_state after = vu_state_load(d.cfg);
      un_set(6, "Could not install " + d.un.to + " (" + (after.last_error.empty() ? "unknown" : after.last_error) +
                    "). Vexmoor stays on " + have + ".");
      return;
    }
    desk_should_close();
    // A failed hand-over has already rolled back, so the app is started again from its target.
    // This process then ends in both cases, with its window already hidden.
    if (!plat_update_handover(target)) plat_update_spawn_self();
    end_process();
    return;
  }
  // The reasons go from the most general to the most special: updates off, a failed check, then a
  // newer version that did not download or is held back.
  std::string line;
  vu_config::run_facts run = vu_progress_get(d.cfg);
  if (st.mode == "off") {
    line = "Updates are off for Vexmoor " + have + ". Choose Automatic or Ask first in Help, Updates.";
  } else if (run.latest.empty() && !st.last_error.empty()) {
    line = "Could not check for updates (" + st.last_error + "). Vexmoor stays on " + have + ".";
  } else if (vu_newer(run.latest, have)) {
    if (!st.last_error.empty())
      line = "Vexmoor " + have + " -> " + run.latest + " did not download (" + st.last_error + "). Vexmoor stays on " +
             have + ".";
    else
      line = "Vexmoor " + have + " -> " + run.latest + " is held back (" +
             (vu_in_list(st.bad, run.latest) ? "it did not start properly before" : "not offered to this copy yet") +
             "). Vexmoor stays on " + have + ".";
  } else {
    line = "Vexmoor " + have + " is up to date";
  }
  // The phase is read from the end of the sentence. Changing the words "up to date" above without
  // changing this test would report success as a failure.
  un_set(line.ends_with("up to date") ? 3 : 6, line);
}

}  // namespace

// ---- start-up and hand-over ---------------------------------------------------------------

const char* desk_update_version() {
  static std::string marker;
  if (du().booted) return du().cfg.version.c_str();
  if (marker.empty()) marker = vu_marker_text(VU_VERSION_BLOB, 23, 40);
  return marker.c_str();
}

// An empty text means that updates work. Otherwise it is the short reason that reason_line and
// sheet_reason turn into a sentence.
const char* desk_update_off() {
  if (!du().booted) return "source";
  return du().cfg.enabled ? "" : du().cfg.off.c_str();
}

// The instance is released first, so the new process does not find this one still holding it.
bool plat_update_spawn_self() {
  plat_instance_release();
  plat::Process child;
  return start_target(child);
}

// Starts the new build and waits for it to prove itself. True means this process may end; false
// means the version was rolled back and the instance taken again.
bool plat_update_handover(const std::string& version) {
  DeskUpdate& d = du();
  long steps = 300;
  std::string dl = plat::getEnv("VEXMOOR_UPDATE_DEADLINE_S");
  // Steps are tenths of a second: the default of 300 is 30 seconds and a value of 5 gives 50
  // steps. With 0 or a text without a number there is no wait, and the new build is stopped and
  // rolled back at once.
  if (plat::hasEnv("VEXMOOR_UPDATE_DEADLINE_S")) steps = atol(dl.c_str()) * 10;
  plat_window_hide();
  plat_instance_release();
  plat::Process child;
  if (!start_target(child)) {
    vu_rollback(d.cfg, version, "could not start the new build");
    plat_instance_retake();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(steps > 0 ? steps * 100 : 0);
  // The new build reports healthy once its first page loaded, then shows it answers through
  // the instance socket. A slow window is waited for until the deadline, never failed early.
  while (steps > 0 && std::chrono::steady_clock::now() < deadline) {
    plat::ExitStatus es;
    if (child.pidfd.valid()) {
      const int fds[1] = {child.pidfd.get()};
      // A pidfd becomes readable when its process ends, so a child that dies stops the wait early.
      // The 100 ms limit also sets the pace of the loop.
      if (plat::pollReadable(std::span<const int>(fds, 1), 100) == 0) break;
    } else {
      if (plat::tryWaitProcess(child, es)) break;
      plat_sleep_ms(100);
    }
    // Both signs are needed: the state file must name this version as healthy, and the instance
    // must answer for the child's own pid, so another running copy cannot be taken for it.
    if (vu_state_load(d.cfg).fresh_ok == version && plat_instance_ping(desk_data_dir(), child.pid, 3000)) return true;
  }
  // The child is stopped before the rollback and the retake, so it neither runs on during the
  // exchange nor keeps the instance.
  kill_child(child);
  vu_rollback(d.cfg, version, "the new build did not report healthy in time");
  plat_instance_retake();
  return false;
}

// Returns 0 when another process has taken over and this one should end, and -1 when the start
// goes on here.
int desk_update_boot() {
  DeskUpdate& d = du();
  vu_setup s;
  s.product = "desk";
  s.version = vu_marker_text(VU_VERSION_BLOB, 23, 40);
  s.key_hex = vu_marker_text(VU_KEY_BLOB, 19, 64);
  s.target = boot_target();
  s.feed = plat::getEnv("VEXMOOR_UPDATE_FEED");
  s.dir = plat::getEnv("VEXMOOR_UPDATE_DIR");
  s.idle_s = env_number("VEXMOOR_UPDATE_IDLE_S", 120);
  s.check_s = env_number("VEXMOOR_UPDATE_CHECK_S", 14400);
  vu_configure(d.cfg, s);
  // From here on desk_update_version and desk_update_off answer from the configuration, so it has
  // to be filled first.
  d.booted = true;
  if (!d.cfg.enabled) return -1;
  vu_record_installed(d.cfg);
  // No live swap takes over a start on this platform, so the trial and the install always run.
  vu_state st = vu_state_load(d.cfg);
  if (vu_is_trial_start(st, d.cfg.version)) {
    // A trial start leaves a marker. If two such starts have died, the third finds both and rolls
    // back instead of adding another. The process started after that is the earlier build.
    if (vu_count_dead_markers(d.cfg, false) >= 2) {
      vu_count_dead_markers(d.cfg, true);
      if (vu_rollback(d.cfg, d.cfg.version, "crashed at start twice")) {
        plat_update_spawn_self();
        return 0;
      }
    } else {
      vu_marker_create(d.cfg);
    }
  }
  // Read again because the trial steps above can change the state on disk.
  st = vu_state_load(d.cfg);
  // A start installs only in automatic mode and only a version that is downloaded but not yet in
  // place. The other modes wait for the person.
  if (st.mode != "auto" || vu_decide(st, d.cfg.version) != 1) return -1;
  const std::string v = st.avail;
  if (!vu_install(d.cfg)) return -1;
  return plat_update_handover(v) ? 0 : -1;
}

// ---- Update now ---------------------------------------------------------------------------

void desk_update_now(int now, int alerts, const char* id) {
  DeskUpdate& d = du();
  std::string req = id ? du_cut(id, 47) : "";
  // A request that comes while one is under way joins it: a given id replaces the old one so the
  // answer reaches the new asker, but now and alerts stay as the first request set them.
  if (d.un.phase == 1 || d.un.phase == 2) {
    if (!req.empty()) d.un.req = req;
    un_write();
    return;
  }
  // A fresh record drops the last request's outcome and its alerted flag, so this one can show its
  // own alert.
  d.un = UpdateNow{};
  d.un.now = now != 0;
  d.un.alerts = alerts != 0;
  d.un.req = req;
  d.un.from = du_cut(desk_update_version(), 47);
  if (d.cfg.enabled) {
    // The tick shows the download of this request, never the end of the last check's (a
    // check running now keeps its own counts).
    if (d.cfg.busy == 0) vu_progress_clear(d.cfg);
    // Phase 1 is set before the worker starts. It makes later requests join this one and lets the
    // tick show the download.
    un_set(1, "Checking for updates");
    if (!plat_thread(un_thread, nullptr))
      un_set(6, "Could not check for updates (no worker). Vexmoor stays on " + d.un.from + ".");
    return;
  }
  un_set(6, reason_line(d.un.from, desk_update_off()));
}

int desk_update_now_busy() { return du().un.phase == 1 || du().un.phase == 2; }

// Returns the number of characters put in the buffer without the ending zero. With size 10 and a
// longer message that is 9. A size of 0 leaves the buffer alone.
size_t desk_update_now_state(char* buf, size_t size) {
  std::string m = now_message(true);
  if (!size) return 0;
  snprintf(buf, size, "%s", m.c_str());
  return m.size() < size ? m.size() : size - 1;
}

// ---- the Updates sheet and the update mark --------------------------------------------

std::string un_last_checked(long long last_check, long long now) {
  long long ago = now - last_check;
  if (last_check <= 0 || ago < 0) return "not yet";
  if (ago <= 89) return "just now";
  if (ago <= 5399) return std::to_string(ago / 60) + " minutes ago";
  if (ago <= 172799) return std::to_string(ago / 3600) + " hours ago";
  return std::to_string(ago / 86400) + " days ago";
}

// Returns the index of the pressed button. A sheet with at most one button is a plain alert that
// gives 0, so buttons may be null there.
int un_pane(const std::string& text, const char* const* buttons, int count) {
  std::string log = plat::getEnv("VEXMOOR_DESK_PANE_LOG");
  if (!log.empty() && plat::getEnv("VEXMOOR_DESK_TEST_HOOKS") == "1") {
    du_pane_log("Updates", text);
    std::string press = log + ".press";
    auto got = base::readFile(press, 7);
    if (!got) return 0;
    unlink_file(press);
    char* end = nullptr;
    long i = strtol(got->c_str(), &end, 10);
    // The first test refuses text without a number, the others an index outside the buttons. Both
    // then count as button 0.
    return end != got->c_str() && i >= 0 && i < count ? static_cast<int>(i) : 0;
  }
  if (count > 1) return plat_choose("Updates", text.c_str(), buttons, count);
  plat_alert("Updates", text.c_str());
  return 0;
}

namespace {

// Unlike Update now, the sheet's check runs without force.
void un_pane_check_thread(void*) { check_as_asked(false); }

std::string sheet_reason(const std::string& off) {
  if (off == "dir")
    return "This copy cannot update itself: it cannot write next to its own folder. Move Vexmoor Desktop into a "
           "folder of your own and open it from there.";
  return "This build was made from source. It does not update itself.";
}

}  // namespace

// The first two rounds give the worker 400 ms to mark itself busy; without them the loop could
// find busy still 0 and end at once. Up to 38 more rounds bring the wait to about 8 seconds, after
// which the sheet shows what is known.
void un_pane_wait() {
  // The main loop keeps running meanwhile, so the window still paints and answers.
  plat_ui_pump(200);
  plat_ui_pump(200);
  for (int i = 0; i < 38 && du().cfg.busy.load(); i++) plat_ui_pump(200);
}

void desk_update_menu() {
  DeskUpdate& d = du();
  const std::string have = desk_update_version();
  // The copies are listed again when the sheet opens, so it shows the disk as it is now and not
  // the list from the start.
  d.copies = cp_list();
  d.copies_filled = true;
  const std::string copies = cp_text(d.copies);
  if (!d.cfg.enabled) {
    std::string text = "Version " + have + "\n\n" + sheet_reason(desk_update_off());
    if (!copies.empty()) text += "\n\n" + copies;
    un_pane(text, nullptr, 0);
    return;
  }
  std::string mode = vu_mode_get(d.cfg);
  {
    vu_state st = vu_state_load(d.cfg);
    int64_t now = du_now();
    // Opening the sheet starts a check by itself only if this run knows no latest version and the
    // last check is missing or more than 600 seconds old.
    if (vu_progress_get(d.cfg).latest.empty() && (st.last_check == 0 || now - st.last_check > 600)) {
      if (plat_thread(un_pane_check_thread, nullptr)) un_pane_wait();
    }
  }
  // Only "Check again" brings the sheet back with new facts. The other buttons leave the loop.
  for (;;) {
    vu_state st = vu_state_load(d.cfg);
    un_facts_rec f = un_facts();
    std::string facts = "This computer: " + f.running + "\nLatest: " + (f.latest.empty() ? "not known yet" : f.latest) +
                        (f.released.empty() ? "" : " (" + f.released + ")") + "\n\n";
    if (f.verdict == 3) facts += "Couldn't check: " + f.error;
    else if (f.verdict == 2) {
      facts += "Update available: " + f.latest;
      if (!f.notes.empty()) facts += "\nWhat changed: " + f.notes;
      if (!f.error.empty()) facts += "\nLast try: " + f.error;
    } else if (f.verdict == 1) facts += "Up to date.";
    else facts += "Not checked yet.";
    // Cut before the rest is added, so long release notes cannot push out the time of the last
    // check or the list of copies.
    facts = du_cut(facts, 699);
    std::string text = facts + "\nLast checked: " + un_last_checked(st.last_check, du_now()) +
                       (copies.empty() ? "" : "\n\n" + copies) +
                       "\n\nAutomatic: a new version installs itself when you are not using Vexmoor.\nAsk first: "
                       "Vexmoor asks before it installs one." +
                       (mode == "off" ? "\n\nUpdates are off now." : "");
    // Kept in a named string because the button array holds only a pointer into it while the sheet
    // is open.
    std::string b1 = f.verdict == 2 ? "Update to " + f.latest : "Check again";
    const char* buttons[4] = {"Done", b1.c_str(), mode == "auto" ? "Automatic (on)" : "Automatic",
                              mode == "ask" ? "Ask first (on)" : "Ask first"};
    int pressed = un_pane(text, buttons, 4);
    if (pressed == 1 && f.verdict == 2) {
      // The sheet closes here, so the request asks for alerts: the outcome could otherwise go
      // unseen.
      desk_update_now(1, 1, "");
      return;
    }
    if (pressed == 1) {
      if (plat_thread(un_pane_check_thread, nullptr)) un_pane_wait();
      mode = vu_mode_get(d.cfg);
      continue;
    }
    if (pressed == 2 || pressed == 3) {
      // The state is loaded again under the lock, because it may have changed while the sheet was
      // open. Saving the older copy would undo that.
      vu_lock lk(d.cfg);
      if (lk.held()) {
        vu_state now = vu_state_load(d.cfg);
        now.mode = pressed == 2 ? "auto" : "ask";
        vu_state_save(d.cfg, now);
      }
    }
    return;
  }
}

// Decides again from the state on disk, because the mark may have been up for a while. If there is
// nothing left to install or restart into, the click does nothing.
void desk_update_mark_click() {
  DeskUpdate& d = du();
  if (!d.cfg.enabled) return;
  vu_state st = vu_state_load(d.cfg);
  int decision = vu_decide(st, d.cfg.version);
  if (decision == 0) return;
  d.mark_on = false;
  plat_update_mark(0, "");
  // After a failed install the app stays open. If the version is still on offer, the next tick
  // puts the mark back.
  if (decision == 1 && !vu_install(d.cfg)) return;
  std::string target = decision == 1 ? st.avail : st.installed;
  desk_should_close();
  if (!plat_update_handover(target)) plat_update_spawn_self();
  end_process();
}

void desk_update_apply() { desk_update_mark_click(); }

void desk_update_mark_dismiss() {
  DeskUpdate& d = du();
  if (d.cfg.enabled) {
    vu_lock lk(d.cfg);
    if (lk.held()) {
      vu_state st = vu_state_load(d.cfg);
      // Remembers the version and not just the click, so the mark stays away for this one and
      // returns when a later version is offered.
      st.dismissed = d.mark_version;
      vu_state_save(d.cfg, st);
    }
  }
  d.mark_on = false;
  plat_update_mark(0, "");
}

size_t desk_update_status(char* buf, size_t size) {
  DeskUpdate& d = du();
  std::string last = d.cfg.enabled ? vu_state_load(d.cfg).last_error : "";
  std::string m = "{\"enabled\":" + std::string(d.cfg.enabled ? "1" : "0") + ",\"version\":\"" + desk_update_version() +
                  "\",\"mode\":\"" + (d.cfg.enabled ? vu_mode_get(d.cfg) : "off") +
                  "\",\"mark\":" + std::to_string(d.mark_on ? 1 : 0) + ",\"mark_version\":\"" +
                  un_escape(d.mark_version, 93) + "\",\"last_error\":\"" + un_escape(last, 593) + "\"}";
  if (!size) return 0;
  snprintf(buf, size, "%s", m.c_str());
  return m.size() < size ? m.size() : size - 1;
}

// ---- the tick -----------------------------------------------------------------------------

namespace {

// Runs on the UI thread once a second: starts a check when due, updates the offer, reports the
// last process's outcome, takes a request file and refreshes the progress line.
void tick_ui(void*) {
  DeskUpdate& d = du();
  const std::string have = d.cfg.version;
  std::string next, offer;
  bool offered = false, mark_wish = false;
  if (d.cfg.enabled) {
    vu_state st = vu_state_load(d.cfg);
    if (st.mode != "off" && vu_check_due(d.cfg, st, du_now())) {
      vu_lock lk(d.cfg);
      if (lk.held()) {
        vu_state again = vu_state_load(d.cfg);
        // Asked a second time under the lock and on a fresh state, since another process may have
        // begun the same check in between. Saving the time before the check starts keeps the
        // others from starting one too.
        if (vu_check_due(d.cfg, again, du_now())) {
          again.last_check = du_now();
          vu_state_save(d.cfg, again);
          // vu_check_begin has claimed busy for the thread. If the thread does not start, nothing
          // else would release it and later checks would wait.
          if (vu_check_begin(d.cfg) && !plat_thread([](void*) { vu_check_run(du().cfg, du().ctx); }, nullptr))
            d.cfg.busy = 0;
        }
      }
    }
    // The offer: the staged version, or one another process installed and that ran healthy.
    int dec = vu_decide(st, have);
    offer = dec == 1 ? st.avail : dec == 2 ? st.installed : "";
    offered = !offer.empty() && offer != st.dismissed;
    // The mark belongs to "Ask first": in automatic mode the version is not offered this way.
    mark_wish = offered && vu_mode_get(d.cfg) == "ask";
    if (!offer.empty() && vu_newer(offer, have)) next = offer;
  }
  d.mark_version = offered ? du_cut(offer, 47) : "";
  // The strip's banner offers the version itself; the mark then stays away.
  bool banner = desk_tabs_update_banner(have.c_str(), next.c_str()) != 0;
  bool mark_wanted = mark_wish && !banner;
  // The page is told only about a change. desk_update_page_ready sets sent to "-", which matches
  // no version, so a newly loaded page gets the message again.
  if (next != d.sent) {
    d.sent = next;
    std::string m = "{\"t\":\"update\",\"have\":\"" + have + "\",\"next\":\"" + next + "\"}";
    plat_web_post(m.c_str());
  }
  // Looked at once per process, in the first tick. An outcome counts only within 600 seconds of
  // now in either direction, so an old file is dropped and a small clock change does no harm.
  if (!d.adopted) {
    d.adopted = true;
    std::string text;
    if (un_take_file(du_file("update-now.last"), 299, text) == 1) {
      std::string from, to, req;
      long long when = 0;
      if (un_parse_last(text, from, to, when, req) && du_now() - when <= 600 && when <= du_now() + 600) {
        d.un = UpdateNow{};
        d.un.from = du_cut(from, 47);
        d.un.to = du_cut(to, 47);
        d.un.req = req;
        // The running version tells how it went. With "to" at 0.2.0, a process on 0.1.0 reports an
        // unfinished update and one on 0.2.0 reports success.
        if (vu_newer(d.un.to, have))
          un_set(6, "The update to " + d.un.to + " did not finish. Vexmoor is on " + have + ".");
        else un_set(5, "Updated: Vexmoor " + d.un.from + " -> " + have + ". Your tabs and sessions stayed.");
      }
    }
  }
  std::string req_text;
  int req_got = un_take_file(du_file("update-now.req"), 79, req_text);
  if (req_got == 1 && !req_text.empty()) {
    std::string verb, id;
    if (un_parse_req(req_text, verb, id)) {
      if (verb == "now" || verb == "check") {
        desk_update_now(verb == "now", 0, id.c_str());
      } else if (verb == "status") {
        // After an unreadable request the first status call gets the message about it and moves
        // unread from 1 to 2. The second call finds 2 and brings back the state from before.
        bool back = d.unread == 2;
        if (back) {
          d.un = d.un_before;
          d.unread = 0;
        } else if (d.unread == 1) {
          d.unread = 2;
        }
        d.un.req = id;
        un_write();
        if (back) plat_web_post(now_message(false).c_str());
      }
    }
  } else if (req_got == 2 && d.un.phase != 1 && d.un.phase != 2) {
    // No writer of requests makes one this big: it is answered as a request not understood,
    // once. It changed nothing, so the answer after it tells the state from before it.
    if (!d.unread) d.un_before = d.un;
    d.un = UpdateNow{};
    d.un.from = du_cut(desk_update_version(), 47);
    un_set(6, "An update request that could not be read was removed: ask again with vxm desk update.");
    // Has to follow un_set, which resets unread to 0. While it is set, another unreadable request
    // does not overwrite the saved earlier state.
    d.unread = 1;
  }
  if (d.un.phase == 1) {
    vu_config::run_facts run = vu_progress_get(d.cfg);
    int64_t part = 0;
    if (!run.part_path.empty()) {
      plat::FileInfo fi;
      // The file still being downloaded is not yet in done_bytes, so its size on disk is added. If
      // it cannot be looked up, it counts as 0.
      if (!plat::statPath(run.part_path, true, fi)) part = static_cast<int64_t>(fi.size);
    }
    int64_t total = d.cfg.total_bytes, done = d.cfg.done_bytes;
    if (total > 0) {
      // The sum is held at the total so the line cannot pass 100%. With 4 MB done, 1 MB in the
      // partial file and 10 MB in total it reads "downloading 50% (5.0 of 10.0 MB)".
      int64_t shown = done == 0 && run.part_path.empty() ? 0 : std::min(done + part, total);
      char b[260];
      snprintf(b, sizeof b, "Vexmoor %s -> %s: downloading %d%% (%.1f of %.1f MB)", d.un.from.c_str(),
               run.latest.empty() ? "the new version" : run.latest.c_str(), static_cast<int>(shown * 100 / total),
               shown / 1048576.0, total / 1048576.0);
      // The line is set directly and not through un_set, because the phase stays the same. File
      // and page are touched only when the text differs from the last tick's.
      if (d.un.line != b) {
        d.un.line = b;
        un_write();
        std::string m = "{\"t\":\"update.now\",\"phase\":\"checking\",\"have\":\"" + d.un.from +
                        "\",\"to\":\"\",\"line\":\"" + un_escape(d.un.line, 593) + "\"}";
        plat_web_post(m.c_str());
      }
    }
  }
  // The strip's note tells the request's line while it is fresh.
  bool note = d.un.phase != 0 && (d.un.until == 0 || plat_ms() < d.un.until);
  // An empty text takes the note away once its time is over.
  desk_tabs_update_note(note ? d.un.line.c_str() : "");
  // The mark is touched only when its wish changes, not at every tick.
  if (mark_wanted != d.mark_on) {
    d.mark_on = mark_wanted;
    plat_update_mark(d.mark_on ? 1 : 0, d.mark_version.c_str());
  }
}

void tick_thread(void*) {
  while (!plat_stopping()) {
    // The thread only keeps the time: the work runs on the UI thread, where the window and the
    // request state can be used directly.
    plat_post_to_ui(tick_ui, nullptr);
    if (!plat_sleep_ms(1000)) break;
  }
}

}  // namespace

void desk_update_ready() {
  DeskUpdate& d = du();
  // Later calls do nothing, so a page that loads again does not report ready twice or start a
  // second search for copies.
  if (d.ready_once) return;
  d.ready_once = true;
  // Tells the update state that this build came up, which the process that handed over waits for.
  if (d.cfg.enabled) vu_report_ready(d.cfg, false);
  cp_start();
  plat_update_mark_hooks(desk_update_mark_click, desk_update_mark_dismiss);
  if (d.cfg.enabled) {
    d.mark_on = false;
    plat_update_mark(0, "");
  }
  // The tick also serves `vxm desk update` while updates are off, so it always answers.
  if (!d.tick_on) {
    d.tick_on = true;
    plat_thread(tick_thread, nullptr);
  }
}

// The mark "-" differs from both an empty text and a version, so the next tick sends the offer to
// the new page even if it has not changed.
void desk_update_page_ready() { du().sent = "-"; }
