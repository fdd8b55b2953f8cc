// The Sessions page: the app's own local page for remote control of this computer, shown in
// the Agents page's frame or in the main web view. It can do nothing by itself: each request
// carries the page's token and becomes one `vxm remote` job, a small file handed to `vxm`, or
// a visible terminal onto a session of another device.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"
#include "edu.h"
#include "edu_shell.h"
#include "platgtk/plat.h"
#include "remote.h"

extern const std::string_view sessionsHtml;

namespace remote {

namespace {

// Bash's single quotes: a quote inside ends them, is escaped, and opens them again.
std::string sq(std::string_view s, size_t cut) {
  if (s.size() > cut) s = s.substr(0, cut);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string new_token() {
  unsigned char b[16] = {};
  plat_random(b, sizeof b);
  static const char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : b) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

// A code typed into the page, handed to `vxm` in a file only this user can read.
bool hand_code(const std::string& file, const std::string& code) {
  state& s = st();
  if (s.dir.empty()) return false;
  if (s.test) return true;
  return plat_write_secret((s.dir + "/" + file).c_str(), code.c_str()) == 1;
}

// An add or share run: its confirm folder, its first progress line, then the quiet job.
void confirm_start(long long id, const std::string& folder, std::vector<std::string> args) {
  state& s = st();
  std::string dir = s.dir + "/" + folder;
  std::string file = dir + "/add.json";
  args.push_back("--confirm-dir");
  args.push_back(dir);
  if (!s.test) {
    plat_mkdirs(dir.c_str());
    plat_delete_file((dir + "/add.answer").c_str());
    plat_write_secret(file.c_str(), "{\"state\":\"starting\"}");
  }
  if (!job_spawn(id, args, 330000, true) && !s.test)
    plat_write_secret(file.c_str(),
                      "{\"state\":\"error\",\"error\":\"vxm could not start. Sign in to Vexmoor in this app, then try "
                      "again.\"}");
  reply_raw(id, 0, "");
}

std::string confirm_read(const std::string& folder) {
  state& s = st();
  if (s.dir.empty() || s.test) return "";
  std::string buf(2048, '\0');
  size_t n = plat_read_file((s.dir + "/" + folder + "/add.json").c_str(), buf.data(), buf.size());
  buf.resize(n);
  return buf;
}

void confirm_write(const std::string& folder, const char* name, const char* text) {
  state& s = st();
  if (s.dir.empty() || s.test) return;
  plat_write_secret((s.dir + "/" + folder + "/" + name).c_str(), text);
}

bool is_list_op(const std::string& op) {
  return op == "status" || op == "devices" || op == "sessions" || op == "log" || op == "pending" || op == "shares" ||
         op == "people";
}

void do_message(const char* m) {
  state& s = st();
  long long id = agents::j_num(agents::j_get(m, "id"), 0);
  std::string op = member(m, "op", 24), dev = member(m, "dev", 90), sid = member(m, "sid", 90);
  std::string target = "id:" + dev;
  auto fail = [&](const char* text) { reply_raw(id, -1, text); };
  if (is_list_op(op)) {
    if (join_waiting(op, id)) return;
    std::vector<std::string> args = {op, "--json"};
    if (op == "log") args = {"log", "--json", "--tail", "60"};
    job_spawn(id, args, 60000, false, op);
  } else if (op == "off" || op == "forget") {
    job_spawn(id, {op}, 60000, false);
  } else if (op == "agents_on" || op == "agents_off") {
    job_spawn(id, {"agents", op == "agents_on" ? "on" : "off"}, 60000, false);
  } else if (op == "on") {
    std::string code = member(m, "code", 40);
    if (code.empty()) {
      job_spawn(id, {"on", "--kind", device_kind(), "--no-wait"}, 60000, false);
    } else if (!hand_code("join.code", code)) {
      fail("Could not hand the code to vxm.");
    } else {
      job_spawn(id, {"on", "--kind", device_kind(), "--code-file", s.dir + "/join.code"}, 60000, false);
    }
  } else if (op == "approve" || op == "deny") {
    std::string fp = member(m, "fp", 100);
    if (!sid_ok(sid) || (!fp.empty() && !sid_ok(fp))) return fail("bad request");
    std::vector<std::string> args = {op, sid};
    if (op == "approve" && !fp.empty()) args.insert(args.end(), {"--expect", fp});
    job_spawn(id, args, 60000, false);
  } else if (op == "revoke") {
    if (!id_ok(dev)) return fail("bad device");
    job_spawn(id, {"revoke", target, "--yes"}, 60000, false);
  } else if (op == "lift") {
    if (!id_ok(dev) || !sid_ok(sid)) return fail("bad session");
    job_spawn(id, {"lift", target, sid, "--to", "this"}, 60000, false);
  } else if (op == "new" || op == "attach") {
    if (!id_ok(dev) || (op == "attach" && !sid_ok(sid))) return fail("bad session");
    int gen = s.gen;
    open_terminal(target, op == "attach" ? sid : "", [id, gen](bool ok, const std::string& err) {
      if (gen == st().gen) reply_raw(id, ok ? 0 : -1, ok ? "" : err);
    });
  } else if (op == "add_start" || op == "share_start") {
    std::vector<std::string> args = {"add"};
    if (op == "share_start") {
      std::string who = member(m, "who", 90), scope = member(m, "scope", 12), life = member(m, "life", 12),
                  until = member(m, "until", 14);
      if (!id_ok(dev) || !sid_ok(who) || (scope != "sessions" && scope != "shell") ||
          (!life_ok(life) && !date_ok(until)))
        return fail("bad share");
      args = {"share", target, "--with", who, "--scope", scope};
      if (life_ok(life)) args.insert(args.end(), {"--for", life});
      else args.insert(args.end(), {"--until", until});
    }
    if (s.dir.empty()) {
      desk_remote_start();
      return fail("Remote control is still starting. Try again in a few seconds.");
    }
    confirm_start(id, op == "add_start" ? "addui" : "shareui", args);
  } else if (op == "add_poll" || op == "share_poll") {
    reply_raw(id, 0, confirm_read(op == "add_poll" ? "addui" : "shareui"));
  } else if (op == "add_answer" || op == "share_answer") {
    bool yes = agents::j_num(agents::j_get(m, "yes"), 0) == 1;
    confirm_write(op == "add_answer" ? "addui" : "shareui", "add.answer", yes ? "yes" : "no");
    reply_raw(id, 0, "");
  } else if (op == "add_cancel" || op == "share_cancel") {
    confirm_write(op == "add_cancel" ? "addui" : "shareui", "add.cancel", "no");
    reply_raw(id, 0, "");
  } else if (op == "share_accept") {
    std::string code = member(m, "code", 40);
    if (code.empty() || !hand_code("share.code", code)) return fail("Could not hand the code to vxm.");
    job_spawn(id, {"grant", "accept", "--code-file", s.dir + "/share.code"}, 330000, false);
  } else if (op == "unshare") {
    if (!sid_ok(sid)) return fail("bad share");
    job_spawn(id, {"unshare", sid}, 60000, false);
  } else {
    fail("unknown");
  }
}

}  // namespace

const char* sessions_html() { return sessionsHtml.data(); }

void page_forget() {
  state& s = st();
  s.page = false;
  s.in_agents = false;
  s.rc_msg.clear();
  s.tok.clear();
  s.gen++;
}

void open_terminal(const std::string& target, const std::string& session,
                   std::function<void(bool ok, const std::string& err)> done) {
  state& s = st();
  std::string cfg, name;
  if (!account(cfg, name)) return done(false, "Sign in to Vexmoor in this app first.");
  std::string vxm = s.test ? "vxm" : find_vxm();
  if (vxm.empty()) return done(false, "This computer does not have the vxm command line tool.");
  // The terminal starts from the app's own environment: the account, the service and the
  // credential mode travel on the command line itself.
  std::string line = "VEXMOOR_URL=" + sq(desk_base(), 590) + " VEXMOOR_CREDENTIALS=folder " + sq(vxm, 1090) +
                     " --config-dir " + sq(cfg, 1490) + " remote " + (session.empty() ? "new " : "attach ") + target;
  if (!session.empty()) line += " " + session;
  if (line.size() > 4399) line.resize(4399);
  if (s.test) {
    s.test_argv = line;
    return done(true, "");
  }
  // The terminal's search path is the one the RED UVE pane's runs get, which reads the
  // login shell's saved PATH: that may take seconds, so it is read on a worker.
  edu::fill_folders();
  bool started = desk_worker([line, done] {
    std::string script = desk_edu_shell(line, edu::path_list());
    desk_post_ui([script, done] {
      char e[200] = "";
      bool ok = plat_terminal_run("remote", script.c_str(), e, sizeof e);
      done(ok, ok ? "" : e);
    });
  });
  if (!started) done(false, "could not open a terminal");
}

}  // namespace remote

using namespace remote;

void desk_remote_open() {
  state& s = st();
  s.tok = new_token();
  std::string html = sessions_html();
  size_t p = html.find("__RC_TOKEN__");
  if (p != std::string::npos) html.replace(p, 12, s.tok);
  s.page = true;
  s.gen++;
  if (s.test) return;
  plat_window_front();
  std::string looked = desk_look_html(html.c_str());
  if (looked.empty()) looked = html;
  if (desk_tabs_on() && desk_agents_on()) {
    s.rc_msg = "{\"t\":\"rc.open\",\"html\":" + js(looked) + "}";
    s.in_agents = true;
    desk_tabs_inline_view("remote");
    to_page(s.rc_msg, true);
  } else {
    s.in_agents = false;
    desk_tabs_select_chat();
    plat_web_load_html(looked.c_str());
  }
}

void desk_remote_left() { page_forget(); }

int desk_remote_in_agents() { return st().in_agents ? 1 : 0; }

int desk_remote_on_page() { return st().page && !st().in_agents ? 1 : 0; }

void desk_remote_agents_hello() {
  state& s = st();
  if (!s.rc_msg.empty() && s.page && s.in_agents) to_page(s.rc_msg, true);
}

int desk_remote_message(const char* kind, const char* text) {
  if (!kind || strncmp(kind, "rc.", 3) != 0) return 0;
  state& s = st();
  const char* m = text ? text : "";
  std::string tok = member(m, "tok", 40);
  if (!s.page || s.tok.empty() || tok != s.tok) return 1;
  if (!strcmp(kind, "rc.done")) {
    if (s.in_agents) {
      page_forget();
      if (!s.test) desk_tabs_inline_close();
    } else if (!s.test) {
      desk_go_back();
    } else {
      page_forget();
    }
  } else if (!strcmp(kind, "rc.left")) {
    page_forget();
  } else if (!strcmp(kind, "rc.do")) {
    do_message(m);
  }
  return 1;
}

void desk_remote_page_line(const char* kind, const char* line) { desk_remote_message(kind, line); }

void desk_remote_term_session(const char* dev, const char* sid,
                              std::function<void(bool ok, const std::string& err)> done) {
  std::string d = dev ? dev : "", sess = sid ? sid : "";
  bool sid_good = !sess.empty() && sess.size() <= 80 && sess[0] != '-';
  for (unsigned char c : sess)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == ':' || c == '_'))
      sid_good = false;
  if (!id_ok(d) || !sid_good) return done(false, "bad session");
  open_terminal("id:" + d, sess, std::move(done));
}
