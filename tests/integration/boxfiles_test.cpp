// A chat's files as a person and a script move them: `vxm files ls|get|put` and
// `vxm -p --attach`, against the devservice box, which keeps them as real files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"

namespace {

using vxmtest::TestEnv;

// Moves files between a local folder and the devservice's box with the real vxm, then checks both
// ends: what the command printed and what the box now holds or received. A test starts with
// startWorld, which scripts the chats, makes its input with local, and looks at the result through
// files and received, which both read the box's state anew. Files stay in the box from one command
// to the next, so the order of the puts in a test decides which names are free later on.
struct World {
  std::unique_ptr<TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  // A local file in the test's folder.
  std::string local(const std::string& name, const std::string& data) {
    std::string p = env->root() + "/local/" + name;
    // Lets a name carry a folder of its own, as "sub/plot (1).png" does further down.
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    // The stream is a temporary, so it is flushed and closed before the path is returned. An
    // existing file is truncated, so using a name again changes the file behind a path handed out
    // earlier.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  nlohmann::json box() {
    auto r = svc->get("/_dev/box");
    EXPECT_TRUE(r);
    return nlohmann::json::parse(r->body);
  }
  nlohmann::json files(const std::string& chat) {
    // Held in a variable because the loop below needs it alive; looping over a member of the
    // temporary that box() returns would leave a dangling reference.
    nlohmann::json b = box();
    for (auto& c : b["chats"])
      if (c["id"] == chat) return c["files"];
    // A null value stands for a chat the box does not list.
    return nullptr;
  }
  // Keeps the frames in the order they arrived, so back() is the latest one of that verb.
  std::vector<nlohmann::json> received(const std::string& verb) {
    std::vector<nlohmann::json> out;
    nlohmann::json b = box();
    for (auto& f : b["received"])
      if (f["verb"] == verb) out.push_back(f);
    return out;
  }
};

// The default gives two chats, so that a test can show that a file put into one does not turn up
// in the other.
World startWorld(const std::string& chats = R"({"chats":[{"id":"s1"},{"id":"s7"}]})") {
  World w;
  auto dw = vxmtest::startDevWorld("vxa_test_token");
  w.env = std::move(dw.env);
  w.svc = std::move(dw.svc);
  auto r = w.svc->post("/_dev/box", chats);
  EXPECT_TRUE(r && r->status == 200);
  return w;
}

TEST(BoxFiles, PutFindsAFreeNameReplaceOverwritesAndTheLimitHolds) {
  auto w = startWorld();
  std::string report = w.local("report.pdf", "%PDF-1");
  auto r = w.env->vxm({"files", "put", "1", report});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out, "/work/report.pdf\n");
  r = w.env->vxm({"files", "put", "s1", report});
  EXPECT_EQ(r.out, "/work/report-1.pdf\n");
  // local writes "second" into the same report.pdf that the variable report points to. The next
  // put of report therefore sends those 6 bytes, not the original 8.
  r = w.env->vxm({"files", "put", "1", w.local("report.pdf", "second"), "--replace"});
  EXPECT_EQ(r.out, "/work/report.pdf\n");
  r = w.env->vxm({"files", "put", "1", report, "/work/in/deep/r.pdf", "--json"});
  EXPECT_EQ(r.out, "{\"bytes\":6,\"id\":\"s1\",\"path\":\"/work/in/deep/r.pdf\",\"v\":1}\n");
  auto f = w.files("s1");
  EXPECT_EQ(f["/work/report.pdf"], "second");
  EXPECT_EQ(f["/work/report-1.pdf"], "%PDF-1");
  EXPECT_EQ(f["/work/in/deep/r.pdf"], "second");
  EXPECT_TRUE(w.files("s7").empty());  // each chat has its own files

