// `vxm xd` on this computer: the switch, Claude sessions of other terminals listed and read,
// text for them through a lane's note or their peer socket, and a session started in the desk
// host (a real `vxm desk-host` with the fake agent programs) and waited on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The tests name a session by "a:" plus this id, and a subagent by that plus "/" and its file's
// stem.
const std::string kSid = "5b1f0c2e-0000-4000-8000-00000000abcd";

class XdCli : public vxmtest::AgentTabRun {
 protected:
  // Runs one `vxm xd` command to its end. The limit belongs to the runner, so a command that has
  // its own --timeout needs a limit above it.
  vxmtest::RunResult xd(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
    args.insert(args.begin(), "xd");
    return env->vxm(args, {}, limit);
  }
  // A transcript of a session running in another terminal, written now.
  std::string transcript(const std::string& sid, const std::string& title) {
    // The project folder is the working directory with each character other than an ASCII letter
    // or digit turned into a dash: /tmp/a.b becomes -tmp-a-b.
    std::string key = std::regex_replace(work, std::regex("[^A-Za-z0-9]"), "-");
    std::string dir = env->home() + "/.claude/projects/" + key;
    fs::create_directories(dir);
    std::string path = dir + "/" + sid + ".jsonl";
    // work and title go into the JSON unescaped, so neither may hold a quote or a backslash. The
    // stream is a temporary that closes at the end of the statement, so the whole line is on disk
    // before a command reads it.
    std::ofstream(path) << R"({"type":"user","cwd":")" << work
                        << R"(","timestamp":"2026-12-16T10:00:00.000Z","message":{"role":"user","content":")" << title
                        << R"("}})"
                        << "\n";
    return path;
  }
  // Parsing runs with exceptions off: output that isn't a JSON object gives an empty list, and the
  // test goes on to fail at its own checks instead of throwing.
  json sessions() {
    auto r = xd({"ls", "local", "--json"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto v = json::parse(r.out, nullptr, false);
    return v.is_object() ? v["sessions"] : json::array();
  }
  // The result points into rows, so rows must outlive it; a temporary list is good only within the
  // same full expression. Null means no row has that id.
  static const json* find(const json& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.value("id", "") == id) return &r;
    return nullptr;
  }
};

