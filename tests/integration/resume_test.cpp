// Worker lanes kept running by the desk host's resume supervisor, driven from `vxm desk resume`
// in another shell: a detached keeper started by a shim (the test plays the app), and a fake
// lane launcher that logs its start and end the way the real one does, as a control file says.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "desk_fixture.h"
#include "harness/harness.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;
using vxmtest::TestEnv;

// Calls f about every 20 ms until it is true or the limit is over. The last call after the loop
// catches a condition that came true during the final sleep, and makes f run at least once even
// with a limit of zero. f runs many times, so it should only look at things, not change them.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The launcher: arguments NAME BRIEF MODEL; the lane's folder (beside it, in "lanes") holds "rc" (its exit code, 0 when
// missing) and "hold" (while it exists the lane keeps running). Each start appends its pid to
// "starts".
const char* const kLauncher = R"(#!/bin/bash
d="$(dirname "$0")/lanes/$1"
[ -d "$d" ] || exit 2
echo "$$ $*" >> "$d/starts"
now() { date -u +%Y-%m-%dT%H:%M:%SZ; }
echo "$(now) start on $3" >> "$d/launch.log"
while [ -e "$d/hold" ]; do sleep 0.05; done
rc=$(cat "$d/rc" 2>/dev/null || echo 0)
[ "$rc" = 0 ] || echo boom > "$d/run.err"
[ "$rc" = 0 ] && echo "REPORT READY" > "$d/NOTE_to_root.txt"
echo "$(now) done on $3 rc=$rc" >> "$d/launch.log"
exit "$rc"
)";