  // 17 MiB: refused before anything is read or sent, with the quota's exit code.
  std::string big = w.env->root() + "/local/big.bin";
  { std::ofstream(big).close(); }
  // Extends the empty file to 17 * 1048576 = 17825792 bytes without the test having to write them.
  std::filesystem::resize_file(big, 17 << 20);
  // Taken before the refused puts and compared afterwards, which proves that the size was checked
  // locally and no FILE_PUT went out.
  size_t puts = w.received("FILE_PUT").size();
  r = w.env->vxm({"files", "put", "1", big});
  EXPECT_EQ(r.exit.code, 6);
  EXPECT_EQ(r.err, "vxm: /work/big.bin is 17825792 bytes; one file is at most 16777216 (16 MiB)\n");
  r = w.env->vxm({"files", "put", "1", big, "--json"});
  EXPECT_EQ(r.exit.code, 6);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["code"], "quota");
  EXPECT_EQ(w.received("FILE_PUT").size(), puts);

  r = w.env->vxm({"files", "put", "1", w.env->root() + "/local/none.txt"});
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_NE(r.err.find("none.txt"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(BoxFiles, ListAndGet) {
  auto w = startWorld();
  // The space in the name becomes a dash in the box, so the listings below show a-b.txt.
  ASSERT_EQ(w.env->vxm({"files", "put", "7", w.local("a b.txt", "hello")}).exit.code, 0);
  ASSERT_EQ(w.env->vxm({"files", "put", "7", w.local("x", "12"), "/work/out/x"}).exit.code, 0);
  ASSERT_EQ(w.env->vxm({"files", "put", "7", w.local("y", "1"), "/work/.git/HEAD"}).exit.code, 0);

  auto r = w.env->vxm({"files", "ls", "7"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  // The default depth is one level: the folder out is listed but not the x inside it. The .git
  // folder put there above is missing, because the request asks the box to prune it.
  EXPECT_EQ(r.out, "f          5  /work/a-b.txt\nd          0  /work/out\n");
  r = w.env->vxm({"files", "ls", "7", "--depth=all"});
  EXPECT_EQ(r.out, "f          5  /work/a-b.txt\nd          0  /work/out\nf          2  /work/out/x\n");
  r = w.env->vxm({"files", "ls", "7", "/work/out", "--json"});
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["id"], "s7");
  EXPECT_EQ(j["path"], "/work/out");
  EXPECT_EQ(j["stale"], false);
  ASSERT_EQ(j["files"].size(), 1u);
  EXPECT_EQ(j["files"][0]["path"], "/work/out/x");
  // Compared as raw text to pin the order of the members, which parsing would lose; the time after
  // mtime_ms varies and is left out.
  EXPECT_EQ(r.out.rfind("{\"files\":[{\"type\":\"f\",\"size\":2,\"mtime_ms\":", 0), 0u) << r.out;
  auto lists = w.received("FILE_LIST");
  ASSERT_EQ(lists.size(), 3u);
  // Pairs whose first part is a string make an object here, not an array. The first ls sent a
  // depth of 1, while --depth=all is expressed by sending no depth at all.
  EXPECT_EQ(lists[0]["keys"], (nlohmann::json{{"id", "s7"}, {"path", "/work"}, {"prune", ".git"}, {"depth", "1"}}));
  EXPECT_FALSE(lists[1]["keys"].contains("depth"));
  r = w.env->vxm({"files", "ls", "7", "--json", "/work/none"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["message"], "file_list: world no such file or folder /work/none");

  // A copy here lands whole under its last element; "-" writes only the bytes to stdout.
  r = w.env->vxm({"files", "get", "7", "/work/out/x/"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.err, "vxm: /work/out/x/ -> x (2 bytes)\n");
  std::ifstream got(w.env->home() + "/x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "12");
  r = w.env->vxm({"files", "get", "7", "/work/a-b.txt", "-"});
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "");
  r = w.env->vxm({"files", "get", "7", "/work/a-b.txt", "copy.txt", "--json"});
  EXPECT_EQ(r.out, "{\"bytes\":5,\"id\":\"s7\",\"local\":\"copy.txt\",\"path\":\"/work/a-b.txt\",\"v\":1}\n");
  // Over an existing copy, through a temporary file that does not stay behind.
  r = w.env->vxm({"files", "get", "7", "/work/out/x", "copy.txt"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::ifstream again(w.env->home() + "/copy.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "12");
  for (auto& e : std::filesystem::directory_iterator(w.env->home()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  r = w.env->vxm({"files", "get", "7", "/work/a-b.txt", w.env->root() + "/no/such/dir/f"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_NE(r.err.find("no/such/dir/f"), std::string::npos) << r.err;
}

TEST(BoxFiles, UsageAndUnknownChats) {
  auto w = startWorld();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"files", "ls"}, 2, "vxm: vxm files ls needs the chat's id (vxm chat ls)\n"},
      {{"files", "get", "1"}, 2, "vxm: usage: vxm files get ID PATH [LOCAL | -]\n"},
      {{"files", "put", "1"}, 2, "vxm: usage: vxm files put ID LOCAL [PATH] [--replace]\n"},
      {{"files", "mv", "1"}, 2, "vxm: vxm files: ls, get or put, not \"mv\" (vxm files --help)\n"},
      {{"files", "ls", "9"}, 9, "vxm: no such chat s9 (vxm chat ls lists them)\n"},
      {{"files", "get", "s9", "/work/a"}, 9, "vxm: no such chat s9 (vxm chat ls lists them)\n"},
      {{"files", "ls", "--", "1"}, 2, "vxm: vxm files ls needs the chat's id (vxm chat ls)\n"},
  };
  for (const Case& c : cases) {
    auto r = w.env->vxm(c.args);
    // The label is the second argument, so a case added to the table needs at least two.
    EXPECT_EQ(r.exit.code, c.code) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // Without a subcommand the help goes to stdout and counts as success, unlike the incomplete
  // commands in the table.
  auto r = w.env->vxm({"files"});
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(r.out.rfind("vxm files ls ID [PATH] [--depth N] [--json]   a chat's files (PATH default /work)\n", 0), 0u);
}

TEST(BoxFiles, AttachedToAHeadlessMessage) {
  // Starts without chats, so the first chat listed afterwards is the one the message created.
  auto w = startWorld(R"({"chats":[]})");
  std::string a = w.local("notes.txt", "n"), b = w.local("sub/plot (1).png", "png");
  auto r = w.env->vxm({"-p", "look", "--attach", a, "--attach", b, "--output-format", "stream-json"});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::string chat = w.box()["chats"][0]["id"];
  auto f = w.files(chat);
  EXPECT_EQ(f["/work/notes.txt"], "n");
  // The local folder is dropped, and the space and both parentheses turn into one dash each: "plot
  // (1).png" becomes "plot--1-.png".
  EXPECT_EQ(f["/work/plot--1-.png"], "png");
  auto turns = w.received("TURN");
  ASSERT_EQ(turns.size(), 1u);
  // The box gets the files as paths at the end of the message, in the order of the options and
  // under the names they were stored as.
  EXPECT_EQ(turns[0]["payload"], "look\n\n(attached: /work/notes.txt, /work/plot--1-.png)");
  bool sawUser = false;
  for (const std::string& line : vxmtest::lines(r.out)) {
    auto ev = nlohmann::json::parse(line);
    if (ev["type"] != "user") continue;
    sawUser = true;
    EXPECT_EQ(ev["attachments"], (nlohmann::json{"/work/notes.txt", "/work/plot--1-.png"}));
  }
  EXPECT_TRUE(sawUser);

  // Going on in the same chat finds the name taken and picks a free one.
  r = w.env->vxm({"-p", "-c", "again", "--attach", a});
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(w.received("TURN").back()["payload"], "again\n\n(attached: /work/notes-1.txt)");

  std::string big = w.env->root() + "/local/big.bin";
  { std::ofstream(big).close(); }
  // One byte over the limit, 16777216 + 1, so this pins the exact boundary where the 17 MiB file
  // above does not.
  std::filesystem::resize_file(big, (16 << 20) + 1);
  r = w.env->vxm({"-p", "x", "--attach", big});
  EXPECT_EQ(r.exit.code, 6);
  EXPECT_NE(
      r.err.find("vxm: --attach " + big + ": /work/big.bin is 16777217 bytes; one file is at most 16777216 (16 MiB)\n"),
      std::string::npos)
      << r.err;
  r = w.env->vxm({"-p", "x", "--attach", w.env->root() + "/none"});
  // A missing file is a usage error with exit 2, kept apart from the 6 for one that is too large.
  EXPECT_EQ(r.exit.code, 2);
  EXPECT_NE(r.err.find("vxm: --attach: "), std::string::npos) << r.err;
}

}  // namespace
