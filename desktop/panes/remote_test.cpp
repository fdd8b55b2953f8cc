// The remote-control pane against a stand-in `vxm` that logs each command line and its
// environment and answers as the real one does: the exact command lines of the page's and the
// service page's requests, what a job's child gets to see, output that is too long, not UTF-8
// or never ends, and the device folder's files with other devices' words in them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents.h"
#include "deskshell/desk.h"
#include "platgtk/plat.h"
#include "remote.h"

namespace fs = std::filesystem;
using namespace remote;

namespace {

// A file that doesn't exist reads as "", which the tests use: before the first run there is no log
// yet.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the whole file, and closes it on return, so the next read sees all of the text.
void put(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Waits while the UI loop keeps turning in slices of 20 ms, so job results and posted messages can
// arrive. The condition is tried before the first slice and once more after the deadline, so one
// that came true in the last slice still counts.
bool pump_until(const std::function<bool()>& done, int ms = 20000) {
  double end = plat_ms() + ms;
  while (plat_ms() < end) {
    if (done()) return true;
    plat_ui_pump(20);
  }
  return done();
}

// A device folder, an account folder and a `vxm` that logs one line per run ("argv" and its
// words in brackets) and its environment, and answers "status" with the folder.
class RemotePane : public ::testing::Test {
 protected:
  // dev is the device folder the pane reads and acc the account's folder. log gains a line per
  // run, while envlog is overwritten by each run. dialogs holds the prepared answers to questions,
  // and the questions themselves land beside it under the same name with ".log" added.
  fs::path root, dev, acc, log, envlog, dialogs;
  // Each message sent to a page in the order it came, with the flag that came with it.
  std::vector<std::pair<std::string, bool>> pages;

  void SetUp() override {
    unsigned char rnd[4];
    plat_random(rnd, sizeof rnd);
    // Random bytes and the test's name together keep test processes that run side by side out of
    // each other's folder.
    root = fs::temp_directory_path() / ("rc-test-" + std::to_string(rnd[0] << 16 | rnd[1] << 8 | rnd[2]) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dev = root / "dev";
    acc = root / "accounts" / "tester";
    fs::create_directories(dev);
    fs::create_directories(acc);
    log = root / "vxm.log";
    envlog = root / "vxm.env";
    dialogs = root / "dialogs";
    // The script's words are --config-dir, the folder, remote and the verb, which is why it
    // switches on the third and fourth. While a file named "hang" exists, status and devices don't
    // end, so a test can hold a run open. The log line is written before the environment file, so
    // a logged run may still be writing the latter.
    std::string vxm = (root / "vxm").string();
    // Each run's line is made first and appended in one write, so runs side by side keep
    // their lines whole.
    put(vxm,
        "#!/bin/sh\nrec=$(printf argv; for a in \"$@\"; do printf ' [%s]' \"$a\"; done)\nprintf '%s\\n' \"$rec\" >>'" +
            log.string() + "'\nenv | sort >'" + envlog.string() + "'\n" +
            "case \"$3 $4\" in\n"
            "'remote status') while [ -f '" +
            (root / "hang").string() +
            "' ]; do sleep 0.1; done\n"
            "  echo '{\"v\":1,\"on\":true,\"running\":true,\"member\":true,\"dir\":\"" +
            dev.string() +
            "\"}';;\n"
            "'remote devices') while [ -f '" +
            (root / "hang").string() +
            "' ]; do sleep 0.1; done\n"
            "  echo '{\"devices\":[]}';;\n"
            "'remote log') head -c 600000 /dev/zero | tr '\\0' x;;\n"
            "'remote pending') printf 'vxm: bad \\377 bytes\\n'; exit 1;;\n"
            "'remote sessions') echo 'vxm: not signed in; run: vxm login'; exit 3;;\n"
            "'remote on') echo 'Waiting for approval on your phone';;\n"
            "esac\nexit 0\n");
    fs::permissions(vxm, fs::perms::owner_all);
    plat_setenv("VEXMOOR_VXM", vxm.c_str());
    plat_setenv("VEXMOOR_DESK_TEST_HOOKS", "1");
    plat_setenv("VEXMOOR_DESK_TEST_DIALOGS", dialogs.c_str());
    plat_setenv("VEXMOOR_DESK_NO_AUTO_REMOTE", "1");
    // A marker that a job's child must not see; the environment test looks for it.
    plat_setenv("VEXMOOR_DESK_SECRET_OF_THE_APP", "x");
    desk_env_reload();
    state& s = st();
    // Each test starts from an empty state. The posted callback set below holds this fixture's
    // address, so TearDown has to replace the state before the fixture goes.
    s = state{};
    s.fixed_account = true;
    s.t_dir = acc.string();
    s.t_email = "tester";
    s.posted = [this](const std::string& j, bool a) { pages.emplace_back(j, a); };
  }

  void TearDown() override {
    // Waits for open jobs before the state is reset, because a job's end reports to the requests
    // kept in it. The limit is longer than for a usual wait since several runs may still have to
    // finish.
    pump_until([] { return st().waiting.empty(); }, 40000);
    st() = state{};
    for (const char* n : {"VEXMOOR_VXM", "VEXMOOR_DESK_TEST_HOOKS", "VEXMOOR_DESK_TEST_DIALOGS",
                          "VEXMOOR_DESK_NO_AUTO_REMOTE", "VEXMOOR_DESK_SECRET_OF_THE_APP"})
      unsetenv(n);
    desk_env_reload();
    // A job that already ran may still be ending: its folder goes once it has.
    std::error_code ec;
    // Tries again until the folder is really gone, since a run that is just ending can write a
    // file back between two attempts. Errors go to ec and don't throw.
    pump_until([&] { return fs::remove_all(root, ec), !fs::exists(root); }, 10000);
  }

  // The runs logged so far: whole lines only, since the stand-in writes a line in pieces and a
  // run still writing its own would be read cut short.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::string text = slurp(log);
    // Cuts what follows the last line break: "a\nb" leaves "a\n", and a text without any line
    // break leaves nothing.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // The device folder is known, as after the first status job.
  void known() {
    // Set by hand, so a test needs no status run first and its count of runs starts at zero.
    st().acct_cfg = acc.string();
    st().dir = dev.string();
  }

  std::string open_page() {
    // Opening gives the page a new token; requests with an older one are no longer answered.
    desk_remote_open();
    return st().tok;
  }

  // Sends a Sessions page request with the page's token; the run it made, "" for none.
  std::string rc(const std::string& fields, const std::string& tok, int wait_ms = 20000) {
    // Counted before the message is sent, so a run that is logged at once is still seen as new.
    // The last line is returned, so no other run may start meanwhile. A refused request uses up
    // all of wait_ms, which is why callers pass a short one for those.
    size_t before = runs().size();
    std::string m = "{\"t\":\"rc.do\"," + fields + ",\"tok\":\"" + tok + "\"}";
    desk_remote_message("rc.do", m.c_str());
    pump_until([&] { return runs().size() > before; }, wait_ms);
    auto r = runs();
    return r.size() > before ? r.back() : "";
  }

  bool posted(const std::string& want) {
    // The whole message has to match, so a changed word or field order counts as not posted.
    for (auto& [j, a] : pages)
      if (j == want) return true;
    return false;
  }

  bool ran(const std::string& words) {
    for (const std::string& r : runs())
      if (r.find(words) != std::string::npos) return true;
    return false;
  }

  std::string reply(long long id) {
    // The comma after the number keeps id 1 from matching the reply to 13.
    for (auto& [j, a] : pages)
      if (j.find("\"t\":\"rc.r\",\"id\":" + std::to_string(id) + ",") != std::string::npos) return j;
    return "";
  }
};

// The start that the script logs for each remote job of the account: one pair of brackets per
// word, so a word that was split or joined wrongly shows.
std::string pre(const std::string& acc) { return "argv [--config-dir] [" + acc + "] [remote] "; }

TEST_F(RemotePane, PageRequestsRunExactlyTheirCommandLines) {
  known();
  std::string tok = open_page();
  std::string p = pre(acc.string());
  // Each case pairs a request with the exact line it must log. The device "--yes" passes because
  // it goes out as "id:--yes", while a session or code that starts with a dash runs nothing, as it
  // would stand on the line without a prefix. An id of 81 characters is refused as well.
  struct Case {
    std::string fields;
    std::string run;  ///< "" runs nothing
  } cases[] = {
      {R"("op":"revoke","dev":"D2","id":1)", p + "[revoke] [id:D2] [--yes]"},
      {R"("op":"revoke","dev":"--yes","id":2)", p + "[revoke] [id:--yes] [--yes]"},
      {R"("op":"lift","dev":"D2","sid":"s7","id":3)", p + "[lift] [id:D2] [s7] [--to] [this]"},
      {R"("op":"approve","sid":"r1","fp":"K7QX-2M","id":4)", p + "[approve] [r1] [--expect] [K7QX-2M]"},
      {R"("op":"deny","sid":"r1","id":5)", p + "[deny] [r1]"},
      {R"("op":"on","id":6)", p + "[on] [--kind] [linux] [--no-wait]"},
      {R"("op":"agents_on","id":7)", p + "[agents] [on]"},
      {R"("op":"unshare","sid":"sh1","id":8)", p + "[unshare] [sh1]"},
      {R"("op":"revoke","dev":"a;rm","id":9)", ""},
      {R"("op":"revoke","dev":")" + std::string(81, 'a') + R"(","id":10)", ""},
      {R"("op":"lift","dev":"D2","sid":"-x","id":11)", ""},
      {R"("op":"approve","sid":"r1","fp":"--all","id":12)", ""},
      {R"("op":"exec","cmd":"id","id":13)", ""},
      {R"("op":"share_start","dev":"D2","who":"p1","scope":"all","life":"1h","id":14)", ""},
      {R"("op":"share_start","dev":"D2","who":"p1","scope":"shell","life":"2h","id":15)", ""},
  };
  // A refused request is given a moment to show that nothing ran.
  for (const Case& c : cases) EXPECT_EQ(rc(c.fields, tok, c.run.empty() ? 300 : 20000), c.run) << c.fields;
  EXPECT_EQ(rc(R"("op":"on","id":20)", "0123456789abcdef0123456789abcdef", 300), "");
  EXPECT_EQ(rc(R"("op":"on","id":21)", "", 300), "");
  // A refused request is still answered, with code -1 and a reason, so the page isn't left
  // waiting.
  EXPECT_NE(reply(13).find("\"code\":-1,\"out\":\"unknown\""), std::string::npos);
  EXPECT_NE(reply(9).find("\"out\":\"bad device\""), std::string::npos);
  EXPECT_NE(reply(14).find("\"out\":\"bad share\""), std::string::npos);
  // After the page goes, its token opens nothing.
  desk_remote_left();
  // The same token that worked for the cases above, so only the page's going can explain the
  // refusal.
  EXPECT_EQ(rc(R"("op":"on","id":22)", tok, 300), "");
}

// Three verbs of the script give three kinds of output: log prints 600000 bytes, pending a byte
// that is not UTF-8, and sessions a failure whose words have to be changed for the app.
TEST_F(RemotePane, AJobSeesOnlyTheAccountAndItsOutputIsCutMappedAndMadeText) {
  known();
  std::string tok = open_page();
  rc(R"("op":"log","id":1)", tok);
  rc(R"("op":"pending","id":2)", tok);
  rc(R"("op":"sessions","id":3)", tok);
  // rc returns once the run is logged, which is before its output has arrived. The environment
  // file is complete only when a run has answered, so it is read after this wait.
  ASSERT_TRUE(pump_until([&] { return !reply(1).empty() && !reply(2).empty() && !reply(3).empty(); }));
  std::string env = slurp(envlog);
  // The line break at the end of the pattern makes the value match whole and not just as the start
  // of a longer one.
  EXPECT_NE(env.find("VEXMOOR_CONFIG_DIR=" + acc.string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("VEXMOOR_EXPECT_ACCOUNT=tester\n"), std::string::npos);
  EXPECT_NE(env.find("VEXMOOR_CREDENTIALS=folder\n"), std::string::npos);
  EXPECT_NE(env.find("VEXMOOR_URL="), std::string::npos);
  // None of the app's own variables may reach the child, not even the one that named the program
  // to run.
  EXPECT_EQ(env.find("VEXMOOR_DESK_SECRET_OF_THE_APP"), std::string::npos);
  EXPECT_EQ(env.find("VEXMOOR_DESK_TEST_HOOKS"), std::string::npos);
  EXPECT_EQ(env.find("VEXMOOR_VXM"), std::string::npos);
  // 600000 bytes of output reach the page as the first 524287.
  std::string r1 = reply(1);
  // 524287 is 512 * 1024 - 1. The quote and brace after the x's prove that the text was cut there
  // and that the reply is still closed properly.
  EXPECT_NE(r1.find("\"out\":\"" + std::string(524287, 'x') + "\"}"), std::string::npos);
  std::string r2 = reply(2);
  // The byte \377 comes out as the replacement character, so the reply stays valid UTF-8, and the
  // exit code 1 is passed on.
  EXPECT_NE(r2.find("\"code\":1,\"out\":\"vxm: bad \xEF\xBF\xBD bytes\\n\""), std::string::npos) << r2;
  std::string r3 = reply(3);
  EXPECT_NE(r3.find("Your sign-in in this app has ended."), std::string::npos);
  EXPECT_EQ(r3.find("vxm login"), std::string::npos);
}

TEST_F(RemotePane, AListRequestWhileItsJobRunsWaitsForThatJob) {
  known();
  // Made before the first request, so the first run is certain to be held when the others arrive.
  put(root / "hang", "");
  std::string tok = open_page();
  for (int id = 1; id <= 5; id++) {
    desk_remote_message("rc.do",
                        ("{\"op\":\"devices\",\"id\":" + std::to_string(id) + ",\"tok\":\"" + tok + "\"}").c_str());
    plat_ui_pump(50);
  }
  ASSERT_TRUE(pump_until([&] { return runs().size() >= 1; }));
  // Gives a second run time to show itself before the count is read; at once, the count would be 1
  // in either case.
  plat_ui_pump(300);
  EXPECT_EQ(runs().size(), 1u);
  fs::remove(root / "hang");
  // Only the last reply is waited for, so the loop below also checks that the four earlier ones
  // came no later. All five carry the output of the one run.
  ASSERT_TRUE(pump_until([&] { return !reply(5).empty(); }, 40000));
  for (int id = 1; id <= 5; id++)
    EXPECT_NE(reply(id).find("\"code\":0,\"out\":\"{\\\"devices\\\":[]}\\n\""), std::string::npos);
}

TEST_F(RemotePane, TheStartAndThePageShareOneStatusRun) {
  st().watching = true;  // no 2 s tick of its own: the test reads the folder itself
  put(root / "hang", "");
  // The start, the page and a second start each want the status while the first run is held, so
  // one line in the log proves that they share it.
  desk_remote_start();
  ASSERT_TRUE(pump_until([&] { return runs().size() >= 1; }));
  std::string tok = open_page();
  desk_remote_message("rc.do", ("{\"op\":\"status\",\"id\":1,\"tok\":\"" + tok + "\"}").c_str());
  desk_remote_start();
  // The page reopened: its request joins the run still going, the old page's is dropped.
  tok = open_page();
  desk_remote_message("rc.do", ("{\"op\":\"status\",\"id\":2,\"tok\":\"" + tok + "\"}").c_str());
  plat_ui_pump(300);
  EXPECT_EQ(runs().size(), 1u);
  fs::remove(root / "hang");
  ASSERT_TRUE(pump_until([&] { return !reply(2).empty(); }, 40000));
  // The first request belonged to the page that was replaced, so no reply to it may reach the new
  // one.
  EXPECT_EQ(reply(1), "");
  EXPECT_NE(reply(2).find("\"code\":0,"), std::string::npos);
  // The folder comes from the "dir" in the script's answer: known() wasn't called here.
  EXPECT_EQ(st().dir, dev.string());
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(RemotePane, TheServicePageAsksFirstAndAnswersOnce) {
  // Sets the account without its device folder, so the state request below has to learn the folder
  // from the status run.
  account_changed(acc.string());
  desk_remote_site_message("remote.state", "{\"t\":\"remote.state\"}");
  ASSERT_TRUE(pump_until([&] { return !pages.empty(); }));
  EXPECT_EQ(
      pages[0].first.rfind("{\"t\":\"h.remote.state\",\"on\":true,\"state\":\"on\",\"member\":true,\"name\":\"\"", 0),
      0u)
      << pages[0].first;
  // A status run asked for by the service page teaches the pane the device folder too.
  EXPECT_EQ(st().dir, dev.string());
  // Yes to the question runs the turn-on; its answer names the waiting join.
  put(dialogs, "0\n");
  // The answers were written after SetUp had read the environment, so it is read again. The 0
  // picks the yes button, which reaches the callback in ask_action as 1.
  plat_env_reload();
  // Empties the list, so the state message found further down can't be the one from the first
  // request.
  pages.clear();
  desk_remote_site_message("remote.set", "{\"t\":\"remote.set\",\"on\":true}");
  // Chosen by site_job_done because the script prints "Waiting for approval"; without those words
  // the text would say that remote control is on.
  const std::string done =
      "{\"t\":\"h.remote.done\",\"op\":\"on\",\"ok\":true,\"text\":\"Asked to join your devices. Approve it on "
      "your phone or another computer of yours: the request waits while this app runs.\"}";
  ASSERT_TRUE(pump_until([&] { return posted(done); }));
  EXPECT_TRUE(ran("[on] [--kind] [linux] [--no-wait]"));
  // The dialog log separates its fields with tabs, so the pattern takes in the whole title.
  std::string asked = slurp(dialogs.string() + ".log");
  EXPECT_NE(asked.find("choose\tTurn on remote control for this computer?\t"), std::string::npos);
  // The result is followed by the state read again.
  ASSERT_TRUE(pump_until([&] { return pages.back().first.starts_with("{\"t\":\"h.remote.state\""); }));
  // Bad requests are answered without a question or a run.
  size_t n = runs().size();
  // The count of runs was taken just before and is compared at the end, which covers this request
  // and the two that follow.
  desk_remote_site_message("remote.revoke", "{\"dev\":\"a;rm\"}");
  desk_remote_site_message("remote.approve", "{\"req\":\"r1\",\"name\":\"x\"}");
  EXPECT_TRUE(posted("{\"t\":\"h.remote.done\",\"op\":\"revoke\",\"ok\":false,\"text\":\"bad device\"}"));
  EXPECT_TRUE(
      posted("{\"t\":\"h.remote.done\",\"op\":\"approve\",\"ok\":false,\"text\":\"That request is not "
             "complete. Open it from your devices list.\"}"));
  // While an action runs, another is answered and not run.
  st().site_op = "on";
  desk_remote_site_message("remote.set", "{\"on\":true}");
  EXPECT_TRUE(
      posted("{\"t\":\"h.remote.done\",\"op\":\"on\",\"ok\":false,\"text\":\"Another change of "
             "remote control is still waiting for an answer.\"}"));
  // A run would need a moment to be logged, so the count is not compared at once.
  plat_ui_pump(300);
  EXPECT_EQ(runs().size(), n);
}

TEST_F(RemotePane, OtherDevicesWordsAreCleaned) {
  // Control characters and marks that change the writing direction are dropped, while their
  // harmless rest stays as text: an escape sequence leaves "[31m". A byte that is not UTF-8 is
  // replaced, not dropped. One literal is split because a \x escape takes in each hex digit that
  // follows, so "\x9Bb" would be read as one number.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Laptop", "Laptop"},
      {"Lap\x1b[31mtop\x07", "Lap[31mtop"},
      {"evil\xE2\x80\xAEgnp.exe", "evilgnp.exe"},
      {"a\xC2\x9B"
       "b\x7F"
       "c",
       "abc"},
      {"x\xE2\x81\xA6y\xE2\x80\x8Fz", "xyz"},
      {"bad\xFFutf", "bad\xEF\xBF\xBDutf"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in, 200), c.want) << c.in;
  // The text is five bytes long and a limit of 5 leaves room for fewer than five. The last letter
  // takes two bytes, so it goes whole and isn't cut in half.
  EXPECT_EQ(clean("caf\xC3\xA9", 5), "caf");
}

TEST_F(RemotePane, AJoinRequestIsAskedOnceAndBadOnesNever) {
  known();
  // Five yeses are ready although one question is expected, so a question too many would be
  // answered and show up as a run.
  put(dialogs, "0\n0\n0\n0\n0\n");
  plat_env_reload();
  // The brace and the quotes inside the name check that the reader finds the end of the object by
  // its strings and not by the first brace.
  put(dev / "pending.json",
      R"({"pending":[{"req":"r1","name":"Lap}top \"x\"","kind":"windows","fingerprint":"K7QX-2M","replaces":"","auto":false,"where":"near X"}],"added":[]})");
  watch_tick();
  ASSERT_TRUE(pump_until([&] { return !runs().empty(); }));
  // The run takes its request and code from the file, so the approval is tied to the fingerprint
  // that was listed.
  EXPECT_EQ(runs().back(), pre(acc.string()) + "[approve] [r1] [--expect] [K7QX-2M]");
  std::string asked = slurp(dialogs.string() + ".log");
  EXPECT_NE(asked.find("choose\tApprove a new device?\t\xE2\x80\x9CLap}top \"x\"\xE2\x80\x9D (windows) wants to join"),
            std::string::npos)
      << asked;
  // The file still lists r1, and a request already answered must not be asked again on a later
  // tick.
  watch_tick();
  plat_ui_pump(300);
  EXPECT_EQ(runs().size(), 1u);
  // Broken JSON, request ids that start with a dash or hold a semicolon, and a request without a
  // fingerprint. The last one is well formed but marked auto, and so has nothing to ask.
  const char* bad[] = {
      "not json",
      R"({"pending":[{"req":"--yes","fingerprint":"K7QX-2M"}]})",
      R"({"pending":[{"req":"a;rm","fingerprint":"K7QX-2M"}]})",
      R"({"pending":[{"req":"r2"}]})",
      R"({"pending":[{"req":"r3","fingerprint":"K7QX-2M","auto":true}]})",
  };
  for (const char* b : bad) {
    put(dev / "pending.json", b);
    watch_tick();
  }
  // An id of 81 characters, then 1 << 20 spaces, then r4 beyond them: neither the long id nor the
  // entry past the first mebibyte may lead to a question.
  std::string big = R"({"pending":[{"req":")" + std::string(81, 'r') + R"(","fingerprint":"K7QX-2M"},)" +
                    std::string(1 << 20, ' ') + R"({"req":"r4","fingerprint":"AB"}]})";
  put(dev / "pending.json", big);
  watch_tick();
  plat_ui_pump(300);
  EXPECT_EQ(runs().size(), 1u);
  // The log of questions is compared whole, so a question that was shown but led to no run would
  // fail here.
  EXPECT_EQ(slurp(dialogs.string() + ".log"), asked);
}

