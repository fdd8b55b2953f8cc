// The option reader and the small rules of the membership verbs, by table.
#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/io.h"
#include "member.h"
#include "plat/fs.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

// Each row gives the arguments, then the expected positionals, values, flags and rest. A row
// checks all four results, so a word that lands in two places by mistake shows up.
TEST(MemberArgs, OneRuleForEveryVerb) {
  struct row {
    std::vector<std::string> args;
    std::vector<std::string> pos;
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> rest;
  };
  const std::vector<row> rows = {
      {{}, {}, {}, {}, {}},
      {{"gamma", "--yes"}, {"gamma"}, {}, {"--yes"}, {}},
      // A value option takes the next argument, even one that looks like an option.
      {{"--name", "--json"}, {}, {{"--name", "--json"}}, {"--name", "--json"}, {}},
      // The first occurrence wins.
      {{"--name", "a", "--name", "b"}, {}, {{"--name", "a"}}, {"--name"}, {}},
      // With nothing after it, the option counts as absent.
      {{"x", "--name"}, {"x"}, {}, {"--name"}, {}},
      // Options stop at the lone "--"; what follows is kept apart.
      {{"--name", "--", "--json"}, {}, {}, {"--name"}, {"--json"}},
      {{"dev", "--", "ls", "--yes"}, {"dev"}, {}, {}, {"ls", "--yes"}},
      // Unknown options are ignored, never refused; "-x" is a positional.
      {{"--frob", "-x", "REQ"}, {"-x", "REQ"}, {}, {"--frob"}, {}},
  };
  for (const auto& r : rows) {
    // "--yes" and "--frob" are not in this set, so in the rows they are plain flags and the word
    // after them is read on its own.
    rcArgs a = readArgs(r.args, {"--name", "--wait"});
    std::string what = ::testing::PrintToString(r.args);
    EXPECT_EQ(a.pos, r.pos) << what;
    EXPECT_EQ(a.value, r.values) << what;
    EXPECT_EQ(a.flags, r.flags) << what;
    EXPECT_EQ(a.rest, r.rest) << what;
  }
}

// The typed code is normalised first and the key is made from the result, so dashes, spaces and
// letter case must not change the key.
TEST(MemberArgs, CodesAndTheirKey) {
  struct row {
    std::string typed;
    std::string want;  // empty: refused
  };
  const std::vector<row> rows = {
      {"2345-6789-ABCD", "23456789ABCD"},
      {"2345 6789 abcd", "23456789ABCD"},
      {"23456789abcd", "23456789ABCD"},
      {"23456789ABC", ""},
      {"23456789ABCDE", ""},
      {"23456789ABC0", ""},
      {"23456789ABC1", ""},
      {"23456789ABCI", ""},
      {"23456789ABCL", ""},
      {"23456789ABCO", ""},
      {"23456789ABCU", ""},
      {"23456789ABC!", ""},
  };
  for (const auto& r : rows) {
    // The 12 counts symbols after the separators are gone: "2345-6789-ABCD" has 14 characters and
    // passes. The rows with 0, 1, I, L, O, U and "!" have the right length and are refused for
    // that symbol alone.
    auto got = normalizeCode(r.typed, 12);
    if (r.want.empty()) {
      ASSERT_FALSE(got) << r.typed;
      EXPECT_EQ(got.error().text(), "that code is not 12 characters from a Vexmoor device");
    } else {
      ASSERT_TRUE(got) << r.typed;
      EXPECT_EQ(*got, r.want);
    }
  }
  // HKDF-SHA-256, no salt, info "vxm-rc-pair-v1", over the twelve symbols.
  EXPECT_EQ(base::encodeHex(pairingKey("23456789ABCD")),
            "509d66f0e7a507f37677b83e9e7e8efa6fc143dd1fd3e3456bcefbe840ae1e03");
  EXPECT_EQ(showCode("23456789ABCD"), "2345-6789-ABCD");
  EXPECT_EQ(showCode("23456789ABCDEFGH"), "2345-6789-ABCD-EFGH");
}

// Rows sit on both sides of the limits at 20, 60 and 300 seconds. With {30s, 2} the base of 4 s
// doubles twice to 16 s; with {600s, 9} the doubling from 15 s stops at the cap of 60 s.
TEST(MemberArgs, PollIntervalGrowsWithTimeAndFailures) {
  struct row {
    std::chrono::seconds since;
    int failed;
    std::chrono::seconds want;
  };
  const std::vector<row> rows = {
      {0s, 0, 2s},    {19s, 0, 2s},   {20s, 0, 4s},   {30s, 2, 16s},  {60s, 0, 8s},
      {299s, 1, 16s}, {600s, 0, 15s}, {600s, 1, 30s}, {600s, 2, 60s}, {600s, 9, 60s},
  };
  for (const auto& r : rows)
    EXPECT_EQ(joinPollInterval(r.since, r.failed), r.want) << r.since.count() << " " << r.failed;
}

