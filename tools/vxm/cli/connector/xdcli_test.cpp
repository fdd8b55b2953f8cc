// The parts of `vxm xd` that decide by themselves: key escapes, the session tree, the wait's
// rule over a listing, the sign-in verdict of a move and the folder a start sends.
#include <gtest/gtest.h>

#include "base/io.h"
#include "connector/xdcli.h"
#include "core/client.h"
#include "core/exitcode.h"

namespace vxm {
namespace {

// Builds one listing row. An empty agent leaves r.Agent at its default, so cases can tell a
// session with an agent state from one without. The title is always "T" plus the id, which is
// where names such as Tb in the expected tables come from.
rcSessionInfo row(const std::string& id, const std::string& parent = "", const std::string& state = "running",
                  const std::string& agent = "") {
  rcSessionInfo r;
  r.ID = id;
  r.Parent = parent;
  r.State = state;
  r.Title = "T" + id;
  if (!agent.empty()) r.Agent = nlohmann::json{{"state", agent}};
  return r;
}

// Pins which escapes are replaced: \x needs two hex digits, so \x41\x4a gives AJ, while \x4, \xzz
// and a bare \x stay as typed. An unknown escape loses its backslash (\q gives q), and a lone
// backslash at the end is kept.
TEST(XdCli, KeyEscapes) {
  struct {
    std::string in, want;
  } cases[] = {
      {R"(\e[B \r)", "\x1b[B \r"}, {R"(a\nb\tc)", "a\nb\tc"}, {R"(\x41\x4a)", "AJ"}, {R"(\x4)", "\\x4"},
      {R"(\xzz)", "\\xzz"},        {R"(\\ \q)", "\\ q"},      {"end\\", "end\\"},    {R"(\x)", "\\x"},
  };
  for (const auto& k : cases) EXPECT_EQ(xdUnescape(k.in), k.want) << k.in;
}

// Here a holds b, c and d, and c holds e and f, so the folded count of 5 covers all descendants,
// not just the three children. A row with an unlisted parent (g) and two rows naming each other as
// parent (x, y) must still print once each at the top level, or they would vanish from the
// listing.
TEST(XdCli, TheTreeCountsOrShowsWhatIsUnderARow) {
  std::vector<rcSessionInfo> rows{row("a"),
                                  row("b", "a"),
                                  row("c", "a", "running", "idle"),
                                  row("d", "a"),
                                  row("e", "c"),
                                  row("f", "c"),
                                  row("g", "nowhere"),
                                  row("x", "y"),
                                  row("y", "x")};
  rows[0].ReadOnly = true;
  base::BufferWriter some, all;
  xdPrintTree(some, rows, false);
  EXPECT_EQ(some.str(),
            "running  a        Ta (read only)  [+5 under it]\n"
            "running  g        Tg\n"
            "running  x        Tx\n"
            "running  y        Ty\n");
  // Unfolded, children follow their parent depth first, four spaces deeper per level and in
  // listing order. Row c shows its agent's idle in place of running.
  xdPrintTree(all, rows, true);
  EXPECT_EQ(all.str(),
            "running  a        Ta (read only)\n"
            "    running  b        Tb\n"
            "    idle     c        Tc\n"
            "        running  e        Te\n"
            "        running  f        Tf\n"
            "    running  d        Td\n"
            "running  g        Tg\n"
            "running  x        Tx\n"
            "running  y        Ty\n");
}

struct waitRun {
  int code = 0;
  std::string out, err;
};

// Runs xdWaitOn against scripted listings instead of a device. polls must hold at least one
// listing, because the last index is taken as size() - 1.
waitRun wait(std::vector<std::vector<rcSessionInfo>> polls, std::vector<std::string> args,
             std::vector<bool> whole = {}) {
  auto out = std::make_shared<base::BufferWriter>(), err = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, err);
  size_t n = 0;
  base::Error e = xdWaitOn(base::Context::background(), *c, args, [&](const base::Context&) -> base::Result<xdListing> {
    // The last listing repeats once the script runs out: with two polls the calls see 0, 1, 1 and
    // so on. An index that whole does not cover counts as a complete listing.
    size_t i = std::min(n, polls.size() - 1);
    n++;
    return xdListing{polls[i], i < whole.size() ? whole[i] : true};
  });
  waitRun r{exitCodeOf(e).first, out->str(), err->str()};
  // An exitError adds no text here, so r.err then holds just what the wait itself wrote. Any other
  // error has its bare text appended, which is why those expectations have no "vxm: " prefix or
  // newline.
  if (e && !base::as<exitError>(e)) r.err += e.text();
  return r;
}

// Code 0 means the state was met, 5 that time ran out, 1 an unknown session or bad arguments. An
// exited session also ends a wait for idle, and setup ends a wait for ask. A row missing from a
// whole listing meets exit but not ask. With --timeout 0 the first listing is still judged.
TEST(XdCli, AWaitEndsWhenTheStateIsMetOrTheTimeIsUp) {
  using rows = std::vector<rcSessionInfo>;
  auto idle = rows{row("t1", "", "running", "idle")};
  auto working = rows{row("t1", "", "running", "working")};
  auto exited = rows{row("t1", "", "exited", "idle")};
  auto setup = rows{row("t1", "", "running", "setup")};
  struct {
    std::vector<rows> polls;
    std::vector<std::string> args;
    int code;
    std::string out, err;
    std::vector<bool> whole = {};
  } cases[] = {
      {{idle}, {"local", "t1", "--until", "idle"}, 0, "t1 is idle.\n", ""},
      {{working},
       {"local", "t1", "--until", "idle", "--timeout", "0"},
       5,
       "",
       "vxm: timed out: t1 is still working, not idle\n"},
      {{working},
       {"local", "t1", "--until", "exit", "--timeout", "0", "--json"},
       5,
       "{\n \"id\": \"t1\",\n \"until\": \"exit\",\n \"state\": \"working\",\n \"met\": false\n}\n",
       ""},
      {{exited}, {"local", "t1", "--until", "exit"}, 0, "t1 is exited.\n", ""},
      {{exited}, {"local", "t1", "--until", "idle"}, 0, "t1 is exited.\n", ""},
      {{setup}, {"local", "t1", "--until", "ask"}, 0, "t1 is setup.\n", ""},
      {{idle, {}}, {"local", "t1", "--until", "exit", "--timeout", "3"}, 0, "t1 is gone.\n", ""},
      {{working, {}},
       {"local", "t1", "--until", "ask", "--timeout", "2.5"},
       5,
       "",
       "vxm: timed out: t1 is still gone, not ask\n"},
      // A listing that is not whole says nothing of the rows it lacks.
      {{working, {}},
       {"local", "t1", "--until", "exit", "--timeout", "2.5"},
       5,
       "",
       "vxm: timed out: t1 is still working, not exit\n",
       {true, false}},
      {{idle}, {"local", "nosuch", "--until", "idle"}, 1, "", "no session \"nosuch\" there (vxm xd ls)"},
      {{idle},
       {"local", "t1", "--until", "done"},
       1,
       "",
       "usage: vxm xd wait DEVICE|local ID --until idle|ask|exit [--timeout S] [--json]"},
  };
  for (const auto& k : cases) {
    waitRun r = wait(k.polls, k.args, k.whole);
    // args[3] is the value after --until, so each case needs at least four arguments.
    EXPECT_EQ(r.code, k.code) << k.args[3];
    EXPECT_EQ(r.out, k.out);
    EXPECT_EQ(r.err, k.err);
  }
}

// An empty provider, or one with no row in the list (vxm, grok), passes without a check. A listed
// one must be installed first and signed in second, so codex fails on the first test and claude on
// the second.
TEST(XdCli, AMoveNeedsTheProgramAndASignInThere) {
  std::vector<providerState> rows(2);
  rows[0].ID = "claude";
  rows[0].Name = "Claude";
  rows[0].Installed = true;
  rows[1].ID = "codex";
  rows[1].Name = "Codex";
  struct {
    std::string provider, want;
  } cases[] = {
      {"", ""},
      {"vxm", ""},
      {"grok", ""},
      {"codex", "Codex is not installed on beta"},
      {"claude",
       "beta has no Claude login yet. Sign in on beta first: vxm xd login beta claude (no login moves between "
       "devices)"},
  };
  for (const auto& k : cases) {
    base::Error err = xdLoginVerdict("beta", "beta", k.provider, rows);
    EXPECT_EQ(err ? err.text() : "", k.want) << k.provider;
  }
  rows[0].SignedIn = true;
  EXPECT_FALSE(xdLoginVerdict("beta", "beta", "claude", rows));
}

// Just the two ends of the relative result are checked, since the part between depends on where
// the test is run.
TEST(XdCli, StartHereSendsAnAbsoluteFolder) {
  EXPECT_EQ(hereCwd("/srv/w"), "/srv/w");
  std::string rel = hereCwd("sub");
  EXPECT_TRUE(rel.starts_with("/") && rel.ends_with("/sub")) << rel;
}

}  // namespace
}  // namespace vxm