TEST_F(RemotePane, TheAddedNoticeTheJoinBannerAndTheDriver) {
  known();
  put(dev / "pending.json",
      R"({"pending":[],"added":[{"id":"dev-2","name":"vexmoor-research","kind":"linux","where":"near Ashburn, US","at":1}]})");
  put(dev / "join.json", R"({"req":"r1","phone":"iphone","fingerprint":"K7QX-2M","name":"Box"})");
  // The direction mark and the bell are written as JSON escapes, so they only appear once the
  // string is decoded: the cleaning has to come after that.
  put(dev / "active.json", "{\"pid\":1,\"driving\":[{\"peer_name\":\"Lap\\u202etop\\u0007\"}]}");
  watch_tick();
  EXPECT_EQ(desk_tabs_ask_key(), "rc-added");
  EXPECT_STREQ(desk_remote_driven(), "Laptop");
  EXPECT_EQ(desk_remote_live(), 1);
  desk_remote_added_remove();
  ASSERT_TRUE(pump_until([&] { return !runs().empty(); }));
  // The banner's Remove revokes the device by the id from the added list, not by its name.
  EXPECT_EQ(runs().back(), pre(acc.string()) + "[revoke] [id:dev-2] [--yes]");
  EXPECT_EQ(desk_tabs_ask_key(), "");
  // pending.json still lists dev-2 as added, and the next tick must not bring the notice back.
  watch_tick();
  EXPECT_EQ(desk_tabs_ask_key(), "");
  // A session the peer left running drives nothing; one attached after it still does.
  put(dev / "active.json",
      R"({"pid":1,"driving":[{"conn":"session-p1","peer_name":"Laptop","svc":"session","detached":true}]})");
  watch_tick();
  EXPECT_STREQ(desk_remote_driven(), "");
  // The first entry is detached, so the name has to come from the second: entries are judged one
  // by one and the list doesn't end at the first.
  put(dev / "active.json",
      R"({"pid":1,"driving":[{"peer_name":"Old","detached":true},{"peer_name":"Phone","detached":false}]})");
  watch_tick();
  EXPECT_STREQ(desk_remote_driven(), "Phone");
  fs::remove(dev / "active.json");
  watch_tick();
  EXPECT_STREQ(desk_remote_driven(), "");
  // 0 says that the folder is known and has no active.json. After the change of account below, the
  // folder itself is unknown and the answer is -1.
  EXPECT_EQ(desk_remote_live(), 0);
  // A new account forgets the old one's folder at once.
  account_changed("/elsewhere");
  EXPECT_EQ(st().dir, "");
  EXPECT_EQ(desk_remote_live(), -1);
}

