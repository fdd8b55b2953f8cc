// The box link through the real vxm and the devservice's scripted box: pipe, relay, ready,
// the upgrade's retries, and the chat subcommands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "harness/certs.h"
#include "harness/harness.h"
#include "plat/fd.h"
#include "plat/net.h"
#include "plat/signals.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vxmtest::TestEnv;

// Runs the real vxm binary against a devservice whose box is scripted over HTTP, then compares
// exit codes, output and what the service recorded. A test posts its script to /_dev/box, starts
// vxm, and then reads the box's state or the request log back, so the script has to be in place
// before the command that should meet it. Commands that must be signalled or talked to while they
// run are started as children; the others run to their end through env->vxm. The HTTPS test builds
// a separate world from a devservice it starts itself. Members are destroyed in reverse order, so
// the service goes before the environment.
struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  // Posts an admin body and expects 200.
  void script(const std::string& target, const std::string& body) {
    // A failed ASSERT here returns from this helper but not from the test that called it: the test
    // is marked failed and still runs on with the box unscripted.
    auto r = svc->post(target, body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // Returns a snapshot, so a test has to call it again after a later command. A failed request
  // yields an empty object and an unreadable body a null value; looking up a member in either
  // gives null, whose size is 0, so the caller's own check fails instead of crashing.
  nlohmann::json box() {
    auto r = svc->get("/_dev/box");
    EXPECT_TRUE(r && r->status == 200);
    auto j = base::jsonParse(r ? r->body : "{}");
    return j ? *j : nlohmann::json();
  }
};

// The token handed in here is the one PipeSpeaksToTheBoxAndEndsWhenItIsQuiet expects back in the
// Authorization header, so the two strings have to change together.
World newWorld() {
  World w;
  auto dw = vxmtest::startDevWorld("tok-1");
  w.env = std::move(dw.env);
  w.svc = std::move(dw.svc);
  return w;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa". The tests use it to prove that a message appears exactly once, which a
// plain find could not tell from a repeat.
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST(BoxLink, PipeSpeaksToTheBoxAndEndsWhenItIsQuiet) {
  World w = newWorld();
  auto start = std::chrono::steady_clock::now();
  auto r = w.env->vxm({"pipe"}, "HELLO proto=1 client=t\nLIST\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "OK ext=attach-replay0,steps\nOK n=0\n");
  // The input ends right after LIST, yet the pipe stays open for a while in case the box still has
  // something to say. The lower bound proves that it waited, the upper one that silence does end
  // it; both include the start of the process.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  // The upgrade as the service saw it.
  auto log = w.svc->log();
  ASSERT_TRUE(log);
  // The log may hold other requests, so the loop picks out the upgrade by its exact path and
  // query. Without this flag the header checks would pass unnoticed if no upgrade had been logged.
  bool seen = false;
  for (auto& e : *log) {
    if (e["path"] != "/vxm/v1/connect?proto=vxmd1") continue;
    seen = true;
    EXPECT_EQ(e["headers"]["authorization"], "Bearer tok-1");
    EXPECT_EQ(e["headers"]["upgrade"], "vxm-stream/1");
    EXPECT_EQ(e["headers"]["connection"], "Upgrade");
    EXPECT_TRUE(e["headers"].contains("vxm-hello"));
    // Position 0 means that the header begins with "vxm/"; whatever follows the slash is left
    // open.
    EXPECT_EQ(e["headers"]["user-agent"].get<std::string>().find("vxm/"), 0u);
  }
  EXPECT_TRUE(seen);
}

TEST(BoxLink, PipeEndsAtOnceWhenTheBoxCloses) {
  World w = newWorld();
  // The box cuts the stream right after its HELLO answer while our input stays open.
  w.script("/_dev/box", R"({"drops":[28]})");
  // Started as a child because env->vxm would end the input, and then the exit could be due to
  // that instead of the closed stream. The drop at 28 is the exact length of the HELLO answer with
  // its line feed, so the whole line still arrives.
  auto child = w.env->start(vxmtest::binPath("vxm"), {"pipe"});
  ASSERT_TRUE(child);
  // write returns an error value, so false means that the bytes were written.
  ASSERT_FALSE((*child)->write("HELLO proto=1 client=t\n"));
  auto ex = (*child)->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, 0) << (*child)->err();
  EXPECT_EQ((*child)->out(), "OK ext=attach-replay0,steps\n");
}

TEST(BoxLink, ReadyReportsEachProgressTextOnce) {
  World w = newWorld();
  // The same text twice stands for two polls with no progress between them; the expected output
  // shows it on one line.
  w.script("/_dev/box", R"({"ready":["installing tools","installing tools"]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking your box (its first start takes about a minute)...\n"
            "Preparing your box: installing tools\n"
            "Your box is ready.\n");
}

// The table covers how the end of the wait is judged: a box that does not know READY counts as
// ready, a box that is starting is waited for, and any other code ends the command with exit 1.
TEST(BoxLink, ReadyCases) {
  struct Case {
    const char* name;
    const char* script;
    std::string out;
    int code;
    std::string err;
  };
  // Printed before the box has answered, which is why even the failing case begins with it.
  const std::string head = "Checking your box (its first start takes about a minute)...\n";
  std::vector<Case> cases = {
      {"box without READY", R"({"ready_code":"unknown"})", head + "Your box is ready.\n", 0, ""},
      {"box still starting", R"({"upgrade":[{"status":503,"error":"starting"}]})",
       head + "Preparing your box: your box is starting\nYour box is ready.\n", 0, ""},
      {"unexpected code", R"({"ready_code":"broken"})", head, 1,
       "vxm: your box is not ready: ready is not known here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world for each case keeps one case's script and recorded state out of the next.
    World w = newWorld();
    w.script("/_dev/box", c.script);
    auto r = w.env->vxm({"ready"});
    EXPECT_EQ(r.exit.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    // An empty err in the table means that stderr is not compared, not that it has to be empty.
    if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
  }
}

TEST(BoxLink, SigtermWhileReadyWaitsExits143) {
  World w = newWorld();
  // Eight different texts keep the box unready long enough for the signal to arrive in the middle
  // of the wait.
  w.script("/_dev/box", R"({"ready":["a","b","c","d","e","f","g","h"]})");
  auto child = w.env->start(vxmtest::binPath("vxm"), {"ready"});
  ASSERT_TRUE(child);
  // Waiting for the first progress line makes sure the command is past its start and inside the
  // wait before it is signalled.
  ASSERT_TRUE((*child)->waitOut("Preparing your box: a\n", 60s));
  (*child)->signal(plat::sigTerm);
  auto ex = (*child)->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  // 143 is 128 + 15, the shell's convention for a process ended by SIGTERM.
  EXPECT_EQ(ex.code, 143);
}

TEST(BoxLink, BackendTroubleIsWaitedOutWithOneLine) {
  World w = newWorld();
  w.script("/_dev/box",
           R"({"upgrade":[{"status":503,"error":"backend","message":"Your box is waking up.","times":2}]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // Two refusals in a row give one notice. The service's message is used without its full stop,
  // because the client continues the sentence after it.
  EXPECT_EQ(count(r.err, "vxm: Your box is waking up; waiting, and what you sent is kept\n"), 1u) << r.err;
  // 19 is the length of "Your box is ready." with its line feed, so this compares just the last
  // line and leaves the progress lines before it open.
  EXPECT_EQ(r.out.substr(r.out.size() - 19), "Your box is ready.\n");
}

TEST(BoxLink, QuietGatewayErrorEndsAtOnce) {
  World w = newWorld();
  // Unlike the 503 answers above, this 502 is not waited out. It carries no message, so the error
  // code itself becomes the text the person sees.
  w.script("/_dev/box", R"({"upgrade":[{"status":502,"error":"nobox"}]})");
  auto r = w.env->vxm({"pipe"}, "");
  EXPECT_EQ(r.exit.code, 8) << r.err;
  EXPECT_EQ(r.err, "vxm: nobox\n");
}

TEST(BoxLink, UnreachableServiceFailsWithZeroWait) {
  World w = newWorld();
  // Overrides the address of the running devservice with a local port where the test expects no
  // listener, so the connection is refused at once.
  w.env->set("VEXMOOR_URL", "http://127.0.0.1:1");
  // With a wait of zero the first failure is final; otherwise the command would go on trying and
  // the test would take that long.
  w.env->set("VXM_UPDATE_WAIT_S", "0");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 8) << r.err;
  EXPECT_NE(r.err.find("vxm: could not reach the service at http://127.0.0.1:1: nothing is listening there\n"),
            std::string::npos)
      << r.err;
  // The raw dial error must not leak into the message, which already gives the reason in plain
  // words.
  EXPECT_EQ(r.err.find("dial tcp"), std::string::npos) << r.err;
}

TEST(BoxLink, RefusedTokenIsRetriedOnceWithAnother) {
  World w = newWorld();
  // A fixed token is never refreshed, so this runs on a stored login from the device sign-in.
  w.env->unset("VEXMOOR_TOKEN");
  // Keeps the login from checking the box itself. An upgrade made at this point would add to the
  // tokens counted below, where exactly two are expected.
  w.env->set("VXM_LOGIN_NO_READY", "1");
  w.env->set("VXM_NO_GIT_SETUP", "1");
  auto login = w.env->start(vxmtest::binPath("vxm"), {"login", "--device", "--json"});
  ASSERT_TRUE(login);
  // The sign-in prints one line of JSON and then blocks until the code is approved, so the test
  // reads that line while the child is still running. Waiting for the child's exit first would
  // hang.
  ASSERT_TRUE((*login)->waitOut("\n", 60s)) << (*login)->err();
  std::string out = (*login)->out();
  // Cut at the first line feed, since more output may already have followed it and would make the
  // text invalid as one JSON value.
  auto first = base::jsonParse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(first && first->contains("user_code")) << out;
  w.script("/_dev/device/approve", nlohmann::json({{"user_code", (*first)["user_code"]}}).dump());
  ASSERT_EQ((*login)->wait(20s).code, 0) << (*login)->err();

  w.script("/_dev/box", R"({"upgrade":[{"status":401,"error":"unauthorized"}]})");
  auto r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // One refusal leads to two upgrades, and the different tokens prove that the login was refreshed
  // between them instead of the refused token being sent again.
  auto tokens = w.box()["upgrade_tokens"];
  ASSERT_EQ(tokens.size(), 2u) << tokens.dump();
  EXPECT_NE(tokens[0], tokens[1]);

  // Refused twice: the service's error, exit 3.
  w.script("/_dev/box", R"({"upgrade":[{"status":401,"error":"unauthorized","times":2}]})");
  r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 3) << r.err;
}

// One line from a local socket (the box's answers end in a line feed).
std::string readLine(int fd) {
  // Reads one byte at a time so that nothing after the line feed is taken from the socket and lost
  // to the next call. When the wait runs out or the stream ends, the partial line is returned,
  // possibly empty, and the caller's comparison fails.
  std::string line;
  char ch = 0;
  // The check for an empty line has to come first, because back() on an empty string is undefined.
  while (line.empty() || line.back() != '\n') {
    int fds[1] = {fd};
    if (plat::pollReadable(fds, 5000) != 0) break;
    if (plat::readSome(fd, {&ch, 1}).n != 1) break;
    line += ch;
  }
  return line;
}

TEST(BoxLink, RelayServesEachConnectionItsOwnStream) {
  World w = newWorld();
  std::string path = w.env->root() + "/relay.sock";
  // Someone's file is never replaced.
  std::ofstream(path) << "keep me";
  auto r = w.env->vxm({"relay", "--sock", path});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "vxm: " + path + " exists and is not a socket; not replacing it\n");
  fs::remove(path);

  // A socket left behind by an earlier relay is replaced.
  { plat::Fd stale = plat::unixListen(path).value_or(plat::Fd()); }
  // Closing a listening Unix socket leaves its path in the file system, and this confirms that
  // there really is a stale socket for the relay to replace.
  ASSERT_TRUE(fs::is_socket(path));
  auto relay = w.env->start(vxmtest::binPath("vxm"), {"relay", "--sock", path});
  ASSERT_TRUE(relay);
  // The relay prints this once it is listening, so connecting before it would race with its start.
  ASSERT_TRUE((*relay)->waitErr("vxm: relaying " + path + " to your box (ctrl-c stops)\n", 60s)) << (*relay)->err();
  // Masked with perms::all and compared for equality: read and write for the owner and nothing for
  // group or others, that is 0600.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Both connections are open at the same time, so answers that got mixed between the streams
  // would show up in the reads below.
  plat::Fd a = plat::unixConnect(path).value_or(plat::Fd()), b = plat::unixConnect(path).value_or(plat::Fd());
  ASSERT_TRUE(a.valid() && b.valid());
  plat::writeAll(a.get(), "HELLO proto=1 client=a\n");
  plat::writeAll(b.get(), "HELLO proto=1 client=b\n");
  EXPECT_EQ(readLine(a.get()), "OK ext=attach-replay0,steps\n");
  EXPECT_EQ(readLine(b.get()), "OK ext=attach-replay0,steps\n");
  // LIST goes to the second connection alone, after both have had their HELLO answered, to show
  // that a stream goes on independently of the other one.
  plat::writeAll(b.get(), "LIST\n");
  EXPECT_EQ(readLine(b.get()), "OK n=0\n");
  // Two local connections, two upgrades: the relay neither shares one stream nor opens a spare,
  // and the first run, which refused the plain file, never reached the box.
  EXPECT_EQ(w.box()["upgrade_tokens"].size(), 2u);

  // Another relay will not take over a live socket.
  r = w.env->vxm({"relay", "--sock", path});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("is in use by another program"), std::string::npos) << r.err;

  (*relay)->signal(plat::sigInt);
  auto ex = (*relay)->wait(5s);
  EXPECT_FALSE(ex.timedOut);
  EXPECT_EQ(ex.code, 0) << (*relay)->err();
  EXPECT_FALSE(fs::exists(path));
}

// Two chats with transcripts; s2 and s3 share their last activity.
constexpr const char* kChats = R"({"chats":[
  {"id":"s1","name":"main","title":"Hello","state":"idle","created":1700000000,"last":1700000100,
   "turns":[{"turn":1,"user":"hi","reply":"hello there\n","status":"done"},
            {"turn":2,"user":"more","reply":"sure","status":"done"}]},
  {"id":"s2","name":"work","title":"Plans","state":"busy","created":1700000000,"last":1700000200.5,"turns":[]},
  {"id":"s3","name":"","title":"Third","state":"idle","created":1700000000,"last":1700000200.5,"turns":[]}]})";

