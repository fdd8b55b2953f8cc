// Remote control of this computer from the service's settings page: its state, and every
// change that lets devices in or changes who may drive this computer, each asked natively
// first and only then run as a `vxm remote` job.
#include <cstring>
#include <string>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"
#include "remote.h"

namespace remote {

namespace {

constexpr const char* kBusy = "Another change of remote control is still waiting for an answer.";

// The host name of the service, for the sentence that names where cards are approved.
std::string site_host() {
  std::string b = desk_base();
  size_t p = b.find("://");
  if (p != std::string::npos) b = b.substr(p + 3);
  p = b.find('/');
  if (p != std::string::npos) b.resize(p);
  return b;
}

// An action or its question is open: a new request is answered, never run beside it.
bool busy(const std::string& op) {
  // Two flags cover one action: site_question from the asking to the answer, site_op from the
  // start of the job to its end. When this returns true the page already has its answer, so the
  // caller just returns.
  state& s = st();
  if (s.site_op.empty() && !s.site_question) return false;
  site_done(op, false, kBusy);
  return true;
}

// A yes-job: the action word is set while it runs.
void run_action(const std::string& op, const std::vector<std::string>& args) {
  state& s = st();
  // Set before the job starts, because site_job_done learns from it which action ended. If the job
  // can't start, no end will follow, so the failure is told and the word cleared right here; left
  // set, it would make busy() refuse each later action.
  s.site_op = op;
  if (!job_spawn(-8, args, 60000, true)) {
    site_done(op, false, "Sign in to Vexmoor in this app first.");
    s.site_op.clear();
    return;
  }
  // In the test mode no child runs that could end and clear the word.
  if (s.test) s.site_op.clear();
}

// The path of every change that needs a yes: the question is marked open, shown, and its answer
// either starts the job or sends no_text to the page. Callers ask busy() first, as this does not.
// The callback copies op, args and no_text because the answer may come after this call has
// returned.
void ask_action(const std::string& op, const std::string& title, const std::string& text, const std::string& yes,
                const std::vector<std::string>& args, const std::string& no_text) {
  state& s = st();
  // Set before ask, whose callback clears it: an answer that came during the call would otherwise
  // be followed by a flag that nothing takes back.
  s.site_question = true;
  if (!s.test) plat_window_front();
  ask(title, text, yes, "Cancel", [op, args, no_text](int answer) {
    st().site_question = false;
    if (answer == 1) run_action(op, args);
    else site_done(op, false, no_text);
  });
  // With a prepared answer of -1 the question stays unanswered and the callback does not clear the
  // flag, so it is cleared here.
  if (s.test && s.test_answer < 0) s.site_question = false;
}

bool bool_member(const char* text, const char* key) { return agents::j_true(agents::j_get(text, key)); }

}  // namespace

// Turns the output of remote status into the one message the settings page draws from. Null, or
// text that doesn't start with a brace, is read as "{}", which gives the state "off" with empty
// names and codes, so the page gets a whole message in that case too.
std::string site_state_json(const char* status) {
  const char* o = status && *status == '{' ? status : "{}";
  // Switched on but not running counts as off.
  bool on = bool_member(o, "on") && bool_member(o, "running");
  bool member_ = bool_member(o, "member");
  const char* join = agents::j_get(o, "join");
  std::string join_text;
  if (join && *join == '{') {
    // The join object is copied out alone, so its fingerprint is not mixed up with the one of the
    // outer object. If its end can't be found it is dropped, and the state is then not "waiting".
    const char* end = agents::j_skip(join);
    if (end) join_text.assign(join, static_cast<size_t>(end - join));
  }
  std::string code = join_text.empty() ? "" : member(join_text.c_str(), "fingerprint", 40);
  std::string where, hint;
  if (!join_text.empty()) join_words(join_text.c_str(), where, hint);
  const char* earlier = agents::j_get(o, "earlier");
  const char* first = agents::j_at(earlier, 0);
  // Not a member, yet the list of earlier rows starts with an object: this computer was in the
  // group before.
  bool lost_key = !member_ && first && *first == '{';
  std::string list = "[";
  int n = 0;
  // i walks the rows read and n counts the rows kept, so a row with a bad id takes none of the 8
  // places. Of three rows with a bad one in the middle, two are listed with one comma between
  // them.
  for (int i = 0; n < 8; i++) {
    const char* e = agents::j_at(earlier, i);
    if (!e) break;
    if (*e != '{') continue;
    std::string id = member(e, "id", 90);
    if (!id_ok(id)) continue;
    if (n++) list += ",";
    list += "{\"id\":" + js(id) + ",\"fingerprint\":" + js(member(e, "fingerprint", 40)) + "}";
  }
  list += "]";
  bool locked = false;
  const char* l = agents::j_get(o, "locked");
  for (int i = 0; l && !locked; i++) {
    const char* e = agents::j_at(l, i);
    if (!e) break;
    if (*e == '"' && agents::j_str(e, 64) == "remote-control") locked = true;
  }
  // A waiting join comes before on, so the message can say "on":true and "waiting" together. A
  // join without a fingerprint leaves code empty and does not count as waiting.
  const char* state_word = !code.empty() ? "waiting" : on ? "on" : "off";
  std::string m = "{\"t\":\"h.remote.state\",\"on\":";
  m += on ? "true" : "false";
  m += ",\"state\":\"" + std::string(state_word) + "\",\"member\":" + (member_ ? "true" : "false");
  m += ",\"name\":" + js(clean(member(o, "name", 512), 120));
  m += ",\"code\":" + js(code);
  m += ",\"fingerprint\":" + js(member(o, "fingerprint", 40));
  m += ",\"device\":" + js(member(o, "device", 90));
  m += ",\"where\":" + js(where) + ",\"hint\":" + js(hint);
  m += std::string(",\"lost_key\":") + (lost_key ? "true" : "false");
  m += ",\"earlier\":" + list;
  m += std::string(",\"locked\":") + (locked ? "true" : "false") + "}";
  return m;
}

void site_state() {
  state& s = st();
  s.site_asked = true;
  // If the job can't start, no output will come, so the page is sent the empty state at once. That
  // is skipped while the pane's own page is open and in the test mode.
  if (!job_spawn(-7, {"status", "--json"}, 60000, true) && !s.page && !s.test) to_page(site_state_json("{}"));
}

void site_done(const std::string& op, bool ok, const std::string& text) {
  state& s = st();
  // The test mode keeps one line in place of the message, such as "done on 0 Nothing was turned
  // on.", and each call replaces the line before.
  if (s.test) {
    s.test_effect = "done " + op + " " + (ok ? "1" : "0") + " " + text;
    return;
  }
  to_page("{\"t\":\"h.remote.done\",\"op\":" + js(op) + ",\"ok\":" + (ok ? "true" : "false") + ",\"text\":" + js(text) +
          "}");
}

void site_job_done(int status, const std::string& out) {
  state& s = st();
  // Only a failure is reworded. Its first line, at most 599 bytes and cleaned, becomes the text
  // for the person; an empty one gets a general sentence instead.
  std::string line = status != 0 ? map_failure(out) : out;
  size_t nl = line.find('\n');
  if (nl != std::string::npos) line.resize(nl);
  if (line.size() > 599) line.resize(599);
  line = clean(line, 600);
  const std::string op = s.site_op;
  bool ok = status == 0;
  std::string text;
  if (!ok) {
    text = line.empty() ? "That did not work. Nothing was changed." : line;
  } else if (op == "on") {
    // Searches the whole output and not the shortened line, since the words about waiting may come
    // after the first line.
    text = out.find("Waiting for approval") != std::string::npos || out.find("asking to join") != std::string::npos
               ? "Asked to join your devices. Approve it on your phone or another computer of yours: the request "
                 "waits while this app runs."
               : "Remote control is on.";
  } else if (op == "approve") {
    text = "Approved. It joins your devices in a few seconds.";
  } else if (op == "revoke") {
    text = "Removed from your devices.";
  } else if (op == "lock") {
    text = "Locked. An assistant's ask to change remote control here is refused, even after a yes on the card.";
  } else if (op == "unlock") {
    text = "An assistant may ask to change remote control here. It changes only after your yes on the card.";
  } else {
    text = "Done.";
  }
  site_done(op, ok, text);
  site_state();
  // Cleared last, after the result is told and the new state asked for. From here on busy() lets
  // the next action in.
  s.site_op.clear();
}

}  // namespace remote