// Gives each test its own root with the keeper's state, the lanes and the supervisor's records.
// Tests act through vxm desk resume and through messages written to the shim, and read the outcome
// from files: each lane's "starts", events.jsonl, state.json and the lane entries. The supervisor
// works in another process, so nearly every outcome is waited for with eventually() or
// waitMessage(), not read at once.
class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    state = env->root() + "/zezaze";
    scratch = env->root() + "/scratch";
    lanes = scratch + "/lanes";
    rdir = env->root() + "/resume";
    fs::create_directories(lanes);
    // The launcher looks for its lane in "lanes" beside itself, so it has to lie in scratch, the
    // parent of the lanes folder.
    vxmtest::writeExecutable(scratch + "/lane_launch.sh", kLauncher);
    env->set("VEXMOOR_ZEZAZE_DIR", state);
    env->set("VEXMOOR_DESK_DIR", env->root() + "/desk");
    env->set("VEXMOOR_DESK_KEEPER_IDLE", "1s");
    env->set("VEXMOOR_LANES_DIR", lanes);
    env->set("VEXMOOR_RESUME_DIR", rdir);
    // The first sweep comes at once and the next ones a second apart, with no delay before a
    // restart, so the waits of 20 to 60 seconds in the tests leave room for many sweeps.
    env->set("VEXMOOR_RESUME_FIRST", "0s");
    env->set("VEXMOOR_RESUME_EVERY", "1s");
    env->set("VEXMOOR_RESUME_DELAY", "0s");
    env->set("VEXMOOR_RESUME_NET_HOST", "localhost");
  }
  // The order matters: the shim and the keeper go first, so that no supervisor is left to start a
  // lane again while the lanes are being ended. Lanes outlive their host and have to be ended one
  // by one: removing "hold" lets a launcher leave its loop, and the pids from "starts" cover the
  // rest. A lane with a new name must be added to this list. Removing a "hold" that does not exist
  // is no error.
  void TearDown() override {
    shim.reset();
    vxmtest::endIfOurs(keeperPid(), env->root(), state + "/host.sock.info");
    for (const auto& l : {"w1", "w2", "w3", "w4"}) {
      fs::remove(lanes + "/" + l + "/hold");
      for (int pid : startPids(l)) vxmtest::endIfOurs(pid, env->root(), lanes + "/" + l + "/starts");
    }
  }
  // Gives 0 when the info file is missing, does not parse or has no pid. A caller that wants to
  // kill the keeper checks for more than 0 first.
  int keeperPid() {
    auto b = base::readFile(state + "/host.sock.info");
    if (!b) return 0;
    auto j = json::parse(*b, nullptr, false);
    return j.is_object() && j.contains("pid") ? j["pid"].get<int>() : 0;
  }
  // Returns once the host has answered the hello with its state, so messages written afterwards
  // find it listening. Files and variables the host should see at its start have to be in place
  // before this call.
  void startHost() {
    auto c = env->start(vxmtest::binPath("vxm"), {"desk-host"});
    ASSERT_TRUE(c) << c.error().text();
    shim = std::move(*c);
    ASSERT_FALSE(shim->write("{\"t\":\"h.hello\"}\n"));
    ASSERT_TRUE(vxmtest::waitMessage([this] { return shim->out(); }, [](auto& m) { return m["t"] == "h.state"; }, 20s))
        << shim->err();
  }
  vxmtest::RunResult vxm(std::vector<std::string> args) {
    std::vector<std::string> all{"desk", "resume"};
    all.insert(all.end(), args.begin(), args.end());
    return env->vxm(all);
  }
  // The folder and "rc" are written before the registration, because a registered lane is wanted
  // running at once and a supervisor already at work could start it on its next sweep. With hold
  // the lane runs until the file is removed. The words after "--" are the command, so the launcher
  // sees the name as $1, BRIEF as $2 and opus as $3.
  void addLane(const std::string& name, int rc, bool hold = false) {
    fs::create_directories(lanes + "/" + name);
    std::ofstream(lanes + "/" + name + "/rc") << rc;
    if (hold) std::ofstream(lanes + "/" + name + "/hold") << "";
    auto r = vxm({"add", name, "--dir", lanes + "/" + name, "--", "/bin/bash", scratch + "/lane_launch.sh", name,
                  "BRIEF", "opus"});
    ASSERT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, "registered " + name + " (want running)\n");
  }
  // One pid for each start, in order, so the size is the number of starts. A line reads like "4711
  // w1 BRIEF opus"; stoi stops at the first space and gives 4711. A missing file means no starts.
  std::vector<int> startPids(const std::string& name) {
    std::vector<int> out;
    for (const auto& l : vxmtest::lines(base::readFile(lanes + "/" + name + "/starts").value_or("")))
      out.push_back(std::stoi(l));
    return out;
  }
  // Events in the order they were written, for one key: "lane:w1" for a lane, "tab:claude:SID" for
  // a tab. Lines that do not parse are skipped, so a line caught half written does no harm; the
  // next poll reads it whole.
  std::vector<json> events(const std::string& key) {
    std::vector<json> out;
    for (const auto& l : vxmtest::lines(base::readFile(rdir + "/events.jsonl").value_or(""))) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object() && j["key"] == key) out.push_back(j);
    }
    return out;
  }
  std::vector<std::string> kinds(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : events(key)) out.push_back(e["kind"]);
    return out;
  }
  // Reads the file afresh on each call. A missing or torn file gives an empty object, on which
  // value() gives its default and a chain like ["runs"]["lane:w2"].contains("failed") is simply
  // false, so polls can begin before the first save.
  json stateJSON() {
    auto j = json::parse(base::readFile(rdir + "/state.json").value_or(""), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  // For a registered lane only: with no file the parse gives a discarded value, and value() on
  // that throws.
  json entry(const std::string& name) {
    return json::parse(base::readFile(rdir + "/lanes/" + name + ".json").value_or(""), nullptr, false);
  }

  // Declared before shim and so destroyed after it: the child is gone before the environment it
  // runs in.
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::Child> shim;
  // state is the keeper's folder, scratch holds the launcher and the lanes, and rdir holds what
  // the supervisor records.
  std::string state, scratch, lanes, rdir;
};

TEST_F(Resume, AFinishedLaneIsDoneAndAFailingOneIsGivenUpUntilStarted) {
  // Both lanes are registered before the host starts, so the first sweep finds both.
  addLane("w1", 0);
  addLane("w2", 1);
  startHost();
  // The lane's record says "done" a moment before its event is written: wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        auto k = kinds("lane:w1");
        return entry("w1").value("want", "") == "done" && !k.empty() && k.back() == "done";
      },
      60s))
      << shim->err() << base::readFile(rdir + "/events.jsonl").value_or("no events")
      << base::readFile(rdir + "/state.json").value_or("no state") << entry("w1")
      << base::readFile(lanes + "/w1/resume.log").value_or("no resume.log")
      << base::readFile(state + "/keeper.log").value_or("no keeper.log");
  EXPECT_EQ(entry("w1")["why"], "finished (rc 0)");
  // A lane never run before ends its first look with an "ended"; then its start and its end.
  auto k1 = kinds("lane:w1");
  ASSERT_GE(k1.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(k1.end() - 2, k1.end()), (std::vector<std::string>{"start", "done"}));
  EXPECT_EQ(std::count(k1.begin(), k1.end(), "start"), 1);
  auto ev = events("lane:w1").back();
  // The JSON library hands out keys sorted, so this list proves which keys there are and not their
  // order. The search in the raw text below checks the order in the file.
  std::vector<std::string> keys;
  for (auto it = ev.begin(); it != ev.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "kind", "ts", "what"}));
  auto line = base::readFile(rdir + "/events.jsonl").value_or("");
  EXPECT_NE(line.find("{\"key\":\"lane:w1\",\"kind\":\"start\",\"ts\":"), std::string::npos);
  EXPECT_NE(base::readFile(lanes + "/w1/resume.log").value_or("").find(" resumed by vxm desk-host "),
            std::string::npos);

  ASSERT_TRUE(eventually([&] { return stateJSON()["runs"]["lane:w2"].contains("failed"); }, 30s))
      << base::readFile(rdir + "/events.jsonl").value_or("");
  // Each run of w2 writes "boom" to run.err and exits 1. After the third quick exit the reason
  // joins the count, the last code and that text.
  EXPECT_EQ(stateJSON()["runs"]["lane:w2"]["failed"], "crash loop: 3 quick exits in a row; last rc 1: boom");
  EXPECT_NE(base::readFile(rdir + "/REPORT.txt").value_or("").find(" resume: lane w2 not restarted: crash loop"),
            std::string::npos);
  // Given up means never started again: a few more sweeps change nothing.
  const int64_t at = stateJSON().value("at", 0);
  // "at" moves on as the supervisor saves its state. Waiting for it to grow by 2 shows that sweeps
  // really went by; without that, three starts could just mean that no sweep had come yet.
  ASSERT_TRUE(eventually([&] { return stateJSON().value("at", 0) >= at + 2; }, 20s));
  EXPECT_EQ(startPids("w2").size(), 3u);
  // The app's summary counts only what should run: w2, given up.
  ASSERT_FALSE(shim->write("{\"t\":\"h.resume\"}\n"));
  auto sum = vxmtest::waitMessage([this] { return shim->out(); }, [](auto& m) { return m["t"] == "h.resume"; }, 20s);
  ASSERT_TRUE(sum) << shim->err();
  // w1 is done and no longer counted, so one lane is left and that one has failed. The network
  // word is taken from the state file, as the test cannot know it beforehand. Both sides have
  // sorted keys, so the texts can be compared.
  EXPECT_EQ(
      (*sum)["resume"].dump(),
      json({{"tabs", 0}, {"lanes", 1}, {"failed", 1}, {"waiting", 0}, {"net", stateJSON().value("net", "")}}).dump());

  // A start by hand is what lifts the giving up.
  auto r = vxm({"start", "w2"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "w2: want running\n");
  ASSERT_TRUE(eventually([&] { return startPids("w2").size() >= 4; }, 20s));
  auto k = kinds("lane:w2");
  auto cleared = std::find(k.begin(), k.end(), "cleared");
  ASSERT_NE(cleared, k.end());
  // The search begins at "cleared", because the three earlier starts would satisfy a search from
  // the front.
  EXPECT_NE(std::find(cleared, k.end(), "start"), k.end());
}