TEST_F(RemotePane, AddingADeviceHandsItsAnswerInPrivateFiles) {
  known();
  std::string tok = open_page();
  EXPECT_EQ(rc(R"("op":"add_start","id":1)", tok),
            pre(acc.string()) + "[add] [--confirm-dir] [" + (dev / "addui").string() + "]");
  // The reply comes with empty output once the add job has started. What the job has to say later
  // is read from its folder by add_poll.
  EXPECT_NE(reply(1).find("\"code\":0,\"out\":\"\""), std::string::npos);
  // Only the owner may enter the folder, as the answer that lets a device in is passed through it.
  EXPECT_EQ(fs::status(dev / "addui").permissions() & fs::perms::all, fs::perms::owner_all);
  // Written by the test in the place of the add job, which would put its question there.
  put(dev / "addui" / "add.json", R"({"state":"confirm","name":"w11","kind":"windows","fingerprint":"AB"})");
  desk_remote_message("rc.do", ("{\"op\":\"add_poll\",\"id\":2,\"tok\":\"" + tok + "\"}").c_str());
  // Read without turning the UI loop: add_poll answers from the file during the call and starts no
  // run. The backslashes are there because the file's JSON is carried as a string inside the
  // reply.
  EXPECT_NE(reply(2).find("\\\"state\\\":\\\"confirm\\\""), std::string::npos);
  desk_remote_message("rc.do", ("{\"op\":\"add_answer\",\"yes\":1,\"id\":3,\"tok\":\"" + tok + "\"}").c_str());
  EXPECT_EQ(slurp(dev / "addui" / "add.answer"), "yes");
  // Readable and writable by the owner alone, like the code file below.
  EXPECT_EQ(fs::status(dev / "addui" / "add.answer").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The code typed on the page is handed over in a file and only the file's path is on the command
  // line, since other processes of the computer can often read a command line. With a code,
  // --no-wait is left out.
  EXPECT_EQ(rc(R"("op":"on","code":"ab12-cd34","id":4)", tok),
            pre(acc.string()) + "[on] [--kind] [linux] [--code-file] [" + (dev / "join.code").string() + "]");
  EXPECT_EQ(slurp(dev / "join.code"), "ab12-cd34");
  EXPECT_EQ(fs::status(dev / "join.code").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
