/*
 * Feeds whole argument lists to parseChatArgs and checks either the exact refusal text with exit
 * code 2 or the fields of the accepted record. Several lists hold two competing options or faults,
 * which pins the order in which the parser decides. The parser reads VXM_HOST on each call, so the
 * one test that sets the variable clears it again before checking anything. firstHeadlessFlag is
 * also tested directly, including its fallback text.
 */
#include <gtest/gtest.h>

#include "chat.h"
#include "core/exitcode.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using words = std::vector<std::string>;

TEST(ChatOpts, RefusalsAreUsageErrorsWithTheirMessage) {
  struct tc {
    words args;
    std::string msg;
  };
  // Rows with more than one fault fix which is reported: of --bogus=1 and --other the first one
  // wins, and a bad --timeout value is refused although --help stands before it.
  const tc cases[] = {
      {{"--json"}, "--json is for vxm -p (vxm -p --help)"},
      {{"-v", "--output-format=json"}, "--output-format is for vxm -p (vxm -p --help)"},
      {{"--max-turns", "3"}, "--max-turns is for vxm -p (vxm -p --help)"},
      {{"-p", "hello", "world"},
       "vxm -p takes one prompt, got 2 words (\"world\" ...): put it in quotes, or pipe it on stdin"},
      {{"-p", "--resume", "s1", "--session-id", "x", "T"},
       "--resume, --session-id, -c and --carry each pick the chat: give one"},
      {{"-p", "--timeout", "0", "T"}, "--timeout takes seconds, not \"0\""},
      {{"-p", "--timeout", "soon", "T"}, "--timeout takes seconds, not \"soon\""},
      {{"-p", "--max-turns", "-1", "T"}, "--max-turns takes a count, not \"-1\""},
      {{"-p", "T", "--cwd"}, "--cwd needs a value (vxm -p --help)"},
      {{"-p", "--bogus=1", "T", "--other"}, "unknown option --bogus=1 for vxm -p (vxm -p --help)"},
      {{"-p", "-x=1", "T"}, "unknown option -x=1 for vxm -p (vxm -p --help)"},
      {{"-p", "--output-format", "xml", "T"}, "--output-format is text, json or stream-json, not \"xml\""},
      {{"-p", "--input-format", "csv"}, "--input-format is text or stream-json, not \"csv\""},
      {{"-p", "--input-format", "stream-json", "T"},
       "--input-format stream-json reads the prompts from stdin: give no TEXT"},
      {{"-p", "--help", "--timeout", "x"}, "--timeout takes seconds, not \"x\""},
  };
  for (const auto& c : cases) {
    auto r = parseChatArgs(c.args);
    // Must be an ASSERT: the lines below call error(), which is only valid when the result holds
    // no value.
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().text(), c.msg);
    EXPECT_EQ(exitCodeOf(r.error()).first, 2) << c.msg;
  }
}

TEST(ChatOpts, AcceptedRunsFillTheRecord) {
  // No -p here: the stray word is ignored, and a count of 0 does not trip the check for headless
  // options.
  auto r = parseChatArgs({"chat-ignored", "-v", "--max-turns", "0"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->verbose);
  EXPECT_FALSE(r->print);

  r = parseChatArgs({"-p", "--", "-x"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->havePrompt);
  EXPECT_EQ(r->prompt, "-x");

  // Both forms leave the prompt unset: "-" is accepted as a word but not stored as text.
  for (const words& w : {words{"-p", "-"}, words{"-p"}}) {
    r = parseChatArgs(w);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->havePrompt);
  }

  r = parseChatArgs({"-p", "--resume", "7", "T"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->resume, "s7");
  EXPECT_EQ(r->prompt, "T");

  // Without the rule that --carry clears -c, this list would be refused for picking two chats.
  r = parseChatArgs({"-p", "-c", "--carry", "3", "T"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->cont);
  EXPECT_TRUE(r->newChat);
  EXPECT_EQ(r->carry, "s3");

  // host is true because --cwd is one of the host rules; the text "--host" was consumed as its
  // value.
  r = parseChatArgs({"-p", "--cwd", "--host", "T"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cwd, "--host");
  EXPECT_TRUE(r->host);

  r = parseChatArgs({"-p", "--help", "--bogus"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->help);

  // Mixes joined and separate values. "--json=x" counts as plain --json, whose format the later
  // --output-format replaces.
  r = parseChatArgs({"--json=x", "-p", "--output-format", "stream-json", "--timeout=2.5", "--attach", "a", "--attach=b",
                     "--project", "  p  ", "--include-partial-messages", "-q", "T"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->outputFormat, "stream-json");  // the later option of the same field wins
  EXPECT_DOUBLE_EQ(r->timeout, 2.5);
  EXPECT_EQ(r->attach, (words{"a", "b"}));
  EXPECT_EQ(r->project, "p");
  EXPECT_TRUE(r->partial);
  EXPECT_TRUE(r->quiet);
}

TEST(ChatOpts, LineUIIgnoresUnknownWordsAndHostComesFromTheEnvironment) {
  plat::setEnv("VXM_HOST", "yes");
  auto r = parseChatArgs({"--bogus", "some", "words"});
  // Cleared before the ASSERT, which could leave the test early and pass the setting on to the
  // tests after it.
  plat::unsetEnv("VXM_HOST");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->host);
  EXPECT_TRUE(r->hostYes);
}

TEST(ChatOpts, FirstHeadlessFlag) {
  // The answer follows the order of the arguments: in the sorted set of names, --json would come
  // before --timeout.
  EXPECT_EQ(firstHeadlessFlag({"-v", "--timeout=3", "--json"}), "--timeout");
  EXPECT_EQ(firstHeadlessFlag({"--new"}), "that option");
}

}  // namespace
}  // namespace vxm
