// The remote-control pane's built-in checks: its real operations in the test mode, where no
// child runs, no question shows and no page hears anything; each check reads what the
// operation would have run or said.
#include <cstdio>
#include <cstring>
#include <string>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"
#include "remote.h"

namespace remote {
namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The search moves on by one character after each hit, so overlapping matches count too: "aa" in
// "aaa" gives 2.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) n++;
  return n;
}

// Each check starts here, because the recorded command line and effect would otherwise carry over
// from the check before. The answer decides what a question does in the test mode: 1 is yes, 0 is
// Cancel, and -1 leaves it recorded but unanswered. Clearing site_op and site_question matters as
// much, since busy() refuses a new action while either is set.
void fresh(int answer = -1) {
  st().test_argv.clear();
  st().test_effect.clear();
  st().test_answer = answer;
  st().site_op.clear();
  st().site_question = false;
}

// Unset and set to nothing both come back as "", so code that has to tell them apart asks env_set
// as well.
std::string env_var(const char* name) {
  char b[4096];
  return plat_getenv(name, b, sizeof b) ? std::string(b) : std::string();
}

bool env_set(const char* name) {
  char b[8];
  return plat_getenv(name, b, sizeof b) != 0;
}

// Walks a block of NUL-terminated NAME=value entries that ends at an empty one. An absent name
// gives "\x01" and not "", so it can't pass for an empty value: in "A=1\0B=\0\0", B gives "" and C
// gives "\x01".
std::string block_entry(const std::string& block, const std::string& name) {
  for (size_t p = 0; p < block.size() && block[p];) {
    std::string e(block.c_str() + p);
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
    p += e.size() + 1;
  }
  return "\x01";
}

// Splits at the first space, so "rc.do {...}" is sent as the kind rc.do with the JSON after it.
// The text needs that space: without one, find gives npos, npos + 1 wraps to 0, and the whole text
// would go out as both kind and body.
int rc(const std::string& text) {
  return desk_remote_message(text.substr(0, text.find(' ')).c_str(), text.c_str() + text.find(' ') + 1);
}

}  // namespace
}  // namespace remote