TEST_F(XdCli, TheSwitchStatusAndUnknownVerbs) {
  std::string dir = env->root() + "/xd";
  auto r = xd({"on"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Agent sessions on this device can be seen, driven and moved from your other devices (remote control must be "
      "on too).\n");
  // Turning it on twice is no error.
  EXPECT_EQ(xd({"on"}).exit.code, 0);
  EXPECT_TRUE(fs::exists(dir + "/on"));
  EXPECT_EQ(xd({"off"}).out, "Agent sessions on this device are no longer reachable from other devices.\n");
  EXPECT_FALSE(fs::exists(dir + "/on"));
  EXPECT_TRUE(fs::exists(dir + "/off"));

  // The on file is put back by hand while the off file is still there, and VEXMOOR_XD is 0: status
  // has to report off even though an on file exists.
  std::ofstream(dir + "/on") << "1\n";
  env->set("VEXMOOR_XD", "0");
  r = xd({"status", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  json st = json::parse(r.out);
  EXPECT_EQ(st["on"], false);
  // This test never calls start(), so no desk host is there to be found.
  EXPECT_EQ(st["desktop_host"], false);
  EXPECT_EQ(st["dir"], dir);
  EXPECT_EQ(st["checkouts"], json::array());

  // An unknown verb fails and puts the help on stderr after the error; no verb at all is a plain
  // request for help, on stdout with exit code 0.
  r = xd({"frob"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.err.starts_with("vxm: unknown: vxm xd frob\nvxm xd: agent sessions")) << r.err;
  r = xd({});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_TRUE(r.out.starts_with("vxm xd: agent sessions (Claude Code, Codex, Grok, agy) across your devices."))
      << r.out;

  env->set("VXM_AGENT_CONTEXT", "1");
  r = xd({"join"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("a model's command cannot change who may use your devices"), std::string::npos) << r.err;
  // Cleared so that the config commands below don't run as a model's.
  env->unset("VXM_AGENT_CONTEXT");

  EXPECT_EQ(xd({"config", "claude-dir", "rel", "extra"}).err, "vxm: usage: vxm xd config claude-dir PATH\n");
  EXPECT_EQ(xd({"config", "claude-dir", "rel"}).exit.code, 0);
  // The relative path was accepted and is reported as an absolute one.
  EXPECT_EQ(json::parse(xd({"status", "--json"}).out)["claude_config_dir"], env->home() + "/rel");
}

TEST_F(XdCli, SessionsOfOtherTerminalsAreListedReadAndTreed) {
  // A first message that opens this way gives the short title "lane build-7", while the other
  // session's whole message is its title.
  transcript(kSid, "You are lane build-7, fix the parser");
  const std::string other = "7c2d0f00-0000-4000-8000-000000000001";
  std::string path = transcript(other, "tidy the docs");
  // Dropping the six characters of ".jsonl" leaves the folder named after the session, where its
  // subagents' transcripts go.
  std::string subs = path.substr(0, path.size() - 6) + "/subagents";
  fs::create_directories(subs);
  std::ofstream(subs + "/agent-one.jsonl") << "{}\n";
  std::ofstream(subs + "/agent-two.jsonl") << "{}\n";

  json rows = sessions();
  const json* row = find(rows, "a:" + other);
  ASSERT_TRUE(row) << rows;
  EXPECT_EQ((*row)["host"], "adopted");
  EXPECT_EQ((*row)["read_only"], true);
  EXPECT_EQ((*row)["title"], "tidy the docs");
  ASSERT_TRUE(find(rows, "a:" + kSid));
  EXPECT_EQ((*find(rows, "a:" + kSid))["title"], "lane build-7");
  EXPECT_EQ((*find(rows, "a:" + other + "/agent-one"))["parent"], "a:" + other);

  // The plain listing folds both subagents into a count on their session's row; --all prints them
  // as indented rows of their own.
  auto r = xd({"ls", "local"});
  EXPECT_NE(r.out.find("a:" + other + " tidy the docs (read only)  [+2 under it]\n"), std::string::npos) << r.out;
  r = xd({"ls", "local", "--all"});
  EXPECT_NE(r.out.find("\n    working  a:" + other + "/agent-one Subagent one (read only)\n"), std::string::npos)
      << r.out;

  r = xd({"events", "local", "a:" + other, "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // Events come one JSON object to a line, so only the text before the first newline is parsed.
  json first = json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(first["t"], "user");
  EXPECT_EQ(first["text"], "tidy the docs");
  r = xd({"events", "local", "a:nobody"});
  EXPECT_EQ(r.err, "vxm: no adopted session \"a:nobody\" here (vxm xd ls local --all)\n");

  // A window of zero hours hides even transcripts written moments ago.
  env->set("VEXMOOR_XD_ADOPT_HOURS", "0");
  EXPECT_EQ(xd({"ls", "local", "--json"}).out, "{\n \"sessions\": []\n}\n");
}

TEST_F(XdCli, TextForALaneIsANoteThatBringsItBack) {
  std::string lanes = env->root() + "/lanes", lane = lanes + "/L";
  fs::create_directories(lane);
  env->set("VEXMOOR_LANES_DIR", lanes);
  // Both lane files carry the transcript's session id, which is what the row's lane "L" is
  // expected to come from.
  std::ofstream(lane + "/session") << kSid << "\n";
  std::ofstream(lane + "/run.jsonl") << R"({"session_id":")" << kSid << "\"}\n";
  fs::create_directories(env->root() + "/zezaze/resume/lanes");
  // The entry starts as stopped by a person, so the send has something to change; /bin/true makes
  // the resumed run end at once.
  std::ofstream(env->root() + "/zezaze/resume/lanes/L.json") << json({{"kind", "lane"},
                                                                      {"name", "L"},
                                                                      {"dir", lane},
                                                                      {"argv", json::array({"/bin/true"})},
                                                                      {"want", "stopped-by-person"}})
                                                                    .dump();
  transcript(kSid, "a lane's run");

  EXPECT_EQ((*find(sessions(), "a:" + kSid))["lane"], "L");
  auto r = xd({"send", "local", "a:" + kSid, "remember", "the", "tests"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Noted in lane L's NOTE_from_root.txt; it was not running, so it is resuming and reads it at its first "
            "step.\n");
  // The separate words of the command arrive joined by single spaces, after a UTC hour and minute.
  std::ifstream note(lane + "/NOTE_from_root.txt");
  std::string line;
  ASSERT_TRUE(std::getline(note, line));
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(NOTE from the person at this computer \(\d\d:\d\dZ\): remember the tests)")))
      << line;
  json entry = json::parse(std::ifstream(env->root() + "/zezaze/resume/lanes/L.json"));
  EXPECT_EQ(entry["want"], "running");
}

TEST_F(XdCli, TextForAPeerSessionGoesThroughItsRelay) {
  std::string path = transcript(kSid, "plan the garden");
  // A real process supplies a live pid for the session file below; its 120 seconds must outlast
  // all the sends, one of which waits at least 7.
  auto holder = env->start("/bin/sleep", {"120"});
  ASSERT_TRUE(holder) << holder.error().text();
  fs::create_directories(env->home() + "/.claude/sessions");
  std::ofstream(env->home() + "/.claude/sessions/" + std::to_string((*holder)->pid()) + ".json")
      << json({{"pid", (*holder)->pid()},
               {"sessionId", kSid},
               {"status", "busy"},
               {"cwd", work},
               {"peerProtocol", 1},
               {"messagingSocketPath", env->root() + "/peer.sock"}})
             .dump();
  std::string pid = std::to_string((*holder)->pid());

  // With this path set, the fake agent can leave the mark in the transcript that turns "Sent" into
  // "Delivered".
  env->set("FAKE_AGENT_PEER_TRANSCRIPT", path);
  auto r = xd({"send", "local", "a:" + kSid, "water", "the", "roses"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Delivered: the session (pid " + pid + ") took it.\n");
  r = xd({"send", "local", "a:" + kSid, "--from", "Ann", "weed", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  json sent = json::parse(r.out);
  EXPECT_EQ(sent["status"], "delivered");
  EXPECT_EQ(sent["pid"], (*holder)->pid());
  // The first send was logged here too, so the last line is the one that belongs to "weed".
  std::ifstream relays(logs + "/claude.relays");
  std::string line, last;
  while (std::getline(relays, line)) last = line;
  EXPECT_NE(json::parse(last)["prompt"].get<std::string>().find("weed\n\n(Sent through Vexmoor by Ann, who reads"),
            std::string::npos);

  // No mark in the transcript: after its watch it says the session takes it later.
  env->unset("FAKE_AGENT_PEER_TRANSCRIPT");
  auto began = std::chrono::steady_clock::now();
  r = xd({"send", "local", "a:" + kSid, "weed"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 7s);
  EXPECT_EQ(r.out, "Sent: the session (pid " + pid + ") takes it when its current turn ends.\n");

  // No transcript for agent-x was written: the id's form alone is enough for the refusal, which
  // names the session to use instead.
  r = xd({"send", "local", "a:" + kSid + "/agent-x", "hi"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: a subagent takes no messages: send to its session, a:" + kSid + "\n");
}

TEST_F(XdCli, ASessionStartedHereIsWaitedOn) {
  env->set("VEXMOOR_XD", "1");
  // No desk host runs yet, so start is refused, and waiting on t1 fails as an unknown session, not
  // as a timeout.
  auto r = xd({"start", "here", "claude", "--cwd", work});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_TRUE(r.err.starts_with("vxm: Vexmoor Desktop is not serving tabs here")) << r.err;
  r = xd({"wait", "local", "t1", "--until", "idle", "--timeout", "1"});
  EXPECT_EQ(r.err, "vxm: no session \"t1\" there (vxm xd ls)\n");

  start();
  // The socket file shows that the host has come up; a start sent before that could still get the
  // refusal above.
  ASSERT_TRUE(waitFile([&] { return fs::exists(env->root() + "/xd/xd.sock"); }));
  r = xd({"start", "here", "claude", "--cwd", work});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Opened in Vexmoor Desktop as t1.\n");
  // The runner's 90 seconds exceed the command's 60, so a slow session would end in the command's
  // own timeout message.
  r = xd({"wait", "local", "t1", "--until", "idle", "--timeout", "60"}, 90s);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "t1 is idle.\n");
  // The session stays idle and doesn't exit, so one second runs out. A timeout has its own exit
  // code, 5, apart from the 1 of other failures, and leaves stdout empty.
  r = xd({"wait", "local", "t1", "--until", "exit", "--timeout", "1"});
  EXPECT_EQ(r.exit.code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vxm: timed out: t1 is still idle, not exit\n");
  r = xd({"ls", "here"});
  EXPECT_TRUE(r.out.starts_with("t1    claude  idle     ")) << r.out;
}

}  // namespace