TEST_F(Resume, NothingStartsWhileOfflineAndAWakeIsNoted) {
  // While this file exists the supervisor takes the network to be down. It is made before the host
  // starts, so that no sweep sees the network up.
  const std::string offline = env->root() + "/offline";
  std::ofstream(offline) << "";
  env->set("VEXMOOR_RESUME_OFFLINE", offline);
  addLane("w3", 0);
  startHost();
  // Waiting for this word shows that the supervisor has looked and held back. Without it, an empty
  // "starts" would prove nothing.
  ASSERT_TRUE(eventually([&] { return stateJSON().value("net", "") == "waiting"; }, 20s)) << shim->err();
  EXPECT_TRUE(startPids("w3").empty());
  fs::remove(offline);
  ASSERT_TRUE(eventually([&] { return !startPids("w3").empty(); }, 20s));
  bool answered = false;
  for (const auto& e : events(""))
    if (e["kind"] == "net" && e["what"] == "the network answers") answered = true;
  EXPECT_TRUE(answered);

  // The command only leaves a note and returns, so the event is polled for.
  auto r = vxm({"wake"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "wake noted; the desk host sweeps within a few seconds\n");
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& e : events(""))
          if (e["kind"] == "wake" && e["what"] == "vxm desk resume wake") return true;
        return false;
      },
      20s));
}

