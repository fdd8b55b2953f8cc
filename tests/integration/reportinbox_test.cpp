// The report inbox end to end: B's setting, the devservice's queue, B's connector claiming and
// saving reports, and the desk host on B whose sessions they are typed into.
#include "harness/agent_home.h"
#include "plat/fs.h"
#include "rc_world.h"
#include "xd_client.h"

namespace {

using namespace rcworld;

// The remote fixture with the report-inbox command added. Both tests put b in a's group, give b an
// inbox, start the desk host and after it b's connector, and post reports to the devservice queue.
// What happened is read from the folder, from the queue's list of claims and answers, and from the
// input of the session.
class ReportInboxTest : public RemoteTest {
 protected:
  // The fixed words go in front of the caller's, so {"off"} runs as --config-dir DIR remote
  // report-inbox off, and an empty list asks for the status. The machine id is set in the shared
  // environment and stays there after the call.
  RunResult inbox(const Dev& d, std::vector<std::string> words) {
    env->set("VXM_MACHINE_ID", d.machine);
    words.insert(words.begin(), {"--config-dir", d.dir, "remote", "report-inbox"});
    return env->run(binPath("vxm"), words, {}, 60s);
  }
};

TEST_F(ReportInboxTest, ClaimsSavesAndTypesReports) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string dir = env->root() + "/inbox";

  auto r = inbox(b, {});
  EXPECT_EQ(r.out, "Report inbox: off.\n");
  // Set for this one call and removed before the checks, since the later calls of inbox() have to
  // count as the person's own.
  env->set("VXM_AGENT_CONTEXT", "1");
  r = inbox(b, {dir, "--session", "main"});
  env->unset("VXM_AGENT_CONTEXT");
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(
      r.err.find("a model's command cannot choose what is typed into your sessions; do this yourself in a terminal"),
      std::string::npos)
      << r.err;
  // The refusal has to come before the folder is made, so a model's command leaves nothing behind.
  EXPECT_FALSE(fs::exists(dir));

  // A file edited by hand that names no absolute folder is no inbox.
  for (const char* text : {"{\"dir\":\"relative/inbox\"}", "{\"dir\":5}", "[", "{\"session\":\"main\"}"}) {
    // The stream is a temporary that truncates the file and closes at the end of the statement, so
    // each text is complete on disk before the command reads it. A relative path, a number, broken
    // JSON and a missing dir must all read as off, not as an error.
    std::ofstream(folder(b) + "/report-inbox.json") << text;
    EXPECT_EQ(inbox(b, {}).out, "Report inbox: off.\n") << text;
  }

