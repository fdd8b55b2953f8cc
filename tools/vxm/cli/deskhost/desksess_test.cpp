#include "deskhost/desksess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

std::vector<deskSess> someRows() {
  return {
      {.ID = "t1", .Provider = "claude", .Sid = "abcdef12-0001", .Name = "fix", .State = "running"},
      {.ID = "t2", .Provider = "claude", .Sid = "abcdef12-0002", .Name = "fix", .State = "exited"},
      {.ID = "t3", .Provider = "codex", .Sid = "9999aa", .Name = "t1", .State = "exited"},
      {.ID = "t4", .Provider = "claude", .Sid = "", .Name = "Release notes", .Title = "Claude", .State = "running"},
      {.ID = "t5", .Provider = "claude", .Sid = "zz12345", .Name = "Docs", .Title = "old docs", .State = "exited"},
  };
}

TEST(DeskSessPick, EachStageInItsOrder) {
  struct {
    std::string text, id, err;
  } cases[] = {
      {"t1", "t1", ""},                    // an id wins over another row's name
      {"codex:9999aa", "t3", ""},          // a key
      {"  t5 ", "t5", ""},                 // trimmed
      {"abcdef12-0002", "t2", ""},         // a session id prefix longer than 5 bytes
      {"claude:abcdef12-0001", "t1", ""},  // exact key
      {"claude:zz1234", "t5", ""},         // PROVIDER: and more than 5 bytes of a prefix
      {"zz123", "", "no session \"zz123\" in Vexmoor Desktop (vxm desk session ls)"},  // 5 bytes: no prefix
      {"abcdef", "t1", ""},                                                            // two by prefix: the one running
      {"FIX", "t1", ""},       // a name without regard to case: the running one
      {"OLD DOCS", "t5", ""},  // the tab's own title
      {"notes", "t4", ""},     // part of a name
      {"", "", "which session? give tN, PROVIDER:SID or its name"},
  };
  for (const auto& c : cases) {
    auto got = deskSessPick(someRows(), c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->ID, c.id) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(DeskSessPick, TwoExitedRowsOfOneNameAreNamedBoth) {
  auto rows = someRows();
  rows[0].State = "exited";
  auto got = deskSessPick(rows, " fix");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), R"(" fix" names more than one session: t1 "fix" exited, t2 "fix" exited)");
  EXPECT_FALSE(deskSessPick({}, "x"));
}

class SessTail : public ::testing::Test {
 protected:
  void SetUp() override {
    root = plat::makeTempDir(plat::tempDir() + "/sesstail-").value_or("");
    ASSERT_FALSE(root.empty());
  }
  void TearDown() override { fs::remove_all(root); }
  std::string write(const std::string& body) {
    std::string p = root + "/t.jsonl";
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  std::string root;
};

std::string user(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}}\n";
}
std::string reply(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":")" + text + "\"}]}}\n";
}
std::string tool(const std::string& name, const std::string& input, bool side = false) {
  return std::string(R"({"type":"assistant",)") + (side ? R"("isSidechain":true,)" : "") +
         R"("message":{"content":[{"type":"tool_use","name":")" + name + R"(","input":)" + input + "}]}}\n";
}

TEST_F(SessTail, ConversationLinesAndTheFilesAClaudeSessionChanged) {
  const std::string home = "/home/me";
  std::string body =
      user("first") + "not json\n" + reply("one") +
      tool("Bash", R"({"command":"make 2>&1 > build.log; echo x >> /dev/null | tee -a /home/me/notes.txt"})") +
      tool("Edit", R"({"file_path":" /src/a.cpp "})") + tool("Write", R"({"file_path":"/src/a.cpp"})") +
      tool("Write", R"({"file_path":"/side.txt"})", true) + tool("Bash", R"({"command":7})") +
      tool("NotebookEdit", R"({"notebook_path":"/n.ipynb","file_path":3})") + "\xff\xfe{bad\n" + user("second") +
      reply("two");
  auto t = sessTailFile("claude", write(body), 3);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->lines, (std::vector<std::string>{"assistant: one", "person: second", "assistant: two"}));
  EXPECT_EQ(t->files, (std::vector<std::string>{"build.log", "/home/me/notes.txt", "/src/a.cpp", "/n.ipynb"}));
  EXPECT_EQ(sessTailWords(*t, home),
            "assistant: one\nperson: second\nassistant: two\n"
            "Files it changed: build.log, ~/notes.txt, /src/a.cpp, /n.ipynb\n");
}

