// Files between the box and this computer, and the check of a finished turn, end to end:
// `vxm -p --host` against the devservice box, whose chat keeps real files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "harness/harness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Each test builds one, queues its replies, then calls run. The replies must be queued first,
// since the box answers from that queue during the run.
struct Box {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;
  std::string dir;

  // A box with chat s1 holding `files`, and a working folder here.
  explicit Box(const json& files) {
    auto dw = vxmtest::startDevWorld("vxa_test_token");
    env = std::move(dw.env);
    svc = std::move(dw.svc);
    dir = env->root() + "/proj";
    fs::create_directories(dir);
    dir = fs::canonical(dir).string();
    auto r = svc->post("/_dev/box", json{{"chats", {{{"id", "s1"}, {"name", "t"}, {"files", files}}}}}.dump());
    // A constructor can't use ASSERT macros, which return from the function, so a failure here is
    // recorded and the test continues.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
  }
  // Queues a reply with this text.
  void reply(const std::string& text) {
    // Unlike requestTurn, this takes raw text, so a reply can also come without any tool request.
    json steps = {{{"kind", "text"}, {"payload", text}}, {{"kind", "turn-end"}, {"keys", {{"status", "ok"}}}}};
    auto r = svc->post("/_dev/box/turns", json{{"steps", steps}}.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  vxmtest::RunResult run(const std::vector<std::string>& extra, const std::string& message) {
    // Resuming s1 opens the chat that holds the test's files. The message goes last, after any
    // extra options.
    std::vector<std::string> args = {"-p", "--host", "--resume", "s1", "--cwd", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(message);
    return env->vxm(args);
  }
};

std::string call(const json& c) { return "On it.\n[TOOLCALL]\n" + c.dump() + "\n[/TOOLCALL]\n"; }

// The message asks for a fix, but neither reply changes the file. The first one brings the check;
// the second must not bring another, or the run could go on checking.
TEST(HostTransfer, UnchangedBoxFileIsCheckedOnce) {
  Box b(json{{"/work/app/main.c", "int main(void) { return 1; }\n"}});
  b.reply("I read /work/app/main.c; it looks fine.");
  b.reply("It is fine as it is.");
  auto r = b.run({}, "Fix /work/app/main.c.");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  const std::string line = "vxm: client check sent to the model\n";
  size_t first = r.err.find(line);
  EXPECT_NE(first, std::string::npos) << r.err;
  // If the first search found nothing, first + 1 wraps to 0 and the search simply starts over, so
  // this line adds no misleading failure.
  EXPECT_EQ(r.err.find(line, first + 1), std::string::npos) << r.err;
  // The model is told in the next turn's message, and only once.
  auto box = b.svc->get("/_dev/box");
  ASSERT_TRUE(box);
  int told = 0;
  json got = json::parse(box->body);
  for (auto& f : got["received"])
    if (f["verb"] == "TURN" && f["payload"].get<std::string>().find("Client check") != std::string::npos) told++;
  EXPECT_EQ(told, 1) << box->body;
}

TEST(HostTransfer, FolderToTheBoxSendsOnlyRegularFiles) {
  Box b(json::object());
  for (const char* f : {"src/a.txt", "src/sub/b.txt", "src/.git/HEAD", "src/.ssh/config"}) {
    fs::create_directories(fs::path(b.dir + "/" + f).parent_path());
    // The unnamed stream closes at the end of the statement, so the file is complete before vxm
    // starts.
    std::ofstream(b.dir + "/" + f) << "x";
  }
  // The link points to a file that is itself sent, so following it would show up as a second copy
  // at /work/src/link.
  fs::create_symlink(b.dir + "/src/a.txt", b.dir + "/src/link");
  b.reply(call({{"tool", "to_world"}, {"path", "src"}, {"world_path", "/work/src"}}));
  auto r = b.run({"--allow", "read:**"}, "copy src to /work/src");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("vxm host: to_world src /work/src\nvxm host: ok\n"), std::string::npos) << r.err;
  auto box = b.svc->get("/_dev/box");
  ASSERT_TRUE(box);
  json files = json::parse(box->body)["chats"][0]["files"];
  EXPECT_TRUE(files.contains("/work/src/a.txt")) << files.dump();
  EXPECT_TRUE(files.contains("/work/src/sub/b.txt")) << files.dump();
  EXPECT_FALSE(files.contains("/work/src/.git/HEAD")) << files.dump();
  EXPECT_FALSE(files.contains("/work/src/link")) << files.dump();
}

// The file's first line marks it as an image's file.
TEST(HostTransfer, BoxImageFileIsNotWrittenHere) {
  Box b(json{{"/work/keep/tool", "#!vxm-image base 1\nbody"}});
  b.reply(call({{"tool", "from_world"}, {"path", "tool"}, {"world_path", "/work/keep/tool"}}));
  // The rule allows every write, so the refusal comes from the file's content and not from a
  // missing approval.
  auto r = b.run({"--allow", "write:**"}, "bring /work/keep/tool here");
  // A failed transfer is reported to the model and leaves the exit code at 0.
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("vxm host: failed: /work/keep/tool is a Vxm OS kept image's file"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(b.dir + "/tool"));
}

}  // namespace