// The unit changes at one and a half of the next one: 90 s, 90 min (5400 s) and 36 h (129600 s). A
// past of 0 stands for an unknown time. 36 hours reads as "1 days ago", so days are cut and not
// rounded.
TEST(MemberArgs, AgesAndWaits) {
  const int64_t now = 1'000'000;
  struct row {
    int64_t past;
    std::string want;
  };
  const std::vector<row> rows = {
      {0, "a while ago"},      {now - 89, "just now"},     {now - 90, "2 min ago"},      {now - 5399, "90 min ago"},
      {now - 5400, "2 h ago"}, {now - 129599, "36 h ago"}, {now - 129600, "1 days ago"},
  };
  for (const auto& r : rows) EXPECT_EQ(agoWords(now, r.past), r.want) << r.past;
  EXPECT_EQ(humanWait(59s), "59 s");
  EXPECT_EQ(humanWait(1860s), "31 min");
}

TEST(MemberArgs, ServiceHostsAndRequestIds) {
  // With this variable set to 1, prodServer answers true for every address and the false rows
  // would fail.
  plat::unsetEnv("VXM_GUARD_AS_PROD");
  struct row {
    std::string address;
    bool prod;
  };
  // An address that cannot be parsed is expected to count as production. "evilvexmoor.com" and
  // "vexmoor.com.example" contain the domain without being it or a subdomain of it.
  const std::vector<row> rows = {
      {"https://vexmoor.com", true},
      {"https://eu.VEXMOOR.com:443/x", true},
      {"not an address", true},
      {"https://vexmoor.test", false},
      {"http://127.0.0.1:8080", false},
      {"https://evilvexmoor.com", false},
      {"https://vexmoor.com.example", false},
  };
  for (const auto& r : rows) EXPECT_EQ(prodServer(r.address), r.prod) << r.address;
  // The 80 and 81 character strings pin the length limit from both sides.
  for (const std::string& ok : std::vector<std::string>{"a", "j0123abcdef", "A_b-9", std::string(80, 'x')})
    EXPECT_TRUE(validRequestID(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "..", "a b", "a%2f", std::string(81, 'x')})
    EXPECT_FALSE(validRequestID(bad)) << bad;
}

// The default depends on agentRun, so the markers it reads are cleared first; otherwise the result
// would change when the tests themselves run under an agent.
TEST(MemberArgs, JoinWaitReadsTheOptionThenTheVariable) {
  plat::unsetEnv("LANE_NAME");
  plat::unsetEnv("CLAUDECODE");
  plat::unsetEnv("CODEX_THREAD_ID");
  plat::unsetEnv("CODEX_SANDBOX");
  // "0" counts as not set, so this also checks that a switched-off marker leaves the long default.
  plat::setEnv("VXM_AGENT_RUN", "0");
  plat::setEnv("VXM_JOIN_WAIT", "90");
  EXPECT_EQ(joinWait(readArgs({"--wait", "45"}, {"--wait"})), 45s);
  EXPECT_EQ(joinWait(readArgs({}, {"--wait"})), 90s);
  // A value that is no number or 0 gives the default without looking at the variable.
  EXPECT_EQ(joinWait(readArgs({"--wait", "0"}, {"--wait"})), 1860s);
  EXPECT_EQ(joinWait(readArgs({"--wait", "soon"}, {"--wait"})), 1860s);
  // A marker with a value turns this into an agent run, and the default drops from 1860 s to 240
  // s.
  plat::setEnv("LANE_NAME", "lane-1");
  EXPECT_EQ(agentRun(), "LANE_NAME=lane-1");
  EXPECT_EQ(joinWait(readArgs({"--wait", "x"}, {"--wait"})), 240s);
  // The environment belongs to the whole process, so later tests would otherwise see these values.
  plat::unsetEnv("LANE_NAME");
  plat::unsetEnv("VXM_AGENT_RUN");
  plat::unsetEnv("VXM_JOIN_WAIT");
}

class lineReader : public base::Reader {
 public:
  explicit lineReader(std::string s) : s_(std::move(s)) {}
  // At the end n is 0, which promptLine takes as the end of input. A larger buffer would get more
  // than one line at once, so reading ahead in promptLine would show.
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class sink : public base::Writer {
 public:
  base::Error write(std::string_view d) override {
    text += d;
    return {};
  }
  std::string text;
};

TEST(MemberArgs, PromptLineReadsOneLine) {
  sink out;
  // Both answers come from one reader: the second call gets "no" only if the first stopped right
  // after its newline.
  lineReader twoLines(" yes \nno\n");
  EXPECT_EQ(promptLine(twoLines, out, "Q? ").value_or("!"), "yes");
  EXPECT_EQ(promptLine(twoLines, out, "Q? ").value_or("!"), "no");
  EXPECT_EQ(out.text, "Q? Q? ");
  // Input that ends without a newline still counts as an answer once a byte was read; with no byte
  // at all, the call fails.
  lineReader unended("y");
  EXPECT_EQ(promptLine(unended, out, "").value_or("!"), "y");
  lineReader empty("");
  EXPECT_FALSE(promptLine(empty, out, ""));
}

}  // namespace
}  // namespace vxm