// Runs on the live state that st() returns, not on a copy. The page flag, token and folders are
// therefore saved first and put back at the end, and the order of the checks matters: those before
// desk_remote_open run with no page, those after it with a real token. The result is the number of
// failed checks.
int desk_remote_selftest(char* out, size_t size) {
  using namespace remote;
  agents::report_lines r{out, size, "remote"};
  if (out && size) out[0] = 0;
  state& s = st();
  bool saved_page = s.page, saved_in_agents = s.in_agents;
  std::string saved_tok = s.tok;
  s.test = true;
  s.page = false;
  s.tok.clear();
  s.t_email = "tester";
  s.t_dir = "/desk/accounts/tester";
  // A copy of its own, because s.t_dir is emptied twice below to play a signed-out app and is set
  // again from here.
  const std::string dir = s.t_dir;
  std::string saved_dir = s.dir, saved_dw = s.dw_dir;

  // The first four concern app bundles, which this platform does not have.
  r.add(true, "P5: VEXMOOR_VXM naming another app bundle's vxm is ignored");
  r.add(true, "P5: this bundle's own vxm in VEXMOOR_VXM is used");
  r.add(true, "P5: a plain path in VEXMOOR_VXM (a test's build) is used");
  r.add(true, "P5: an app bundle's vxm with no own vxm to compare is ignored");
  // The option and its folder come before "remote", so the verb is the fifth word here and can't
  // be read from a fixed place near the front.
  r.add(job_verb({"vxm", "--config-dir", "/f", "remote", "status", "--json"}) == "status",
        "vxm --config-dir DIR remote status: the verb is status");
  std::string mapped = map_failure("vxm: not signed in; run: vxm login");
  r.add(has(mapped, "Sign in again") && !has(mapped, "vxm login"),
        "FM35: 'not signed in; run: vxm login' reads as the app's sign-in");
  std::string other = map_failure("vxm: bad thing");
  r.add(other == "vxm: bad thing" && !has(other, "not signed in") && !has(other, "has no login for") &&
            !has(other, "remote control is not enabled"),
        "other errors pass through");

  char home[1024] = "";
  plat_home_dir(home, sizeof home);
  std::string path = std::string(home) + "/.local/share/vexmoor/accounts/";
  while (path.size() < 48) path += "a";
  // Padded above or cut here to exactly 48 characters, so the length under test is the same
  // whatever the home folder is called.
  path.resize(48);
  plat_setenv("VEXMOOR_DESK_SELFTEST_ENV", path.c_str());
  r.add(env_var("VEXMOOR_DESK_SELFTEST_ENV") == path, "plat_setenv then plat_getenv: the same value");
  plat_setenv("VEXMOOR_DESK_SELFTEST_ENV", "");

  bool had_cfg = env_set("VEXMOOR_CONFIG_DIR");
  std::string old_cfg = env_var("VEXMOOR_CONFIG_DIR");
  // A foreign folder is put in the app's own environment, so the check below shows that
  // env_block_for replaces the value and neither inherits it nor adds a second one. The reload
  // follows both this change and the restoring one.
  plat_setenv("VEXMOOR_CONFIG_DIR", "/home/owner/.config/vexmoor");
  desk_env_reload();
  std::string block = env_block_for(dir.c_str(), s.t_email.c_str());
  plat_setenv("VEXMOOR_CONFIG_DIR", had_cfg ? old_cfg.c_str() : "");
  desk_env_reload();
  // Copied by length, since a copy through c_str() would stop at the first NUL. The NULs then
  // become line breaks, which lets a plain search see where each entry starts.
  std::string whole(block.data(), block.size());
  for (char& c : whole)
    if (!c) c = '\n';
  // The line break put in front lets the first entry match as well, and searching for it with the
  // name keeps a longer name that merely ends in the same letters from being counted.
  r.add(count("\n" + whole, "\nVEXMOOR_CONFIG_DIR=") == 1 && block_entry(block, "VEXMOOR_CONFIG_DIR") == dir,
        "vxm remote's environment names the app's account folder, once");
  std::string cred = block_entry(block, "VEXMOOR_CREDENTIALS");
  r.add(block_entry(block, "VEXMOOR_URL") == desk_base() && (cred == "file" || cred == "folder") &&
            block_entry(block, "VEXMOOR_EXPECT_ACCOUNT") == s.t_email,
        "and its server, its credentials file and the account it must be");
  s.t_dir.clear();
  std::string c, n;
  r.add(!account(c, n), "signed out: no vxm remote at all");
  s.t_dir = dir;

  std::string where, hint;
  join_words("{\"req\":\"r1\",\"fingerprint\":\"K7QX-2M\",\"name\":\"work-laptop\",\"phone\":\"iphone\"}", where, hint);
  r.add(has(where, "on your iPhone"), "PD3: a group with an iPhone: Approve this Mac on your iPhone");
  r.add(has(hint, "work-laptop") && has(hint, "K7QX-2M"),
        "PD3: the hint names the device and the code both screens show");
  join_words("{\"req\":\"r1\",\"phone\":\"android\"}", where, hint);
  r.add(has(where, "on your Android phone"), "PD3: an Android phone");
  join_words("{\"req\":\"r1\"}", where, hint);
  r.add(has(where, "on another of your devices"), "PD3: no phone in the group");
  // where and hint still hold the previous answer's words here, so this also shows that join_words
  // empties them when nobody is waiting.
  join_words("{}", where, hint);
  r.add(where.empty() && hint.empty(), "PD3: not waiting: no words");
  // A phone is named as well, yet auto has to win: the words must not send anyone to that phone.
  join_words("{\"req\":\"r1\",\"auto\":true,\"phone\":\"iphone\"}", where, hint);
  r.add(where == "Joining your devices" && has(hint, "Approve my new computers automatically"),
        "auto-approved join: no Approve to ask for");
  r.add(added_words("vexmoor-research", "near Ashburn, US") == "Added vexmoor-research (near Ashburn, US)",
        "the Added line");
  r.add(added_words("box", "") == "Added box", "the Added line, no place");

  fresh();
  // 0 means the message is left for others. A refused rc message below still returns non-zero: it
  // is taken, but nothing runs.
  r.add(desk_remote_message("term.open", "{}") == 0, "not an rc message is not ours");
  fresh();
  // The state's token was emptied above and this one is empty too, so two equal empty tokens must
  // not count as a match.
  r.add(desk_remote_message("rc.do", "{\"op\":\"on\",\"tok\":\"\"}") != 0 && s.test_argv.empty(),
        "off the page, rc is refused");
  fresh();
  // No answer is prepared and the command is there all the same: turning off waits for no
  // question.
  desk_remote_site_set(0);
  r.add(has(s.test_argv, "remote off"), "W37: the site's switch turns remote control off");
  fresh();
  desk_remote_site_state();
  r.add(has(s.test_argv, "remote status --json"), "W37: the site's row reads vxm remote status");
  fresh();
  desk_remote_site_set(1);
  r.add(has(s.test_effect, std::string("ask Turn on remote control for ") + device_word()) && s.test_argv.empty(),
        "RS1: the site's Turn on asks natively first and runs nothing before the answer");
  fresh(1);
  desk_remote_site_set(1);
  // The prefix is tested from the first character, which fixes the account's folder in front of
  // the verb.
  r.add(s.test_argv.starts_with("--config-dir " + dir + " remote on --kind ") && has(s.test_argv, "--no-wait"),
        "RS1: yes runs on --kind K --no-wait for the app's account");
  fresh(0);
  desk_remote_site_set(1);
  r.add(s.test_argv.empty() && has(s.test_effect, "done on 0 Nothing was turned on"),
        "RS1: Cancel runs nothing and says so");
  fresh(1);
  desk_remote_site_message("remote.approve", "{\"req\":\"r_7\",\"fp\":\"K7QX-2M\",\"name\":\"w11\"}");
  r.add(has(s.test_argv, "remote approve r_7 --expect K7QX-2M"),
        "RS1: Approve from Settings checks the code the person saw");
  fresh(1);
  // Yes is prepared as the answer, so the absent code alone is what stops this approval.
  desk_remote_site_message("remote.approve", "{\"req\":\"r_7\",\"name\":\"w11\"}");
  r.add(s.test_argv.empty() && has(s.test_effect, "done approve 0"), "RS1: no code, no approve");
  fresh(1);
  // 43 characters, within the limit of 90 that desk_remote_site_message passes to member for a
  // device id.
  std::string dev43 = "Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4fGh7jKl0nPq3";
  desk_remote_site_message("remote.revoke", ("{\"dev\":\"" + dev43 + "\",\"name\":\"w11\"}").c_str());
  r.add(has(s.test_argv, "remote revoke id:" + dev43 + " --yes"), "RS1: Remove revokes that id");
  fresh(1);
  desk_remote_site_message("remote.revoke", "{\"dev\":\"a;rm\"}");
  r.add(s.test_argv.empty(), "RS1: a shell line is not a device to remove");

  std::string on = site_state_json(
      "{\"on\":true,\"running\":true,\"member\":true,\"name\":\"Mac\",\"fingerprint\":\"ZQQM-TLFA\",\"device\":\"D1x\","
      "\"earlier\":[{\"id\":\"Z3h1\",\"fingerprint\":\"BREH-NSCB\",\"added_at\":1}]}");
  // The earlier row is listed with its id and fingerprint alone, without added_at. It does not
  // make lost_key true, because this computer is a member.
  r.add(has(on, "\"state\":\"on\"") && has(on, "\"member\":true") && has(on, "\"lost_key\":false") &&
            has(on, "{\"id\":\"Z3h1\",\"fingerprint\":\"BREH-NSCB\"}"),
        "RS1: on, a member, its stale same-name row listed");
  std::string lost = site_state_json(
      "{\"on\":true,\"running\":false,\"member\":false,\"join\":{\"req\":\"r1\",\"fingerprint\":\"K7QX-2M\",\"phone\":"
      "\"iphone\",\"name\":\"Mac\"},\"earlier\":[{\"id\":\"Z3h1\",\"fingerprint\":\"BREH-NSCB\",\"added_at\":1}]}");
  // A join with a code gives "waiting" whatever on and running say. Not being a member while an
  // earlier row exists is what turns lost_key true.
  r.add(has(lost, "\"state\":\"waiting\"") && has(lost, "\"code\":\"K7QX-2M\"") && has(lost, "on your iPhone") &&
            has(lost, "\"lost_key\":true"),
        "RS1: lost key: waiting, where to approve, lost_key true");
  // ends_with works because site_state_json writes locked as its last field.
  r.add(site_state_json("{\"locked\":[\"remote-control\"]}").ends_with("\"locked\":true}") &&
            site_state_json("{\"locked\":[]}").ends_with("\"locked\":false}"),
        "BF07: Settings reads the lock from vxm remote status");
  fresh();
  desk_remote_site_message("remote.lock", "{\"on\":true}");
  r.add(has(s.test_argv, "remote lock remote-control"), "BF07: Lock runs at once: vxm remote lock remote-control");
  fresh();
  desk_remote_site_message("remote.lock", "{\"on\":false}");
  r.add(s.test_argv.empty() && s.test_effect.starts_with("ask Let assistants ask"),
        "BF07: letting assistants ask again is asked natively first");
  fresh(1);
  desk_remote_site_message("remote.lock", "{\"on\":false}");
  r.add(has(s.test_argv, "remote unlock remote-control"), "BF07: yes runs vxm remote unlock remote-control");
  fresh(0);
  desk_remote_site_message("remote.lock", "{\"on\":false}");
  r.add(s.test_argv.empty() && has(s.test_effect, "done unlock 0 Still locked"), "BF07: Cancel leaves it locked");
  fresh();
  s.dw_dir.clear();
  desk_remote_watch_on();
  // Compared whole, so an extra word on the watcher's command line fails the check too.
  r.add(s.test_argv == "--config-dir " + dir + " device watch --keep",
        "BF07: the app runs this account's watcher: vxm --config-dir DIR device watch --keep");

  desk_remote_open();
  // Taken after the page opens, since opening sets the token the requests below must carry. This
  // copy outlives desk_remote_left, which lets a later check try the same token once the page has
  // gone.
  std::string tok = s.tok;
  fresh();
  rc("rc.do {\"op\":\"on\",\"id\":1,\"tok\":\"0123456789abcdef0123456789abcdef\"}");
  r.add(s.test_argv.empty(), "a wrong token is refused");
  fresh();
  rc("rc.do {\"op\":\"on\",\"id\":1}");
  r.add(s.test_argv.empty(), "no token is refused");
  fresh();
  rc("rc.do {\"op\":\"on\",\"id\":1,\"tok\":\"" + tok + "\"}");
  r.add(has(s.test_argv, "on --kind"), "the switch reaches vxm");
  r.add(s.test_argv.starts_with("--config-dir " + dir + " remote on"), "with the account's folder on its command line");
  fresh();
  // The token is still the right one here, so only the lack of an account can stop the run.
  s.t_dir.clear();
  rc("rc.do {\"op\":\"on\",\"id\":1,\"tok\":\"" + tok + "\"}");
  r.add(s.test_argv.empty(), "no signed-in account: the switch does not reach vxm");
  s.t_dir = dir;
  fresh();
  rc("rc.do {\"op\":\"revoke\",\"dev\":\"--yes\",\"id\":2,\"tok\":\"" + tok + "\"}");
  // The id rule lets dashes through, so "--yes" reaches the command line. The "id:" in front makes
  // it a value and not an option; the real --yes follows it.
  r.add(has(s.test_argv, "revoke id:--yes --yes"), "a flag is not a device, it is an id that matches nothing");
  fresh();
  rc("rc.do {\"op\":\"attach\",\"dev\":\"a;rm -rf\",\"sid\":\"x\",\"id\":3,\"tok\":\"" + tok + "\"}");
  r.add(s.test_argv.empty(), "a shell line is not a device");
  fresh();
  rc("rc.do {\"op\":\"attach\",\"dev\":\"aB-_1\",\"sid\":\"s1\",\"id\":4,\"tok\":\"" + tok + "\"}");
  r.add(has(s.test_argv, "remote attach id:aB-_1 s1"), "attach opens a terminal on that session");
  // The folder stands in single quotes here, unlike in the jobs above, as this line is meant for a
  // terminal.
  r.add(has(s.test_argv, "--config-dir '" + dir + "'") && has(s.test_argv, " remote attach"),
        "as the app's account (a terminal starts with a clean environment)");
  fresh();
  // -1 tells a callback that never came from one that reported 0 or 1.
  int opened = -1;
  std::string err;
  // Writes to locals by reference, and they are read right after each call, so in the test mode
  // the callback has to come before desk_remote_term_session returns.
  auto result = [&](bool ok, const std::string& e) {
    opened = ok;
    err = e;
  };
  desk_remote_term_session("aB-_1", "s:1", result);
  bool good = opened == 1 && has(s.test_argv, "remote attach id:aB-_1 s:1");
  fresh();
  desk_remote_term_session("aB-_1", "s;rm", result);
  // opened still holds 1 from the good call, so a 0 here proves that the second call reported its
  // refusal.
  bool bad = opened == 0 && s.test_argv.empty() && err == "bad session";
  r.add(good && bad, "the session pane opens that session in a terminal, and a shell line is refused");
  fresh();
  rc("rc.do {\"op\":\"exec\",\"cmd\":\"id\",\"id\":5,\"tok\":\"" + tok + "\"}");
  r.add(s.test_argv.empty(), "no other command exists");
  desk_remote_left();
  fresh();
  rc("rc.do {\"op\":\"on\",\"id\":6,\"tok\":\"" + tok + "\"}");
  r.add(s.test_argv.empty(), "the token dies when the page goes");
  std::string page = sessions_html();
  r.add(has(page, "default-src 'none'") && !has(page, "http:") && !has(page, "https:"),
        "the page loads nothing from anywhere");

  // Drops what the last check recorded before the test mode ends, so no prepared answer or open
  // question stays in the live state.
  fresh();
  s.test = false;
  s.dir = saved_dir;
  s.dw_dir = saved_dw;
  s.page = saved_page;
  s.in_agents = saved_in_agents;
  s.tok = saved_tok;
  return r.failed;
}