using namespace remote;

void desk_remote_site_state() { site_state(); }

// Has neither a question nor a busy() check, so turning off is not held up by another change that
// waits for its answer.
void desk_remote_turn_off() { job_spawn(0, {"off"}, 60000, true); }

void desk_remote_site_set(int on) {
  if (!on) {
    desk_remote_turn_off();
    return;
  }
  if (busy("on")) return;
  std::string word = device_word();
  ask_action("on", "Turn on remote control for " + word + "?",
             "Your phone and your other computers in your device group will see this computer's sessions and can "
             "run them. A computer new to the group asks to join first; you approve it on your phone. You can turn "
             "it off at any time.",
             "Turn on", {"on", "--kind", device_kind(), "--no-wait"}, "Nothing was turned on.");
}

void desk_remote_site_approve(const char* req, const char* fp, const char* name) {
  // Null arguments become empty strings. The request and its code are checked before busy(), so a
  // malformed request is told what is wrong with it even while another action is open. The same f
  // goes into the question and after --expect, so the code the person compares is the one the
  // command checks.
  std::string r = req ? req : "", f = fp ? fp : "", n = clean(name ? name : "", 80);
  if (!sid_ok(r) || !sid_ok(f)) {
    site_done("approve", false, "That request is not complete. Open it from your devices list.");
    return;
  }
  if (busy("approve")) return;
  ask_action("approve", "Let \"" + (n.empty() ? std::string("this device") : n) + "\" join your devices?",
             "Approve it only if its screen shows the code " + f + ". It will see your sessions and can run them.",
             "Approve", {"approve", r, "--expect", f}, "Nothing was changed.");
}

