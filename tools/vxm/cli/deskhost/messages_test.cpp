/*
 * Checks the line reader, the search for a call's id, the message writers and several small text
 * and path helpers by calling them directly, without building a host. Most tests walk a table of
 * inputs and expected results, and print the input when one differs. The reader is driven with
 * tiny buffers and limits, so that chunk borders fall inside lines, and the in-place output line
 * is compared with what deskLine makes of the same message.
 */
#include <gtest/gtest.h>

#include "agents/record.h"
#include "base/codec.h"
#include "base/io.h"
#include "deskhost/host.h"

namespace vxm {
namespace {

// The buffer size decides how much of a long line is kept. With limit 1000 and buffer 256, three
// chunks make 768, the fourth would pass the limit and is still added: 1024. With buffer 8192 the
// first chunk is already over and is cut to 4096. With limit 10000, 39 chunks make 9984, and
// nothing is added because that is past 4096.
TEST(DeskMessages, ReadLineWithALimit) {
  struct Case {
    std::string input;
    size_t limit, buf;
    std::vector<std::pair<std::string, bool>> lines;  // text, too long
  } cases[] = {
      {"a\r\nb\n", 100, 4, {{"a", false}, {"b", false}}},
      {"last", 100, 4, {{"last", false}}},
      // a line of exactly the limit with its line feed is whole; one byte more is too long
      {"123456789\nnext\n", 10, 3, {{"123456789", false}, {"next", false}}},
      {"1234567890\nnext\n", 10, 3, {{"1234567890\n", true}, {"next", false}}},
      // what was kept before the limit, plus this chunk up to 4096 kept bytes
      {std::string(20000, 'z') + "\nok\n", 1000, 256, {{std::string(1024, 'z'), true}, {"ok", false}}},
      {std::string(20000, 'z') + "\nok\n", 1000, 8192, {{std::string(4096, 'z'), true}, {"ok", false}}},
      {std::string(20000, 'z') + "\nok\n", 10000, 256, {{std::string(9984, 'z'), true}, {"ok", false}}},
      {std::string(20000, 'z'), 1000, 8192, {{std::string(4096, 'z'), true}}},
      {"\n\r\n", 10, 4, {{"", false}, {"", false}}},
  };
  for (const auto& c : cases) {
    base::StringReader in(c.input);
    lineReader r(in, c.buf);
    std::vector<std::pair<std::string, bool>> got;
    for (;;) {
      auto [line, err] = deskReadLine(r, c.limit);
      // A line that is too long is collected with its flag and reading continues, which shows that
      // the next line starts in the right place. Any other error, the end of input included, ends
      // the case.
      if (err && err != errDeskLineTooLong) break;
      got.emplace_back(line, err == errDeskLineTooLong);
    }
    EXPECT_EQ(got, c.lines) << c.input.substr(0, 40);
  }
}

// Ids of 64 and 65 characters sit on either side of the longest one accepted. The numeric id 7 is
// passed over, so the search reaches the nested "c3". Empty, escaped and unfinished ids give
// nothing.
TEST(DeskMessages, TooLongCallID) {
  struct Case {
    std::string kept;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"t":"h.hx.call","id":"a1","args":{)", "a1"},
      {R"({"id" : "b2", "t":"h.hx.call")", "b2"},
      {R"({"t":"h.tab.in","id":"a1")", std::nullopt},
      {R"({"t":"h.hx.call","id":")" + std::string(65, 'x') + "\"", std::nullopt},
      {R"({"t":"h.hx.call","id":")" + std::string(64, 'x') + "\"", std::string(64, 'x')},
      {R"({"t":"h.hx.call","id":"a\\b"})", std::nullopt},
      {R"({"t":"h.hx.call","id":"","x":1})", std::nullopt},
      {R"({"t":"h.hx.call","id":7,"data":{"id":"c3"}})", "c3"},
      {R"({"t":"h.hx.call","id":"unfinished)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tooLongCallID(c.kept), c.id) << c.kept;
}