TEST_F(Resume, ALaneTheSupervisorStartedOutlivesItsHost) {
  // Held, so the lane cannot end by itself while the keeper is being killed.
  addLane("w4", 0, true);
  startHost();
  ASSERT_TRUE(eventually([&] { return !startPids("w4").empty(); }, 20s)) << shim->err();
  int lane = startPids("w4").front();
  int keeper = keeperPid();
  ASSERT_GT(keeper, 0);
  // A kill signal gives the keeper no chance to tidy up or to end its children.
  plat::killPid(keeper, plat::sigKill);
  // Only once the keeper is really gone does a running lane show that it does not depend on it.
  ASSERT_TRUE(eventually([&] { return !plat::pidRunning(keeper); }, 20s));
  EXPECT_TRUE(plat::pidRunning(lane));
  // The status has to work with no keeper running. The one registered lane is the first row, and
  // it is found running although its supervisor is dead.
  auto st = vxm({"status", "--json"});
  ASSERT_EQ(st.exit.code, 0) << st.err;
  auto j = json::parse(st.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << st.out;
  EXPECT_TRUE(j.contains("rows") && j.contains("supervisor"));
  EXPECT_EQ(j["rows"][0]["actual"], "running");
}

TEST_F(Resume, WantedClaudeTabsComeBackAfterAKeeperStartUnlessStopped) {
  const std::string s1 = "0a1b2c3d-0000-4000-8000-0000000000a1", s2 = "0a1b2c3d-0000-4000-8000-0000000000a2";
  const std::string fakes = env->root() + "/fakes", work = env->root() + "/work";
  fs::create_directories(fakes);
  fs::create_directories(work);
  // Notes its arguments, then turns into cat, which keeps the tab alive and appends whatever is
  // typed into it to "typed".
  vxmtest::writeExecutable(fakes + "/claude",
                           "#!/bin/sh\necho \"$*\" >> " + fakes + "/argv\nexec cat >> " + fakes + "/typed\n");
  env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
  env->set("VEXMOOR_NO_WSL", "1");
  std::ofstream(env->home() + "/.claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
  fs::create_directories(state);
  // Both tabs are saved as wanted running, so only the stop below can keep the second one down.
  std::ofstream(state + "/tabs.json") << R"([{"Provider":"claude","Kind":"agent","Title":"one","Sid":")" << s1
                                      << R"(","Cwd":")" << work << R"(","Want":"running"},)"
                                      << R"({"Provider":"claude","Kind":"agent","Title":"two","Sid":")" << s2
                                      << R"(","Cwd":")" << work << R"(","Want":"running"}])";
  // Both commands run with no host up. What they leave behind has to be found by the keeper that
  // starts afterwards.
  ASSERT_EQ(vxm({"stop", s2}).exit.code, 0);
  ASSERT_EQ(vxm({"prompt", s1, "carry", "on"}).exit.code, 0);
  startHost();
  // The restored tab runs again and the app is told.
  auto tabMsg = vxmtest::waitMessage(
      [this] { return shim->out(); },
      [&](auto& m) { return m["t"] == "h.tab" && m["tab"]["sid"] == s1 && m["tab"]["live"] == true; }, 20s);
  ASSERT_TRUE(tabMsg) << shim->err() << base::readFile(rdir + "/events.jsonl").value_or("");
  auto k = kinds("tab:claude:" + s1);
  ASSERT_FALSE(k.empty());
  EXPECT_EQ(k.front(), "start");
  EXPECT_EQ(events("tab:claude:" + s1).front()["what"], "restored after the host restarted (one)");
  EXPECT_TRUE(eventually(
      [&] {
        // The queued words are sent after the tab has started, so their event comes later than the
        // start and is waited for on its own.
        auto k1 = kinds("tab:claude:" + s1);
        return std::find(k1.begin(), k1.end(), "prompt") != k1.end();
      },
      20s));
  EXPECT_EQ(shim->out().find("\"sid\":\"" + s2 + "\",\"cwd\":\"" + work + "\",\"state\":\"working"), std::string::npos);
  // Not even an event about passing it over: a stopped tab is left alone without a trace.
  EXPECT_TRUE(kinds("tab:claude:" + s2).empty());
}