void desk_remote_site_revoke(const char* dev, const char* name) {
  std::string d = dev ? dev : "", n = clean(name ? name : "", 80);
  // The id passes this check before it is put on a command line, and "id:" in front of it there
  // keeps one that starts with dashes from being read as an option.
  if (!id_ok(d)) {
    site_done("revoke", false, "bad device");
    return;
  }
  if (busy("revoke")) return;
  ask_action("revoke", "Remove \"" + (n.empty() ? std::string("that device") : n) + "\" from your devices?",
             "It can no longer reach your devices, and they can no longer reach it. To bring it back, turn remote "
             "control on there and approve it again.",
             "Remove", {"revoke", "id:" + d, "--yes"}, "Nothing was changed.");
}

void desk_remote_site_lock(int on) {
  // The word is chosen before the check, so a refusal names the action that was asked for. Locking
  // then runs without a question, while unlocking goes through ask_action.
  if (busy(on ? "lock" : "unlock")) return;
  if (on) {
    run_action("lock", {"lock", "remote-control"});
    return;
  }
  ask_action("unlock", std::string("Let assistants ask to change remote control on ") + device_word() + "?",
             "An assistant can then ask, in a chat, to turn remote control on or off here. Nothing changes until you "
             "approve its card on your phone or on " +
                 site_host() + ", and Undo puts it back.",
             "Let them ask", {"unlock", "remote-control"}, "Still locked. Nothing was changed.");
}

// 1 means the kind is known, even if the request was then refused; 0 leaves the message to others.
// The strings made by member live until the called function returns, and each of those copies what
// it keeps.
int desk_remote_site_message(const char* kind, const char* text) {
  std::string k = kind ? kind : "";
  const char* t = text ? text : "";
  if (k == "remote.state") desk_remote_site_state();
  else if (k == "remote.set") desk_remote_site_set(agents::j_true(agents::j_get(t, "on")));
  else if (k == "remote.approve")
    desk_remote_site_approve(member(t, "req", 100).c_str(), member(t, "fp", 100).c_str(),
                             member(t, "name", 80).c_str());
  else if (k == "remote.revoke") desk_remote_site_revoke(member(t, "dev", 90).c_str(), member(t, "name", 80).c_str());
  else if (k == "remote.lock") desk_remote_site_lock(agents::j_true(agents::j_get(t, "on")));
  else return 0;
  return 1;
}