// The members are added as t, tab, select, b and must come out sorted, while the row inside keeps
// tab, kind, title. The title also shows that <, > and & are written without escapes.
TEST(DeskMessages, LineFormat) {
  ojson row;
  row["tab"] = 1;
  row["kind"] = "job";
  row["title"] = "a<b>&c";
  ojson m;
  m["t"] = "h.tab";
  m["tab"] = row;
  m["select"] = true;
  m["b"] = nlohmann::ordered_json::array();
  EXPECT_EQ(deskLine(m), R"({"b":[],"select":true,"t":"h.tab","tab":{"tab":1,"kind":"job","title":"a<b>&c"}})");
}

// The output line built in place is the line the message would make, whatever the pieces.
TEST(DeskMessages, OutputLineInPieces) {
  // Control bytes, quotes, multi-byte characters and then every byte value: base64 must carry them
  // all unchanged.
  std::string bytes = "\x1b[31mred\x1b[0m \xe4\xb8\x80\r\n\"quoted\"\\";
  for (int i = 0; i < 256; i++) bytes.push_back(static_cast<char>(i));
  deskOutLine line;
  // Pieces of 1, 2 and 5 bytes do not line up with base64's groups of three, so the encoder has to
  // carry leftover bytes from one add to the next. One object serves all the sizes, which also
  // checks that begin clears the previous line.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, bytes.size()}) {
    line.begin();
    for (size_t at = 0; at < bytes.size(); at += piece) line.add(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(line.size(), bytes.size());
    ojson m;
    m["t"] = "h.tab.out";
    m["tab"] = 12;
    m["b64"] = base::encodeBase64(bytes);
    EXPECT_EQ(line.finish(12), deskLine(m) + "\n") << "pieces of " << piece;
  }
  // A line with no add between begin and finish is still a complete message, with empty data.
  line.begin();
  EXPECT_EQ(line.finish(3), "{\"b64\":\"\",\"t\":\"h.tab.out\",\"tab\":3}\n");
}

TEST(DeskMessages, Numbers) {
  auto m = nlohmann::json::parse(
      R"({"a":45.9,"b":"45","c":"4.5","d":true,"e":-3,"f":"-7","g":"","h":"1e3","i":1e300,"j":"+2"})");
  struct Case {
    const char* key;
    int64_t want;
  } cases[] = {{"a", 45}, {"b", 45}, {"c", 9},         {"d", 9}, {"e", -3},     {"f", -7},
               {"g", 9},  {"h", 9},  {"i", INT64_MAX}, {"j", 2}, {"missing", 9}};
  // The default 9 is no case's real value, so a result of 9 means the member was refused: "4.5"
  // and "1e3" hold characters that are not digits, and true is not a number.
  for (const auto& c : cases) EXPECT_EQ(msgNum(m, c.key, 9), c.want) << c.key;
  EXPECT_EQ(msgStr(m, "b"), "45");
  EXPECT_EQ(msgStr(m, "a"), "");
  EXPECT_TRUE(msgFlag(m, "d"));
  // The text "45" is not taken for true; only a JSON boolean can set a flag.
  EXPECT_FALSE(msgFlag(m, "b"));
}