  // The folder and the session in either order; a second --session does not count.
  r = inbox(b, {"--session", "main", dir, "--session", "other"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::string status = "Report inbox: " + dir + ". Your reports are written there and typed into the session main.\n";
  EXPECT_EQ(r.out, status);
  EXPECT_EQ(inbox(b, {"status"}).out, status);
  EXPECT_EQ(modeOf(folder(b) + "/report-inbox.json"), 0600u);

  // B's desk host, with its agent-session socket, and then B's connector beside it.
  std::string xd = env->root() + "/xd";
  // Set before the host starts, because a child takes the environment as it is at its start. The
  // connector started later gets the same socket folder.
  env->set("VEXMOOR_DESK_NO_KEEP", "1");
  env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
  env->set("VEXMOOR_XD", "1");
  env->set("VEXMOOR_XD_DIR", xd);
  auto host = env->start(binPath("vxm"), {"desk-host"});
  ASSERT_TRUE(host) << host.error().text();
  // Waiting for the socket first makes the answer about the missing session come from a host that
  // is up.
  ASSERT_TRUE(waitUntil([&] { return fs::exists(xd + "/xd.sock"); }));
  auto daemon = startDaemon(b);
  ASSERT_TRUE(daemon);

  const std::string id = "br_0123456789abcdef";
  // One report for each path: an id that is too short, a complete one with a picture, and one with
  // a good id whose report is a string instead of an object.
  for (const auto& rep : {nlohmann::json{{"id", "br_0123"}, {"report", {{"message", "short id"}}}},
                          nlohmann::json{{"id", id},
                                         {"target", ""},
                                         {"url", "http://127.0.0.1/admin/bugs#" + id},
                                         {"report", {{"message", "it broke"}}},
                                         {"shot", base::encodeBase64("PNGDATA")},
                                         {"shot_type", "image/png"}},
                          nlohmann::json{{"id", "br_00000000000000ff"}, {"report", "not an object"}}}) {
    // The queue takes the malformed reports too; a 200 says nothing about whether they will be
    // claimed.
    auto q = svc->post("/_dev/remote/reports", rep.dump());
    ASSERT_TRUE(q && q->status == 200);
  }
  nlohmann::json seen;
  ASSERT_TRUE(waitUntil(
      [&] {
        // A failed request or a body that does not parse only means another try. Two answers are
        // enough to wait for, as the short id gets none.
        auto g = svc->get("/_dev/remote/reports");
        if (!g || g->status != 200) return false;
        seen = nlohmann::json::parse(g->body, nullptr, false);
        return seen.is_object() && seen["done"].size() >= 2;
      },
      60s))
      << daemon->err();
  // Three posted, two claimed: the short id is left out, so the complete report is the first
  // claim.
  ASSERT_EQ(seen["claims"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["claims"][0]["id"], id);
  EXPECT_EQ(seen["done"][1]["note"], "the site sent a report that does not read");
  EXPECT_EQ(seen["done"][1]["ok"], false);
  auto done = seen["done"][0];
  EXPECT_EQ(done["id"], id);
  // Not ok because the host has no session to type into, yet the files checked below are there:
  // saving does not depend on the typing.
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["name"], "beta");
  EXPECT_EQ(done["note"], "no session named \"main\" in Vexmoor Desktop on this computer");
  // The picture arrives as base64 and is saved decoded. A missing file reads as empty text here
  // and fails the comparison.
  EXPECT_EQ(base::readFile(dir + "/" + id + ".png").value_or(""), "PNGDATA");
  EXPECT_EQ(modeOf(dir + "/" + id + ".json"), 0600u);
  auto saved = nlohmann::json::parse(base::readFile(dir + "/" + id + ".json").value_or(""), nullptr, false);
  EXPECT_EQ(saved["message"], "it broke");

  r = inbox(b, {"off"});
  EXPECT_EQ(r.out, "Report inbox: off.\n");
  EXPECT_FALSE(fs::exists(folder(b) + "/report-inbox.json"));
  (*host)->closeStdin();
  (*host)->wait(20s);
}

// A Claude session named "main" in B's desk host, with a fake Claude that logs what it is given.
TEST_F(ReportInboxTest, TheTextReachesTheNamedSession) {
  Dev a = device("a"), b = device("b");
  groupOf(a, {&b});
  std::string fakes = env->root() + "/fakes", logs = env->root() + "/agentlog", work = env->root() + "/work";
  fs::create_directories(logs);
  fs::create_directories(work);
  // The fake goes into its own folder, which is put at the front of PATH below, before the host
  // starts, so that the host finds it ahead of a real claude.
  vxmtest::fakeAgent(fakes, "claude");
  std::ofstream(env->home() + "/.claude.json") << R"({"oauthAccount":{"emailAddress":"me@example.com"}})";
  std::string xd = env->root() + "/xd";
  env->set("VEXMOOR_DESK_NO_KEEP", "1");
  env->set("VEXMOOR_ZEZAZE_DIR", env->root() + "/zezaze");
  env->set("VEXMOOR_XD", "1");
  env->set("VEXMOOR_XD_DIR", xd);
  env->set("VEXMOOR_NO_WSL", "1");
  env->set("FAKE_AGENT_LOG", logs);
  env->set("PATH", fakes + ":" + plat::getEnv("PATH"));
  auto host = env->start(binPath("vxm"), {"desk-host"});
  ASSERT_TRUE(host) << host.error().text();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(xd + "/xd.sock"); }));
  // One connection for each request, one line out and one line back. A connection, send or read
  // that fails gives a null JSON.
  auto call = [&](const std::string& line) {
    vxmtest::xdTestConn c(xd + "/xd.sock");
    EXPECT_TRUE(c.ok());
    if (!c.ok() || !c.send(line + "\n")) return nlohmann::json();
    auto reply = c.line();
    return reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
  };
  // Titled "Main" while the inbox is set to "main": the session is found whatever the case of its
  // letters.
  auto started = call(R"({"op":"start","provider":"claude","cwd":")" + work + R"(","title":"Main"})");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  auto input = [&] { return base::readFile(logs + "/claude.input").value_or(""); };

  std::string dir = env->root() + "/inbox";
  ASSERT_EQ(inbox(b, {dir, "--session", "main"}).exit.code, 0);
  auto daemon = startDaemon(b);
  ASSERT_TRUE(daemon);
  const std::string id = "br_00112233445566ff";
  // The message carries a zero-width space, which must be gone from the typed text, and the
  // address is ftp, so no "Admin:" line may be typed.
  auto q = svc->post("/_dev/remote/reports",
                     nlohmann::json{{"id", id},
                                    {"url", "ftp://127.0.0.1/x"},
                                    {"report", {{"message", "the button\u200b is gone"}, {"build", "b7"}}}}
                         .dump());
  ASSERT_TRUE(q && q->status == 200);
  ASSERT_TRUE(waitUntil([&] { return input().find("[vxm report push, from ") != std::string::npos; }, 60s))
      << input() << daemon->err();
  // Read once, so that all the checks below look at the same text.
  std::string typed = input();
  EXPECT_NE(typed.find("New bug report " + id + " (b7):"), std::string::npos) << typed;
  EXPECT_NE(typed.find("the button is gone"), std::string::npos) << typed;
  EXPECT_NE(typed.find("Report: " + dir + "/" + id + ".json"), std::string::npos) << typed;
  EXPECT_EQ(typed.find("Admin:"), std::string::npos) << typed;
  nlohmann::json seen;
  // The text can reach the session before the connector's answer reaches the queue, hence a second
  // wait.
  ASSERT_TRUE(waitUntil([&] {
    auto g = svc->get("/_dev/remote/reports");
    seen = g && g->status == 200 ? nlohmann::json::parse(g->body, nullptr, false) : nlohmann::json();
    return seen.is_object() && !seen["done"].empty();
  }));
  EXPECT_EQ(seen["done"][0]["ok"], true) << seen.dump();
  EXPECT_EQ(seen["done"][0]["note"].get<std::string>().rfind("Main", 0), 0u) << seen.dump();
  (*host)->closeStdin();
  (*host)->wait(20s);
}

}  // namespace