// After a keeper start, a tab whose last turn was never answered is told to continue, and a
// tab whose program keeps failing at once is started again twice, then given up.
TEST_F(Resume, ACutTurnGetsTheContinueMessageAndAFailingTabIsGivenUp) {
  const std::string cut = "0a1b2c3d-0000-4000-8000-0000000000b1", bad = "0a1b2c3d-0000-4000-8000-0000000000b2";
  const std::string fakes = env->root() + "/fakes", work = env->root() + "/work";
  fs::create_directories(fakes);
  fs::create_directories(work);
  // One fake for both tabs: when its arguments hold the bad session id it prints a line and exits
  // 1, otherwise it stays and records what is typed.
  vxmtest::writeExecutable(fakes + "/claude", "#!/bin/sh\necho \"$*\" >> " + fakes + "/argv\ncase \"$*\" in *" + bad +
                                                  "*) echo 'it broke'; exit 1;; esac\nexec cat >> " + fakes +
                                                  "/typed\n");
  env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
  env->set("VEXMOOR_NO_WSL", "1");
  std::ofstream(env->home() + "/.claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
  std::string key = work;
  // The project folder is named after the working folder with each character that is not a letter
  // or digit turned into a dash: /tmp/a_b/work becomes -tmp-a-b-work. Under another name the
  // transcripts would not be found.
  for (char& ch : key)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  fs::create_directories(env->home() + "/.claude/projects/" + key);
  // Each transcript ends with the user's message and has no answer after it, which is what makes
  // the turn count as cut off.
  for (const auto& sid : {cut, bad})
    std::ofstream(env->home() + "/.claude/projects/" + key + "/" + sid + ".jsonl")
        << json({{"type", "user"},
                 {"cwd", work},
                 {"sessionId", sid},
                 {"timestamp", "2026-12-16T10:00:00.000Z"},
                 {"message", {{"role", "user"}, {"content", "sort the photos"}}}})
               .dump()
        << "\n";
  fs::create_directories(state);
  std::ofstream(state + "/tabs.json") << R"([{"Provider":"claude","Kind":"agent","Title":"cut","Sid":")" << cut
                                      << R"(","Cwd":")" << work << R"(","Want":"running"},)"
                                      << R"({"Provider":"claude","Kind":"agent","Title":"bad","Sid":")" << bad
                                      << R"(","Cwd":")" << work << R"(","Want":"running"}])";
  startHost();
  const std::string continueText = "Continue your work from where you stopped.";
  // Looks at what reached the program's input and not only at the event, which could be written
  // without the text arriving.
  ASSERT_TRUE(eventually(
      [&] { return base::readFile(fakes + "/typed").value_or("").find(continueText) != std::string::npos; }, 30s))
      << base::readFile(rdir + "/events.jsonl").value_or("") << shim->err();
  auto prompts = events("tab:claude:" + cut);
  ASSERT_FALSE(prompts.empty());
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const json& e) {
    return e["kind"] == "prompt" && e["what"].get<std::string>().rfind("continue: ", 0) == 0;
  })) << base::readFile(rdir + "/events.jsonl").value_or("");

  const std::string badKey = "tab:claude:" + bad;
  ASSERT_TRUE(eventually([&] { return stateJSON()["runs"][badKey].contains("failed"); }, 60s))
      << base::readFile(rdir + "/events.jsonl").value_or("") << shim->err();
  // Only the beginning is compared, as more text may follow the exit code.
  EXPECT_EQ(stateJSON()["runs"][badKey]["failed"].get<std::string>().rfind(
                "crash loop: 3 quick exits in a row; last ended with code 1", 0),
            0u)
      << stateJSON()["runs"][badKey];
  // On a loaded machine one exit can take longer than a quick one, so the loop may need a
  // fourth start before three quick exits stand in a row.
  auto k = kinds(badKey);
  EXPECT_GE(std::count(k.begin(), k.end(), "start"), 3) << base::readFile(rdir + "/events.jsonl").value_or("");
  EXPECT_EQ(k.back(), "failed");
  auto runsOfBad = [&] {
    size_t runs = 0;
    // The comparison adds 1 for a line that names the bad session and 0 for others; each line is
    // one start of the fake.
    for (const auto& l : vxmtest::lines(base::readFile(fakes + "/argv").value_or("")))
      runs += l.find(bad) != std::string::npos;
    return runs;
  };
  // Counted after the tab was given up. The same number after more sweeps shows that no further
  // start came.
  const size_t given = runsOfBad();
  EXPECT_GE(given, 3u);
  // Two more sweeps of the supervisor: a given-up tab stays down.
  const int64_t at = stateJSON().value("at", 0);
  ASSERT_TRUE(eventually([&] { return stateJSON().value("at", 0) >= at + 2; }, 20s));
  EXPECT_EQ(runsOfBad(), given) << base::readFile(fakes + "/argv").value_or("");
}