TEST(ChatCommands, ListShowExport) {
  World w = newWorld();
  // The empty list is checked before any chats are scripted: JSON output still has its usual
  // shape, while the text form gives a hint instead of an empty table.
  auto r = w.env->vxm({"chat", "ls", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"chats\":[],\"v\":1}\n");
  r = w.env->vxm({"chat", "ls"});
  EXPECT_EQ(r.out, "No chats yet. vxm -p TEXT starts one.\n");

  w.script("/_dev/box", kChats);
  r = w.env->vxm({"chat", "ls", "--json"});
  auto j = base::jsonParse(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ((*j)["chats"].size(), 3u);
  EXPECT_EQ((*j)["chats"][0]["id"], "s2");  // newest first, equal times in the box's order
  EXPECT_EQ((*j)["chats"][1]["id"], "s3");
  EXPECT_EQ((*j)["chats"][2]["id"], "s1");
  EXPECT_EQ((*j)["chats"][2]["turns"], 2);
  // s1 was last active at 1700000100, which is 100 seconds after 22:13:20 UTC on that day, hence
  // 22:15:00.
  EXPECT_EQ((*j)["chats"][2]["last_iso"], "2023-11-14T22:15:00Z");
  // Checked on the raw text because parsing into nlohmann::json sorts the members by key and would
  // hide the order in which they were written.
  EXPECT_EQ(
      r.out.find("{\"chats\":[{\"id\":\"s2\",\"name\":\"work\",\"title\":\"Plans\",\"state\":\"busy\",\"turns\":0,"),
      0u)
      << r.out;
  r = w.env->vxm({"chat", "ls"});
  EXPECT_NE(r.out.find("s2     busy     0 turns  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  work  Plans\n"), std::string::npos) << r.out;

  // A bare number is accepted as a chat's id, so "1" means s1.
  r = w.env->vxm({"chat", "show", "1"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The first scripted reply ends in a line feed and the second does not, yet both end in exactly
  // one here: the client adds it when it is missing.
  EXPECT_EQ(r.out, "\n> hi\nhello there\n\n> more\nsure\n");
  r = w.env->vxm({"chat", "export", "s1"});
  EXPECT_EQ(r.out, "# Chat s1\n\n## Turn 1\n\n**You:** hi\n\nhello there\n\n## Turn 2\n\n**You:** more\n\nsure\n");
  r = w.env->vxm({"chat", "show", "s1", "--since", "2", "--json"});
  EXPECT_EQ(
      r.out,
      "{\"id\":\"s1\",\"turns\":[{\"turn\":2,\"user\":\"more\",\"reply\":\"sure\",\"status\":\"done\"}],\"v\":1}\n");
  // "--since x" sends no since.
  r = w.env->vxm({"chat", "show", "s1", "--since", "x"});
  // Counts what the box received, since a dropped "since" cannot be told from the command's output
  // alone. The four ATTACH frames are the three shows and the export of s1; the list commands send
  // none.
  auto received = w.box()["received"];
  int withSince = 0, attaches = 0;
  for (auto& f : received) {
    if (f["verb"] != "ATTACH") continue;
    attaches++;
    if (f["keys"].contains("since")) {
      withSince++;
      EXPECT_EQ(f["keys"]["since"], "2");
    }
  }
  EXPECT_EQ(attaches, 4);
  EXPECT_EQ(withSince, 1);
}

TEST(ChatCommands, UnknownChatAndUsage) {
  World w = newWorld();
  auto r = w.env->vxm({"chat", "show", "99"});
  EXPECT_EQ(r.exit.code, 9);
  EXPECT_EQ(r.err, "vxm: no such chat s99 (vxm chat ls lists them)\n");
  // Without --yes nothing is deleted: the command prints its usage and exits with 2, the same code
  // as for two ids below.
  r = w.env->vxm({"chat", "rm", "s1"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err.find("vxm chat rm ID --yes   delete the chat"), 0u) << r.err;
  EXPECT_NE(r.err.find("vxm: vxm chat rm needs the chat's id and --yes\n"), std::string::npos) << r.err;
  r = w.env->vxm({"chat", "rm", "s3", "s4", "--yes"});
  EXPECT_EQ(r.exit.code, 2);
  r = w.env->vxm({"chat", "show"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_EQ(r.err, "vxm: usage: vxm chat show ID [--json] [--since TURN]\n");
  r = w.env->vxm({"chat", "move", "s1"});
  EXPECT_EQ(r.exit.code, 1);
  r = w.env->vxm({"chat", "rm", "s7", "--yes", "--json"});
  EXPECT_EQ(r.exit.code, 9);
  // With --json the failure is also reported on stdout, and its exit_code matches the code of the
  // process.
  EXPECT_NE(r.out.find("\"exit_code\":9"), std::string::npos) << r.out;
  r = w.env->vxm({"chat"});  // no subcommand: the line UI, which leaves at the end of input
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // rfind with position 0 tests for a prefix, so the number of the new session stays open.
  EXPECT_EQ(r.err.rfind("vxm: new session s", 0), 0u) << r.err;
}

TEST(ChatCommands, RmRenameMoveProjects) {
  World w = newWorld();
  w.script("/_dev/box", kChats);
  auto r = w.env->vxm({"chat", "rm", "2", "--yes"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted s2\n");
  EXPECT_EQ(w.box()["chats"].size(), 2u);

  // A document with members of its own and one folder this client cannot read.
  w.script("/_dev/session-prefs", R"({"folders":[{"id":"f1","name":"Work","open":false,"ids":["s1"],"color":"red"},
    {"id":"f2","name":7},{"id":"f3","name":"Other","ids":["s3"]}],"theme":{"x":[1,2]}})");
  r = w.env->vxm({"chat", "rename", "3", "My", "chat"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "s3 is now \"My chat\" on every device\n");

  // "work" finds the folder "Work", so names are matched without regard to case and no second
  // folder is made.
  r = w.env->vxm({"chat", "move", "s3", "work"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "s3 is in Work\n");
  // The remaining words are joined with spaces into one name. No folder has it, so one is created,
  // and s3 leaves Work for it.
  r = w.env->vxm({"chat", "move", "s3", "New", "Ideas"});
  EXPECT_EQ(r.out, "s3 is in New Ideas\n");
  r = w.env->vxm({"chat", "move", "s1", "--out"});
  EXPECT_EQ(r.out, "s1 is in no project\n");
  auto prefs =
      vxmtest::HttpClient(w.svc->port()).request("GET", "/api/session-prefs", "", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(prefs);
  auto doc = base::jsonParse(prefs->body);
  ASSERT_TRUE(doc) << prefs->body;
  auto& p = (*doc)["prefs"];
  // From here on the stored document is compared with the scripted one. Members the client has no
  // use for must survive its writes, or a change made here would destroy the settings of another
  // client.
  EXPECT_EQ(p["theme"], nlohmann::json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(p["pins"], nlohmann::json::array());
  EXPECT_EQ(p["archived"], nlohmann::json::array());
  EXPECT_EQ(p["names"]["vxm:s3"], "My chat");
  // The three scripted folders and the new one: the unreadable f2 still counts and keeps its
  // place.
  ASSERT_EQ(p["folders"].size(), 4u);
  EXPECT_EQ(p["folders"][0], nlohmann::json::parse(R"({"id":"f1","name":"Work","open":false,"ids":[],"color":"red"})"));
  EXPECT_EQ(p["folders"][1], nlohmann::json::parse(R"({"id":"f2","name":7})"));
  // s3 was scripted into f3. Its move to Work took it out of here, so a chat is in at most one
  // folder.
  EXPECT_EQ(p["folders"][2]["ids"], nlohmann::json::array());
  EXPECT_EQ(p["folders"][3]["name"], "New Ideas");
  EXPECT_EQ(p["folders"][3]["open"], true);
  EXPECT_EQ(p["folders"][3]["ids"], nlohmann::json::parse(R"(["s3"])"));
  EXPECT_EQ(p["folders"][3]["id"].get<std::string>()[0], 'f');

  r = w.env->vxm({"chat", "projects", "--json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  auto j = base::jsonParse(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["from"], "token");
  // Three and not four, because the folder whose name is a number is kept in the document but left
  // out of the list.
  EXPECT_EQ((*j)["projects"].size(), 3u);
  EXPECT_EQ((*j)["projects"][2], nlohmann::json::parse(R"({"name":"New Ideas","chats":["s3"]})"));
  r = w.env->vxm({"chat", "projects"});
  EXPECT_NE(r.out.find("\nWork\t0 chats\nOther\t0 chats\nNew Ideas\t1 chats\n"), std::string::npos) << r.out;
}

// The devservice serving HTTPS with a certificate made for this test; the client trusts it
// through SSL_CERT_FILE. Admin calls keep using the plain port.
struct TLSWorld {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::Child> svc;
  // Scripts go to this plain port, so they still work while the client is made to distrust the
  // certificate.
  int adminPort = 0;
  std::string url, cert, otherCert;

  void script(const std::string& target, const std::string& body) {
    auto r = vxmtest::HttpClient(adminPort).post(target, body);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
  }
};

TLSWorld newTLSWorld() {
  TLSWorld w;
  auto env = TestEnv::create();
  // EXPECT is used throughout because ASSERT needs a function that returns void; a failure here is
  // recorded and the setup goes on.
  EXPECT_TRUE(env) << env.error().text();
  w.env = std::move(*env);
  std::string good = vxmtest::makeCert(*w.env, "cert"), other = vxmtest::makeCert(*w.env, "other");
  EXPECT_FALSE(good.empty() || other.empty());
  w.cert = good + "/cert.pem";
  w.otherCert = other + "/cert.pem";
  // Port 0 lets the system choose free ports, so the real ones have to be read from what the
  // service prints.
  auto svc =
      w.env->start(vxmtest::binPath("vxm-devservice"), {"--listen", "127.0.0.1:0", "--https-listen", "127.0.0.1:0",
                                                        "--tls-cert", w.cert, "--tls-key", good + "/key.pem"});
  EXPECT_TRUE(svc) << svc.error().text();
  w.svc = std::move(*svc);
  EXPECT_TRUE(w.svc->waitOut("listening https://", 60s));
  EXPECT_TRUE(w.svc->waitOut("\n", 1s));
  std::string out = w.svc->out();
  std::string first = out.substr(0, out.find('\n'));
  size_t second = out.find("listening https://");
  w.adminPort = std::stoi(first.substr(first.rfind(':') + 1));
  w.url = out.substr(second + 10, out.find('\n', second) - second - 10);
  w.env->set("VEXMOOR_URL", w.url);
  w.env->set("VEXMOOR_TOKEN", "tok-1");
  w.env->set("SSL_CERT_FILE", w.cert);
  return w;
}

TEST(BoxLinkTLS, TheSameChecksOverHTTPS) {
  TLSWorld w = newTLSWorld();
  ASSERT_EQ(w.url.rfind("https://127.0.0.1:", 0), 0u) << w.url;
  auto r = w.env->vxm({"pipe"}, "HELLO proto=1 client=t\nLIST\n");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "OK ext=attach-replay0,steps\nOK n=0\n");

  w.script("/_dev/box", R"({"ready":["installing tools","installing tools"],
    "upgrade":[{"status":503,"error":"backend","message":"Your box is waking up."}]})");
  r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Checking your box (its first start takes about a minute)...\n"
            "Preparing your box: installing tools\n"
            "Your box is ready.\n");
  EXPECT_EQ(count(r.err, "vxm: Your box is waking up; waiting, and what you sent is kept\n"), 1u) << r.err;

  r = w.env->vxm({"chat", "show", "99"});
  EXPECT_EQ(r.exit.code, 9);
  EXPECT_EQ(r.err, "vxm: no such chat s99 (vxm chat ls lists them)\n");

  // A certificate the client does not trust is a dial failure with the TLS reason.
  w.env->set("SSL_CERT_FILE", w.otherCert);
  w.env->set("VXM_UPDATE_WAIT_S", "0");
  r = w.env->vxm({"ready"});
  EXPECT_EQ(r.exit.code, 8) << r.err;
  EXPECT_NE(r.err.find("vxm: could not reach the service at " + w.url + ": the secure connection to 127.0.0.1:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("tls: failed to verify certificate: "), std::string::npos) << r.err;
}

}  // namespace