// The cut is at 140 characters, not bytes: 139 letters and two accented ones keep the first
// accented one whole, 141 bytes in all. Runs of blanks and line feeds become one space, and an ask
// with no tool and no text reads like no ask.
TEST(DeskMessages, NeedLine) {
  struct Case {
    std::optional<xdAsk> ask;
    std::string want;
  } cases[] = {
      {std::nullopt, "it asks a question or wants your OK"},
      {xdAsk{.Tool = "", .Text = ""}, "it asks a question or wants your OK"},
      {xdAsk{.Tool = "Bash", .Text = "rm   -rf build"}, "allow Bash: rm -rf build"},
      {xdAsk{.Tool = "AskUserQuestion", .Text = " which\none? "}, "answer: which one?"},
      {xdAsk{.Tool = "question", .Text = "x"}, "answer: x"},
      {xdAsk{.Tool = "ExitPlanMode", .Text = "plan"}, "plan"},
      {xdAsk{.Tool = "setup:theme", .Text = "pick a theme"}, "pick a theme"},
      {xdAsk{.Tool = "", .Text = std::string(200, 'a')}, std::string(140, 'a')},
      {xdAsk{.Tool = "", .Text = std::string(150, 'a') + "\xc3\xa9"}, std::string(140, 'a')},
      {xdAsk{.Tool = "", .Text = std::string(139, 'a') + "\xc3\xa9\xc3\xa9"}, std::string(139, 'a') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(needLine(c.ask), c.want);
}

TEST(DeskMessages, UUID) {
  for (int i = 0; i < 50; i++) {
    std::string u = newUUID();
    // This has to stop the test on failure, because the checks below index up to position 23.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '4');
    // Position 19 holds the variant, which may be any of four digits, so it is checked against the
    // set over many ids. Position 14 is the fixed version digit.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[23], '-');
  }
}

// Accepted are an empty value, .claude in the home directory, and a single name directly under
// .claude-accounts. A trailing slash or a "." step is cleaned away, while "..", a leading dash or
// a deeper path is refused.
TEST(DeskMessages, ClaudeConfigDir) {
  const std::string h = "/home/a";
  struct Case {
    std::string dir;
    bool ok;
    std::string clean;
  } cases[] = {
      {"", true, ""},
      {"/home/a/.claude", true, "/home/a/.claude"},
      {"/home/a/.claude/", true, "/home/a/.claude"},
      {"/home/a/.claude-accounts/work", true, "/home/a/.claude-accounts/work"},
      {"/home/a/.claude-accounts/./work/", true, "/home/a/.claude-accounts/work"},
      {"/home/a/.claude-accounts/work/deeper", false, ""},
      {"/home/a/.claude-accounts/../.ssh", false, ""},
      {"/home/a/.claude-accounts", false, ""},
      {"/home/a/.claude-accounts/-x", false, ""},
      {"/home/a/.claude-accounts/a..b", false, ""},
      {"/tmp/work", false, ""},
      {".claude-accounts/work", false, ""},
  };
  for (const auto& c : cases) {
    auto [clean, ok] = claudeConfigDirOK(c.dir, h);
    EXPECT_EQ(ok, c.ok) << c.dir;
    // The cleaned path is compared only for accepted directories; a refused one promises nothing
    // about it.
    if (c.ok) EXPECT_EQ(clean, c.clean) << c.dir;
  }
  // With no home directory known, there is nothing to measure the path against, so it is refused.
  EXPECT_FALSE(claudeConfigDirOK("/x/.claude", "").second);
}

// Known failures must be recognised through colour codes and odd spacing, as in "Not
// logged\nin". Otherwise a telling line is quoted: for gemini the middle one, not the final "ok".
// The long case keeps 139 characters plus the ellipsis, 140 together, and "short" explains
// nothing.
TEST(DeskMessages, ExitWhy) {
  struct Case {
    std::string provider, out, want;
  } cases[] = {
      {"claude", "Error: No conversation found with session ID: x\r\n",
       "Claude has no conversation with this id on this computer. It may have been deleted, or it lives on another "
       "computer."},
      {"codex", "\x1b[31mSession ID already in use\x1b[0m",
       "Codex already has a conversation with this id, so it would not start a new one under it; the next start "
       "resumes it."},
      {"", "sh: 1: claude: command not found\n", "The CLI could not be started here."},
      {"grok", "Not   logged\nin", "Grok is not signed in where this session runs."},
      {"gemini", "working...\nsomething broke badly\nok\n", "Gemini said: something broke badly"},
      {"agy", "short\n", ""},
      {"claude", std::string(200, 'x'), "Claude said: " + std::string(139, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(deskExitWhy(c.provider, c.out), c.want) << c.out;
  EXPECT_TRUE(deskSidInUse("is already in use"));
  EXPECT_FALSE(deskSidInUse("fine"));
}

// The second and third paths are not expected to exist, so they have to be compared by their text:
// "." steps and doubled slashes do not count, letter case does.
TEST(DeskMessages, SamePath) {
  EXPECT_TRUE(samePath("/tmp/../tmp", "/tmp"));
  EXPECT_TRUE(samePath("/no/such/./dir", "/no/such//dir"));
  EXPECT_FALSE(samePath("/no/such/dir", "/no/such/DIR"));
}

}  // namespace
}  // namespace vxm