TEST_F(Resume, TheAppListsLanesAndResumesAnUnregisteredOneDetached) {
  // w3 ran once and ended rc 1: a stopped lane with a brief and no entry.
  fs::create_directories(lanes + "/w3");
  // Written in the launcher's own format. The last line, with rc=1, is where "ended with code 1"
  // below comes from.
  std::ofstream(lanes + "/w3/launch.log") << "2026-01-01T00:00:00Z start on sonnet\n"
                                          << "2026-01-01T00:10:00Z done on sonnet rc=1\n";
  std::ofstream(lanes + "/w3/brief.txt") << "do it\n";
  // Keeps the lane running once it is resumed, so that the later checks find it alive.
  std::ofstream(lanes + "/w3/hold") << "";
  startHost();
  ASSERT_FALSE(shim->write("{\"t\":\"h.lanes\"}\n"));
  auto first = vxmtest::waitMessage([this] { return shim->out(); }, [](auto& m) { return m["t"] == "h.lanes"; }, 20s);
  ASSERT_TRUE(first) << shim->err();
  ASSERT_EQ((*first)["lanes"].size(), 1u) << first->dump();
  EXPECT_EQ((*first)["lanes"][0]["name"], "w3");
  EXPECT_EQ((*first)["lanes"][0]["state"], "stopped");
  EXPECT_EQ((*first)["lanes"][0]["why"], "ended with code 1");
  EXPECT_EQ((*first)["lanes"][0]["resume"], true);

  // Names that leave the lanes folder do nothing.
  for (const char* bad : {"..", "../w3", "w3/x"})
    ASSERT_FALSE(shim->write(json{{"t", "h.lane.resume"}, {"name", bad}}.dump() + "\n"));
  ASSERT_FALSE(shim->write("{\"t\":\"h.lane.resume\",\"name\":\"w3\"}\n"));
  ASSERT_TRUE(eventually([&] { return !startPids("w3").empty(); }, 20s)) << shim->err();
  // The launcher gets the name, the path of the brief and opus, although the log says the last run
  // was on sonnet: the model is not taken from the log.
  const std::string started = base::readFile(lanes + "/w3/starts").value_or("");
  EXPECT_NE(started.find(" w3 " + lanes + "/w3/brief.txt opus\n"), std::string::npos) << started;
  const int lane = startPids("w3").front();
  // The job tab says so and ends; the launcher runs on.
  auto tab = vxmtest::waitMessage(
      [this] { return shim->out(); },
      [](auto& m) { return m["t"] == "h.tab" && m["tab"]["title"] == "Resume lane w3" && m["tab"]["live"] == false; },
      20s);
  ASSERT_TRUE(tab) << shim->out();
  // The job tab has ended by now and the launcher has not, so the lane does not hang on the tab
  // that started it.
  EXPECT_TRUE(plat::pidRunning(lane));
  // No second h.lanes request was sent, so the host sends the new list by itself when a lane's
  // state changes.
  auto after = vxmtest::waitMessage(
      [this] { return shim->out(); },
      [](auto& m) { return m["t"] == "h.lanes" && m["lanes"].size() == 1 && m["lanes"][0]["state"] == "running"; },
      20s);
  EXPECT_TRUE(after) << shim->out();
  // Resuming an unregistered lane does not register it.
  EXPECT_FALSE(fs::exists(rdir + "/lanes/w3.json"));
  EXPECT_NE(base::readFile(lanes + "/w3/resume.log").value_or("").find(" resumed by vxm desk-host "),
            std::string::npos);
  // A registered lane the person stopped comes back through the supervisor. w4 wants running
  // from its registration until the stop, and the supervisor sweeps every second: a sweep in
  // between would start it (a sanitized vxm takes a second to start, so one often came), and the
  // app would then find it running. So it is registered and stopped before its folder is made:
  // such a start finds no folder and ends at once. Two saves of the supervisor's state after the
  // stop show that a sweep which read the entry before the stop is over.
  auto added =
      vxm({"add", "w4", "--dir", lanes + "/w4", "--", "/bin/bash", scratch + "/lane_launch.sh", "w4", "BRIEF", "opus"});
  ASSERT_EQ(added.exit.code, 0) << added.err;
  ASSERT_EQ(vxm({"stop", "w4"}).exit.code, 0);
  auto saved = [&] {
    // With an error code a missing file throws nothing; it gives a fixed time, which differs from
    // that of the first save.
    std::error_code ec;
    return fs::last_write_time(rdir + "/state.json", ec);
  };
  for (int n = 0; n < 2; n++) {
    // Taken anew in each round, so the two rounds wait for two different saves.
    const auto before = saved();
    ASSERT_TRUE(eventually([&] { return saved() != before; }, 20s));
  }
  fs::create_directories(lanes + "/w4");
  std::ofstream(lanes + "/w4/rc") << 1;
  std::ofstream(lanes + "/w4/hold") << "";
  std::ofstream(lanes + "/w4/launch.log") << "2026-01-01T00:00:00Z start on opus\n"
                                          << "2026-01-01T00:10:00Z done on opus rc=1\n";
  std::ofstream(lanes + "/w4/brief.txt") << "do it\n";
  // A start before the stop would have found no folder and ended without writing here, so the
  // first pid to appear comes from the request below.
  EXPECT_TRUE(startPids("w4").empty());
  ASSERT_FALSE(shim->write("{\"t\":\"h.lane.resume\",\"name\":\"w4\"}\n"));
  ASSERT_TRUE(eventually([&] { return !startPids("w4").empty(); }, 20s)) << shim->err();
  // Unlike w3, this lane goes through its entry: the request sets it back to running and notes who
  // asked.
  EXPECT_EQ(entry("w4")["want"], "running");
  EXPECT_EQ(entry("w4")["why"], "Resume in the app");

  // A second request while it runs starts nothing.
  ASSERT_FALSE(shim->write("{\"t\":\"h.lane.resume\",\"name\":\"w3\"}\n"));
  ASSERT_FALSE(shim->write("{\"t\":\"h.lanes\"}\n"));
  const size_t seen = shim->out().size();
  ASSERT_TRUE(eventually([&] { return shim->out().find("\"t\":\"h.lanes\"", seen) != std::string::npos; }, 20s));
  // Still the one pid from the first resume.
  EXPECT_EQ(startPids("w3").size(), 1u);
}

