/*
 * Hands a window's running tabs to a newly started process, and takes them over on the other side.
 * reload_into stops the tabs' threads, passes their descriptors to the child, writes a text record
 * to its stdin and waits for "ok" on its stdout; if that fails, the tabs' threads start again
 * here. The new process calls adopt_begin, adopt_tabs and adopt_done in that order: they read the
 * record, rebuild the tabs from it and send the answer. The programs in the tabs run on
 * throughout, as the new process inherits their pty masters.
 */
#include "termapp/handover.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <thread>
#include <vector>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"
#include "plat/tabio.h"
#include "render/present.h"
#include "termapp/browser_tabs.h"
#include "termapp/pipe.h"
#include "termapp/start.h"
#include "termapp/session.h"
#include "termapp/tab.h"

namespace {

// Both sides must agree on this line byte for byte. Its line break also lets adopt_begin find
// "\nplacement " when that is the very next line.
constexpr const char* kHeader = "VEXMOOR_TERM-ADOPT 1\n";

// True from a successful adopt_begin until adopt_done.
bool s_adopting = false;
std::string s_record;
Placement s_placement;
int s_active = 0;
int s_parent = 0;

std::string value_line(const char* key, std::string_view v) {
  std::string s(v.substr(0, 1199));
  // The record is read line by line, so a line break inside a title or command would start a false
  // entry.
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(key) + " " + s + "\n";
}

std::string line_of(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Cuts at 511 bytes, so it suits short lines only. Long values are added to the record by other
// means.
std::string line_of(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Takes a view, which needs no zero byte at its end. cap must be at least 1.
void copy_cut(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

// Where each passed descriptor lands in the new process.
struct Passed {
  Tab* tab;
  int master, status, pidfd;
};

// The order of the lines matters to adopt_tabs: "tab" opens a tab, "size" comes before anything
// stored in the Term, and "snap" comes last because it completes the tab.
std::string tab_record(const Passed& p) {
  Tab* t = p.tab;
  Term& m = t->term;
  std::string r = "tab\n";
  r += line_of("kind %d\n", t->kind);
  // The reader frees and rebuilds its Term at this line, so Term values sent earlier would be
  // lost.
  r += line_of("size %d %d\n", m.cols, m.rows);
  r += line_of("view %d\n", m.view);
  // The pty master is both the input and the output of a tab here.
  r += line_of("handles %llx %llx %llx %llx %llx %llx\n", (unsigned long long)p.master, (unsigned long long)p.master,
               (unsigned long long)p.status, (unsigned long long)p.pidfd, 0ull, 0ull);
  r += value_line("dir", t->folder);
  r += value_line("cwd", m.cwd);
  r += value_line("claude", m.claude_id);
  r += value_line("claude_args", m.claude_args);
  r += value_line("claude_trust", m.claude_args_ok ? "1" : "0");
  r += value_line("claude_origin", m.claude_start);
  r += value_line("key", m.shell_key);
  r += value_line("cmd", m.last_cmd);
  r += value_line("run", t->spec);
  r += value_line("tag", t->ensure_name);
  r += value_line("tag_cmd", t->ensure_cmd);
  r += value_line("title", m.title);
  r += line_of("ps %d %d %d %d\n", m.ps_state, m.ps_pct, m.ps_busy, m.progress);
  r += value_line("ps_kind", m.ps_kind);
  r += value_line("ps_msg", m.ps_msg);
  r += line_of("marks %d", m.nmarks);
  // Marks go over as distances from base_line, because the new Term counts its lines afresh. A
  // mark at 880 with base_line 900 is sent as 20; if the new base_line is 300, it becomes 280.
  for (int i = 0; i < m.nmarks; i++) r += line_of(" %lld", (long long)(m.base_line - m.marks[i]));
  StrBuf snap{};
  term_snapshot(&m, &snap);
  // The leading line break ends the marks line. The byte count lets the reader take the snapshot
  // whole, whatever line breaks it holds.
  r += line_of("\nsnap %zu\n", size_t(snap.len));
  r.append(snap.data ? snap.data : "", snap.len);
  r += "\n";
  sb_free(&snap);
  return r;
}

// The tabs the new window gets, in their order: the passed ones and every browser tab, whose
// page goes on in the shared browser.
std::vector<const Tab*> handed_order(const std::vector<Tab*>& chosen) {
  std::vector<const Tab*> order;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    const Tab* t = tabReg().g_tabs[i];
    if (t->kind == KIND_BROWSER || std::find(chosen.begin(), chosen.end(), t) != chosen.end()) order.push_back(t);
  }
  return order;
}

// Writes one "www" line for each browser tab, with its place in the handed order, its opener, its
// view mode, its target and its address.
std::string browser_lines(const std::vector<const Tab*>& order) {
  std::string r;
  for (size_t k = 0; k < order.size(); k++) {
    const Tab* t = order[k];
    if (t->kind != KIND_BROWSER) continue;
    // The opener is sent as a place in the handed order, since tab ids belong to this process. It
    // stays -1 when there is none or it is not handed over.
    int opener = -1;
    for (size_t j = 0; j < order.size(); j++)
      if (t->opener_id && order[j]->id == t->opener_id) opener = int(j);
    std::string target = t->browser_target;
    // The reader takes the target as one blank-separated word, so an empty one or one with blanks
    // would shift the fields after it.
    if (target.empty() || target.find_first_of(" \t\r\n") != std::string::npos) target = "-";
    r += line_of("www %d %d %d %s ", int(k), opener, t->native_view ? 1 : 0, target.c_str());
    // The address goes last and runs to the end of its line, so it may hold blanks. It is added
    // apart from line_of, which would cut it.
    std::string url = t->browser_url.substr(0, 4095);
    std::replace_if(
        url.begin(), url.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    r += url + "\n";
  }
  return r;
}

// A browser tab of the record, placed once every passed tab is in.
struct HandedBrowser {
  int position, opener;
  Tab* tab;
};

// Ties each host to this process again and restarts the tab's threads. Needed on each failure
// after the threads were stopped.
void give_back(const std::vector<Passed>& passed) {
  for (const Passed& p : passed) {
    (void)plat::askHandOver(p.tab->proc.pid, plat::currentPid());
    tab_threads_start(p.tab);
  }
}

}  // namespace

// Tells whether a tab can be passed: its input must really be a pty master, the status and process
// descriptors must be open, and the process must still run.
bool hpcon_parts(const Tab* t) {
  return t->has_pty && t->in_w.valid() && plat::isPtyMaster(t->in_w.get()) && t->status.valid() &&
         t->proc.pidfd.valid() && plat::pidRunning(t->proc.pid);
}

// Returns 1 once the new window has taken over, with the passed tabs' threads left stopped here,
// or 0 with the reason set.
int reload_into(const std::string& program, std::string& reason) {
  std::vector<Tab*> chosen;
  bool pages = false;
  for (int i = 0; i < tabReg().g_ntabs; i++) {
    Tab* t = tabReg().g_tabs[i];
    if (t->kind == KIND_BROWSER) {
      // Browser tabs have no descriptors to pass, yet they are enough by themselves to make a
      // reload worthwhile.
      pages = true;
      continue;
    }
    // Piped vxm tabs are not passed: their pipes end with this process.
    if (t->help || t->exited || !t->has_pty || t->piped) continue;
    // One tab that cannot be passed calls off the whole reload, before any thread is stopped or
    // process started.
    if (!hpcon_parts(t)) {
      reason = "this ConPTY doesn't allow it";
      return 0;
    }
    chosen.push_back(t);
  }
  if (chosen.empty() && !pages) {
    reason = "no running tabs";
    return 0;
  }
  if (program.empty() || plat::lookPath(program).empty()) {
    reason = "no exe to reload into";
    return 0;
  }
  // rec carries the record to the child, ans carries its answer back.
  plat::Pipe rec, ans;
  if (plat::makePipe(rec) || plat::makePipe(ans)) {
    reason = "pipes";
    return 0;
  }
  (void)plat::setPipeSize(rec.write.get(), 1 << 20);

  // The new process's numbers lie above every descriptor passed, so no copy lands on a
  // descriptor still to be copied.
  int top = std::max(rec.read.get(), ans.write.get());
  for (Tab* t : chosen) top = std::max({top, t->in_w.get(), t->status.get(), t->proc.pidfd.get()});
  std::vector<Passed> passed;
  plat::SpawnOptions o;
  o.program = program;
  // The new window goes on in this one's mode, whatever its start would pick by itself.
  o.args = {launchCfg().g_app_mode == 1 ? "--app" : "--terminal"};
  // If the highest descriptor is 23, the first tab gets 24, 25 and 26 in the child, and the second
  // 27, 28 and 29.
  int next = top + 1;
  for (Tab* t : chosen) {
    // From here nothing in this process reads the tab's output. What the program writes meanwhile
    // waits in the pty for the new window, and the snapshot taken later stays exact.
    tab_threads_stop(t);
    Passed p{t, next, next + 1, next + 2};
    next += 3;
    o.passFds.push_back({t->in_w.get(), p.master});
    o.passFds.push_back({t->status.get(), p.status});
    o.passFds.push_back({t->proc.pidfd.get(), p.pidfd});
    passed.push_back(p);
  }
  std::vector<std::string> env = plat::environment();
  // Drops an inherited setting, so the child sees exactly one. The 19 characters include the '=',
  // so longer names are left alone.
  std::erase_if(env, [](const std::string& e) { return e.compare(0, 19, "VEXMOOR_TERM_ADOPT=") == 0; });
  env.emplace_back("VEXMOOR_TERM_ADOPT=1");
  o.env = std::move(env);
  o.stdinFd = rec.read.get();
  o.stdoutFd = ans.write.get();
  o.stderrFd = ans.write.get();
  // Its own session: the new window outlives this process and whatever it was started from.
  o.newSession = true;
  plat::Process child;
  if (plat::SysError e = plat::startChild(o, child); e) {
    reason = line_of("couldn't start the new exe (error %d)", e.number());
    give_back(passed);
    return 0;
  }
  // The child has its own copies. If these stayed open, its death would show neither as the end of
  // the answer nor as an error to a writer on a full pipe.
  rec.read.reset();
  ans.write.reset();
  // From here on each host ends its tab with the new window, not with this process.
  for (const Passed& p : passed) (void)plat::askHandOver(p.tab->proc.pid, child.pid);

  const uint64_t t0 = term::qpc_now();
  // Built after the child has started, which can wait: adopt_begin reads until the pipe is closed.
  std::string record = kHeader;
  Placement pl = sessState().g_placement_now ? sessState().g_placement_now() : Placement{};
  record += line_of("placement %u %ld %ld %ld %ld\n", pl.show, pl.left, pl.top, pl.right, pl.bottom);
  // The active tab's place in the handed order, which can differ from its place here. It stays 0
  // if that tab is not handed over.
  int active = 0;
  const std::vector<const Tab*> order = handed_order(chosen);
  for (size_t k = 0; k < order.size(); k++)
    if (tabReg().g_ntabs && order[k] == tabReg().g_tabs[tabReg().g_active]) active = int(k);
  record += line_of("active %d\n", active);
  record += "ui " + ui_line() + "\n";
  if (!sessState().g_session_id.empty()) record += value_line("session", sessState().g_session_id);
  record += browser_lines(order);
  for (const Passed& p : passed) record += tab_record(p);
  record += "end\n";

  // A record larger than the pipe holds is written while the new process reads it.
  plat::Fd out = std::move(rec.write);
  // The thread uses out and record by reference, so it must be joined on both ways out of this
  // function.
  std::thread writer([&out, &record] {
    (void)plat::writeAll(out.get(), record);
    // Closing the pipe is what tells adopt_begin that the record is complete.
    out.reset();
  });
  std::string answer;
  // Up to 1500 polls of 10 ms, about 15 seconds in all. Two bytes are enough to decide.
  for (int i = 0; i < 1500 && answer.size() < 2; i++) {
    const int fd = ans.read.get();
    int r = plat::pollReadable(std::span<const int>(&fd, 1), 10);
    if (r == 0) {
      char buf[8];
      plat::IoResult n = plat::readSome(fd, std::span<char>(buf, 7));
      if (n.n <= 0) break;
      answer.append(buf, static_cast<size_t>(n.n));
      continue;
    }
    plat::ExitStatus st;
    // A child that has ended will not answer, so there is no need to wait out the time.
    if (plat::tryWaitProcess(child, st)) break;
  }
  const uint64_t drawn = term::qpc_now();
  // stderr shares the answer pipe, so "ok" must be the first thing the child prints on either
  // stream.
  const bool took = answer.compare(0, 2, "ok") == 0;
  // The "ok" alone is not enough: the new window must also respond before this process lets go of
  // the tabs.
  if (took && window_answers(child.pid)) {
    writer.join();
    trace(line_of("reload: %zu tabs, %zu record bytes, the new window drew after %.1f ms", passed.size(), record.size(),
                  term::qpc_ms(t0, drawn))
              .c_str());
    return 1;
  }
  reason = took ? "the new vexmoor drew but doesn't answer" : "the new vexmoor didn't take over";
  // The tabs come back here before the new process goes, so no host ends its tab with it.
  give_back(passed);
  plat::killPid(child.pid, 9);
  (void)plat::waitProcess(child);
  // Joined only after the kill: the writer may be stuck on a full pipe, and the end of its last
  // reader releases it.
  writer.join();
  return 0;
}

// Returns false, with nothing set, on a normal start or when the input does not begin with the
// expected header.
bool adopt_begin() {
  // Read once at start; the environment this window passes on is built without it.
  if (!plat::hasEnv("VEXMOOR_TERM_ADOPT")) return false;
  std::string data;
  char buf[65536];
  // Reads until the sender closes its end, so the record is whole before any of it is used.
  for (;;) {
    plat::IoResult n = plat::readSome(0, buf);
    if (n.n <= 0) break;
    data.append(buf, static_cast<size_t>(n.n));
  }
  if (data.compare(0, strlen(kHeader), kHeader) != 0) return false;
  s_record = std::move(data);
  s_adopting = true;
  s_parent = plat::parentPid();
  // The first match is the right one: placement and active are written before any title or
  // snapshot that might hold the same text. The offsets 11 and 8 below are the lengths of the
  // searched strings.
  size_t at = s_record.find("\nplacement ");
  unsigned show = 0;
  long l = 0, t = 0, r = 0, b = 0;
  // A placement counts only if all five numbers are there and the rectangle has a width and a
  // height.
  if (at != std::string::npos && sscanf(s_record.c_str() + at + 11, "%u %ld %ld %ld %ld", &show, &l, &t, &r, &b) == 5 &&
      l < r && t < b)
    s_placement = {true, show, l, t, r, b};
  at = s_record.find("\nactive ");
  if (at != std::string::npos) s_active = atoi(s_record.c_str() + at + 8);
  return true;
}

bool adopting() { return s_adopting; }

Placement adopt_placement() { return s_placement; }

// Gives the old window's process id while the handover runs, and 0 before and after.
int adopt_parent() { return s_adopting ? s_parent : 0; }

// Rebuilds the tabs from the record and returns how many there are. t is the tab being filled:
// "tab" opens it, and "snap" finishes it and puts it in the list. Lines with an unknown key, such
// as the closing "end", are passed over.
int adopt_tabs() {
  sessState().g_session_id = "session";
  const std::string& d = s_record;
  size_t pos = 0;
  Tab* t = nullptr;
  std::vector<int64_t> marks;
  std::vector<HandedBrowser> pages;
  int made = 0;
  while (pos < d.size()) {
    size_t nl = d.find('\n', pos);
    if (nl == std::string::npos) nl = d.size();
    std::string line = d.substr(pos, nl - pos);
    pos = nl + 1;
    size_t blank = line.find(' ');
    std::string key = line.substr(0, blank);
    std::string v = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (key == "ui") {
      ui_restore(v);
      continue;
    }
    if (key == "session") {
      // An id that is empty, longer than 63 characters or not purely letters and digits is
      // ignored, and the value set above stays.
      if (!v.empty() && v.size() <= 63 &&
          std::all_of(v.begin(), v.end(), [](char c) { return isalnum((unsigned char)c); }))
        sessState().g_session_id = v;
      continue;
    }
    if (key == "www") {
      int position = 0, opener = -1, native = 0, used = 0;
      char target[128] = {};
      // %n is not counted in the result of sscanf, so four fields are expected and used tells
      // whether the end was reached. For "2 0 1 - page" it is 8, where the address starts.
      if (pages.size() >= kMaxTabs ||
          sscanf(v.c_str(), "%d %d %d %127s %n", &position, &opener, &native, target, &used) != 4 || used <= 0)
        continue;
      if (Tab* b = browser_tab_restore(v.c_str() + used, native)) {
        if (strcmp(target, "-") != 0) b->browser_target = target;
        // Kept aside until the passed tabs are in the list, because the positions count both
        // kinds.
        pages.push_back({position, opener, b});
      }
      continue;
    }
    if (key == "tab") {
      if (t) {
        // A record without its screen: dropped.
        tab_teardown(t);
        t = nullptr;
      }
      if (tabReg().g_ntabs >= kMaxTabs) break;
      t = tab_new_bare(80, 24);
      if (!t) break;
      t->has_pty = true;
      t->adopted = true;
      t->program = "bash";
      // Handed-over programs are long past the check for programs that end at once.
      t->born = now_ms() - 60000;
      t->term.shell_key_set = 1;
      marks.clear();
      continue;
    }
    if (!t) continue;
    const char* c = v.c_str();
    if (key == "kind") t->kind = atoi(c);
    else if (key == "size") {
      int cols = 80, rows = 24;
      if (sscanf(c, "%d %d", &cols, &rows) != 2 || cols < 1 || rows < 1) cols = 80, rows = 24;
      term_free(&t->term);
      if (!term_init(&t->term, cols, rows)) {
        delete t;
        t = nullptr;
      }
    } else if (key == "view") t->term.view = atoi(c);
    else if (key == "handles") {
      unsigned long long h[6] = {};
      // The last two numbers may be missing; they are not used.
      if (sscanf(c, "%llx %llx %llx %llx %llx %llx", &h[0], &h[1], &h[2], &h[3], &h[4], &h[5]) >= 4) {
        t->in_w.reset(int(h[0]));
        // The two are equal when one pty master serves as input and output. Closing the second
        // then would close the tab's input as well.
        if (h[1] != h[0]) plat::Fd(int(h[1])).reset();
        t->status.reset(int(h[2]));
        t->proc.pidfd.reset(int(h[3]));
        // The process id is taken from the inherited descriptor, as the record does not carry it.
        t->proc.pid = plat::pidOfPidfd(int(h[3]));
        // The descriptors had to stay open across the start of this process. Marked like this,
        // they do not pass on to programs it starts later.
        for (int fd : {int(h[0]), int(h[2]), int(h[3])}) plat::setCloseOnExec(fd);
        (void)plat::setNonBlocking(t->in_w.get(), true);
      }
    } else if (key == "dir") copy_cut(t->folder, sizeof t->folder, v.substr(0, 1023));
    else if (key == "cwd") set_cwd(&t->term, v.substr(0, 1023).c_str());
    else if (key == "claude") copy_cut(t->term.claude_id, sizeof t->term.claude_id, v.substr(0, 39));
    else if (key == "claude_args") copy_cut(t->term.claude_args, sizeof t->term.claude_args, v.substr(0, 399));
    else if (key == "claude_trust") t->term.claude_args_ok = v == "1";
    else if (key == "claude_origin") copy_cut(t->term.claude_start, sizeof t->term.claude_start, v.substr(0, 39));
    else if (key == "key") copy_cut(t->term.shell_key, sizeof t->term.shell_key, v.substr(0, 39));
    else if (key == "cmd") copy_cut(t->term.last_cmd, sizeof t->term.last_cmd, v.substr(0, 399));
    else if (key == "run") copy_cut(t->spec, sizeof t->spec, v.substr(0, 599));
    else if (key == "tag") copy_cut(t->ensure_name, sizeof t->ensure_name, v.substr(0, 31));
    else if (key == "tag_cmd") copy_cut(t->ensure_cmd, sizeof t->ensure_cmd, v.substr(0, 399));
    else if (key == "title") copy_cut(t->term.title, sizeof t->term.title, v);
    else if (key == "ps")
      (void)sscanf(c, "%d %d %d %d", &t->term.ps_state, &t->term.ps_pct, &t->term.ps_busy, &t->term.progress);
    else if (key == "ps_kind") copy_cut(t->term.ps_kind, sizeof t->term.ps_kind, v.substr(0, 23));
    else if (key == "ps_msg") copy_cut(t->term.ps_msg, sizeof t->term.ps_msg, v);
    else if (key == "marks") {
      // strtol moves p past each number: first the count, then that many distances. They wait in
      // marks until the snapshot has been fed.
      const char* p = c;
      int n = int(strtol(p, const_cast<char**>(&p), 10));
      for (int i = 0; i < n && i < TERM_MARKS; i++) marks.push_back(strtoll(p, const_cast<char**>(&p), 10));
    } else if (key == "snap") {
      size_t n = size_t(strtoull(c, nullptr, 10));
      // A record cut off inside the snapshot ends the reading; the unfinished tab is torn down
      // after the loop.
      if (d.size() - std::min(pos, d.size()) < n) break;
      // The scroll offset is set aside while the history is rebuilt, then limited to the lines
      // that really came back.
      const int view = t->term.view;
      t->term.view = 0;
      vt_feed(&t->term, d.data() + pos, n);
      // One more than the snapshot, for the line break the sender puts after it.
      pos += n + 1;
      for (int64_t dist : marks)
        if (t->term.nmarks < TERM_MARKS) t->term.marks[t->term.nmarks++] = t->term.base_line - dist;
      t->term.view = std::clamp(view, 0, t->term.hist_count);
      t->term.label_dirty = 1;
      t->term.changed = 1;
      if (t->in_w.valid() && t->status.valid()) {
        // Started only now that the old screen is in place, so that new output comes after it.
        tab_threads_start(t);
        tabReg().g_tabs[tabReg().g_ntabs++] = t;
        made++;
      } else {
        tab_teardown(t);
      }
      t = nullptr;
    }
  }
  if (t) tab_teardown(t);
  s_record.clear();
  s_record.shrink_to_fit();
  // Going from the lowest position up, each insert lands in its final place. With A and B in the
  // list, P for 0 and Q for 2, the list becomes P A B and then P A Q B, the sender's order.
  std::stable_sort(pages.begin(), pages.end(),
                   [](const HandedBrowser& a, const HandedBrowser& b) { return a.position < b.position; });
  for (HandedBrowser& p : pages) {
    if (tabReg().g_ntabs >= kMaxTabs) {
      tab_teardown(p.tab);
      p.tab = nullptr;
      continue;
    }
    // If a passed tab was dropped, the list is shorter than the sender's, and a position may lie
    // past its end.
    const int at = std::clamp(p.position, 0, tabReg().g_ntabs);
    for (int k = tabReg().g_ntabs; k > at; k--) tabReg().g_tabs[k] = tabReg().g_tabs[k - 1];
    tabReg().g_tabs[at] = p.tab;
    tabReg().g_ntabs++;
    made++;
  }
  // Openers are places in the full order, so they are turned into ids only after the last insert
  // has moved the tabs.
  for (const HandedBrowser& p : pages)
    if (p.tab && p.opener >= 0 && p.opener < tabReg().g_ntabs) p.tab->opener_id = tabReg().g_tabs[p.opener]->id;
  if (made == 0) return 0;
  // An index outside the list falls back to the first tab.
  activate(s_active > 0 && s_active < tabReg().g_ntabs ? s_active : 0);
  for (int i = 0; i < tabReg().g_ntabs; i++)
    if (i != tabReg().g_active) tabReg().g_tabs[i]->unseen = 0;
  ui_apply();
  return made;
}

// Call it once the new window is ready: on "ok" the old process checks that the window responds
// and then gives up the tabs.
void adopt_done() {
  if (!s_adopting) return;
  (void)plat::writeAll(1, "ok\n");
  // Standard input and output are still the pipes to the old process, so they are let go only
  // after the answer is written.
  plat::nullStdio();
  s_adopting = false;
}