TEST_F(SessTail, EscapedNamesAndPathsAreStillFound) {
  std::string body = tool("Edit", R"({"file_path":"/a"})") + tool("Edit", R"({"file_path":"/a","x":"\n"})") +
                     tool("\\u0045dit", R"({"file_path":"/b"})") + tool("Write", R"({"file_path":"/c\u0064"})") +
                     tool("Edit", R"({"file_path":"/e\\\"q"})") + tool("Bash", R"({"command":"echo \u003e /f"})");
  auto t = sessTailFile("claude", write(body), 5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->files, (std::vector<std::string>{"/a", "/b", "/cd", "/e\\\"q", "/f"}));
}

TEST_F(SessTail, NothingSaidAndAtMostFortyFiles) {
  std::string body;
  for (int i = 0; i < 45; i++) body += tool("Write", R"({"file_path":"/f)" + std::to_string(i) + "\"}");
  auto t = sessTailFile("claude", write(body), 20);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->lines.empty());
  ASSERT_EQ(t->files.size(), 40u);
  EXPECT_EQ(t->files.back(), "/f39");
  EXPECT_EQ(sessTailWords({}, "/home/me"), "(nothing said yet)\nFiles it changed: none seen.\n");
  // A very long line is cut for the person.
  sessTailOut longLine{.lines = {"person: " + std::string(3000, 'x')}};
  EXPECT_EQ(sessTailWords(longLine, "").find('\n'), 1600u);
}

TEST_F(SessTail, OnlyTheLastEightMiBAreRead) {
  // A line far larger than the window: its start is never read, so it adds nothing.
  std::string huge = R"({"type":"user","message":{"role":"user","content":")" + std::string(9 << 20, 'a') + "\"}}\n";
  auto t = sessTailFile("claude", write(user("early") + huge + reply("late")), 20);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->lines, std::vector<std::string>{"assistant: late"});
  EXPECT_FALSE(sessTailFile("claude", root + "/missing.jsonl", 5));
}

TEST(SessOpDue, MembersOfTheWrongTypeReadEmpty) {
  auto d = sessOpDue::from(nlohmann::json::parse(R"({"id":"op1","op":"send","ref":7,"text":"hi","noask":"yes"})"));
  EXPECT_EQ(d.ID, "op1");
  EXPECT_EQ(d.Op, "send");
  EXPECT_EQ(d.Ref, "");
  EXPECT_EQ(d.Text, "hi");
  EXPECT_FALSE(d.NoAsk);
  EXPECT_EQ(sessOpDue::from(nlohmann::json::array()).ID, "");
}

TEST(DeskSessEnvelope, NamesTheSender) {
  plat::unsetEnv("VEXMOOR_PARENT_SESSION");
  plat::unsetEnv("CLAUDE_CODE_SESSION_ID");
  deskSessEnv e{"/nonexistent-state", "/home/me"};
  EXPECT_EQ(deskSessEnvelope(e, "", "hello"), "[vxm desk session send, from a script] hello");
  EXPECT_EQ(deskSessEnvelope(e, "ci", "a\nb"), "[vxm desk session send, from ci] a\nb");
  plat::setEnv("CLAUDE_CODE_SESSION_ID", "s-1");
  EXPECT_EQ(deskSessEnvelope(e, "", "x"), "[vxm desk session send, from claude:s-1] x");
  plat::unsetEnv("CLAUDE_CODE_SESSION_ID");
}

}  // namespace
}  // namespace vxm