TEST_F(Resume, BadTargetsAndWordsFailWritingNothing) {
  // Has to be the first command: a target with a path in it must fail before the supervisor's
  // folder is made, and the good stop further down makes that folder.
  auto r = vxm({"stop", "../../x:0a1b2c3d-0000-4000-8000-00000000000a"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_FALSE(fs::exists(rdir));
  r = vxm({"bogus"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err.rfind("unknown: vxm desk resume bogus\n", 0), 0u) << r.err;
  r = vxm({"stop", "codex:0a1b2c3d-0000-4000-8000-00000000000a"});
  EXPECT_EQ(r.out, "codex:0a1b2c3d-0000-4000-8000-00000000000a: want stopped-by-person\n");
  // The colon of the target becomes an underscore in the file name.
  EXPECT_TRUE(fs::exists(rdir + "/stopped/codex_0a1b2c3d-0000-4000-8000-00000000000a"));
  // Two names before the "--" are refused, and no entry is left behind.
  r = vxm({"add", "a", "b", "--", "/bin/true"});
  EXPECT_EQ(r.exit.code, 1);
  r = vxm({"status", "--json"});
  auto j = json::parse(r.out, nullptr, false);
  // With nothing registered the rows are null and not an empty list; the stopped tab alone makes
  // no row.
  EXPECT_TRUE(j["rows"].is_null()) << r.out;
}

}  // namespace
