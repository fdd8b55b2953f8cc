// The project a command means, the remote addresses that name one, the refusals in words, the
// project token file, and the word rules the project commands share.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "base/io.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "git/project.h"

namespace vxm {
namespace {

using W = std::vector<std::string>;

// Flattens a pick so that one string shows both the project and what was left of the words: list
// -R a/b --json gives "a/b | list --json". With no words left the text ends at the bar, and a
// failure starts with "error: ".
std::string pickText(const base::Result<projectPick>& r) {
  if (!r) return "error: " + r.error().text();
  std::string s = r->project + " |";
  for (const auto& w : r->words) s += " " + w;
  return s;
}

// The flag wins over the environment, which wins over the checkout. The two fail differently: a
// malformed -R is an error even when the environment names a good project, while a malformed
// environment value is passed over for the origin. Only the first -R or --repo is taken out of the
// words, one with nothing after it stays there as a word, and one behind a lone -- still counts.
TEST(ProjectPick, CommandLineThenEnvironmentThenCheckout) {
  auto none = [] { return std::string(); };
  struct Case {
    W words;
    std::string env, origin, want;
  } cases[] = {
      {{"-R", "/alice/tools/"}, "", "", "alice/tools |"},
      {{"-R", "alice"}, "bob/x", "", "error: -R takes OWNER/PROJECT"},
      {{"-R", "alice/tools/x"}, "bob/x", "", "error: -R takes OWNER/PROJECT"},
      {{"-R", "../x"}, "", "", "error: -R takes OWNER/PROJECT"},
      {{"-R", "a b/x"}, "", "", "error: -R takes OWNER/PROJECT"},
      {{"list", "-R", "a/b", "--json"}, "", "", "a/b | list --json"},
      {{"list", "-R"}, "env/p", "", "env/p | list -R"},
      {{"--repo", "a/b", "-R", "c/d"}, "", "", "a/b | -R c/d"},
      {{"x", "--", "-R", "a/b"}, "", "", "a/b | x --"},
      {{"list"}, "/env/p/", "", "env/p | list"},
      {{"list"}, "nonsense", "https://git.vexmoor.test/o/p.git", "o/p | list"},
      {{"list"},
       "",
       "git@git.vexmoor.test:o/p.git",
       "error: which project? -R OWNER/PROJECT (or run it in a clone of one)"},
      {{}, "", "", "error: which project? -R OWNER/PROJECT (or run it in a clone of one)"},
  };
  for (const auto& c : cases) {
    // The origin comes as a function, as in the real lookup, while none supplies an empty base, so
    // in this table an origin can match only by its host name.
    auto origin = [&] { return c.origin; };
    EXPECT_EQ(pickText(issueProjectWith(c.words, c.env, origin, none)), c.want) << c.words.size() << c.env;
  }
}

// The counters show that both lookups are lazy: a project from the flag or the environment must
// cost no call at all.
TEST(ProjectPick, TheServiceIsAskedOnlyWhenTheOriginNeedsIt) {
  int origins = 0, bases = 0;
  auto origin = [&] {
    origins++;
    return std::string("http://127.0.0.1:9/git/alice/tools.git");
  };
  auto base = [&] {
    bases++;
    return std::string("http://127.0.0.1:9/git");
  };
  EXPECT_EQ(pickText(issueProjectWith({"-R", "a/b"}, "c/d", origin, base)), "a/b |");
  EXPECT_EQ(pickText(issueProjectWith({}, "c/d", origin, base)), "c/d |");
  EXPECT_EQ(origins + bases, 0);
  // With no flag and no environment value the origin is read once. Its host is a loopback address
  // that says nothing by itself, so the base is asked for too, also once.
  EXPECT_EQ(pickText(issueProjectWith({}, "", origin, base)), "alice/tools |");
  EXPECT_EQ(origins, 1);
  EXPECT_EQ(bases, 1);
}

// With no base given, the host decides: letter case and port are ignored, segments after the
// project are dropped, and so are a final slash and .git. A project that is empty without its
// .git, a percent escape, or the git@host:path form gives an empty result. With a base, scheme,
// port and whole path segments must match too, so /gitx is not under /git. The vxm: form needs no
// host but still needs both owner and project.
TEST(ProjectPick, RemoteAddresses) {
  struct Case {
    std::string url, base, want;
  } cases[] = {
      {"https://git.vexmoor.test/alice/tools.git", "", "alice/tools"},
      {"https://git.VEXMOOR.test:8443/alice/tools/extra", "", "alice/tools"},
      {"ssh://git@vexmoor.dev/alice/tools.git/", "", "alice/tools"},
      {"https://git.vexmoor.test/alice/.git", "", ""},
      {"https://git.vexmoor.test/alice", "", ""},
      {"https://github.com/alice/tools.git", "", ""},
      {"git@git.vexmoor.test:alice/tools.git", "", ""},
      {"not a url", "", ""},
      {"https://git.vexmoor.test/al%20ice/tools", "", ""},
      {"http://127.0.0.1:7000/git/alice/tools.git", "http://127.0.0.1:7000/git", "alice/tools"},
      {"http://127.0.0.1:7000/gitx/alice/tools.git", "http://127.0.0.1:7000/git", ""},
      {"http://127.0.0.1:7001/git/alice/tools.git", "http://127.0.0.1:7000/git", ""},
      {"https://127.0.0.1:7000/git/alice/tools.git", "http://127.0.0.1:7000/git", ""},
      {"http://127.0.0.1:7000/alice/tools", "http://127.0.0.1:7000", "alice/tools"},
      {"vxm:alice/tools", "", "alice/tools"},
      {"vxm:alice/tools.git", "", "alice/tools"},
      {"vxm:tools", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(issueProjectOf(c.url, c.base), c.want) << c.url << " under " << c.base;
}

// An unescaped ? or # would end the path early and send the request elsewhere. The slash between
// owner and project is a separator and stays as it is.
TEST(ProjectPick, RequestPathsEscapeEachSegment) {
  EXPECT_EQ(projectBase("alice/tools"), "/api/git/alice/tools");
  EXPECT_EQ(projectBase("a?b/c#d"), "/api/git/a%3Fb/c%23d");
}

// Builds the error a failed request would give. The apiError stays reachable inside the
// base::Error, so the status and code can still be told apart from the text.
base::Error refusal(int status, std::string code, std::string message) {
  auto e = std::make_shared<apiError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(message);
  return base::Error(e);
}

// 401 and 404 get fixed words whatever the server said. Other refusals use the server's message,
// then its code, then "server returned" with the status. An error that is no server refusal keeps
// its own text.
TEST(ProjectPick, RefusalsInWords) {
  struct Case {
    base::Error err;
    std::string text;
    int code;
  } cases[] = {
      {refusal(401, "x", "whatever"), "sign in first: vxm login", 1},
      {refusal(404, "", "gone"), "no such project or issue (or it is private and you are not in it)", 1},
      {refusal(409, "conflict", "That issue is already closed."), "That issue is already closed.", 1},
      {refusal(403, "forbidden", ""), "forbidden", 1},
      {refusal(503, "", ""), "server returned 503", exitCodeOf(refusal(503, "", "")).first},
      {base::newError("could not reach Vexmoor"), "could not reach Vexmoor", 1},
  };
  for (const auto& c : cases) {
    auto e = issueErr(c.err);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(exitCodeOf(e).first, c.code) << c.text;
  }
  // The table takes the expected code for 503 from exitCodeOf itself, so the loop would also pass
  // if that code were 1. This check rules that out.
  EXPECT_NE(exitCodeOf(refusal(503, "", "")).first, 1) << "an unchanged refusal keeps its own code";
}

// The file's text is trimmed and must then begin with vxp_; the prefix alone is enough to be
// accepted. An accepted file has an empty error text, which is why want doubles as the success
// mark.
TEST(ProjectPick, TokenFile) {
  // The random suffix keeps test runs on the same machine out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vxm-tok-" + base::randomHex(8));
  std::filesystem::create_directories(dir);
  struct Case {
    std::string text, want;
  } cases[] = {
      {"  vxp_abc123\n", ""},
      {"vxp_", ""},
      {"vxp", "VXM_GIT_TOKEN_FILE: not an vxp_ token"},
      {"ghp_abcdef", "VXM_GIT_TOKEN_FILE: not an vxp_ token"},
      {"", "VXM_GIT_TOKEN_FILE: not an vxp_ token"},
  };
  for (const auto& c : cases) {
    auto path = (dir / "tok").string();
    ASSERT_FALSE(base::writeFileAtomic(path, c.text));
    auto cl = newClientWith(nullptr, nullptr, nullptr);
    // A known value is set first, so the refused cases can show that the client was left
    // untouched.
    cl->fixedToken = "before";
    auto e = useProjectTokenFileAt(*cl, path);
    EXPECT_EQ(e.text(), c.want) << c.text;
    if (c.want.empty()) {
      EXPECT_EQ(cl->fixedToken, std::string(base::trimSpace(c.text)));
      EXPECT_EQ(cl->fixedFrom, "VXM_GIT_TOKEN_FILE");
    } else {
      EXPECT_EQ(cl->fixedToken, "before") << "a refused file changes nothing";
    }
  }
  auto cl = newClientWith(nullptr, nullptr, nullptr);
  auto e = useProjectTokenFileAt(*cl, (dir / "missing").string());
  // Only the start is compared, since the words after it depend on how the read failed.
  EXPECT_TRUE(e.text().starts_with("VXM_GIT_TOKEN_FILE: ")) << e.text();
  std::filesystem::remove_all(dir);
}

// Positional words skip the flags starting with two dashes, and the values of those listed as
// taking one, and stop at the lone --. A single-dash word that is not listed, such as -x, counts
// as positional.
TEST(ProjectWords, PositionalValuesAndSwitches) {
  W w = {"12", "-x", "--body", "the body", "--json", "two", "-R", "--", "after", "--inbox"};
  EXPECT_EQ(wordsPositional(w, {"--body", "-R"}), (W{"12", "-x", "two"}));
  EXPECT_EQ(wordsValue(w, "--body").value_or("-"), "the body");
  // Here -R is followed directly by the lone --, which ends the options and so cannot be its
  // value.
  EXPECT_FALSE(wordsValue(w, "-R")) << "the last word before the lone --";
  EXPECT_FALSE(wordsValue(w, "--from"));
  EXPECT_TRUE(wordsSwitch(w, "--json"));
  EXPECT_FALSE(wordsSwitch(w, "--inbox")) << "after the lone --";
  // The first of two equal flags wins, unlike --why in rmArgs, where the last one does.
  EXPECT_EQ(wordsValue({"--from", "a", "--from", "b"}, "--from").value_or("-"), "a");
  // A value flag in last place has nothing to skip and must not read past the end.
  EXPECT_EQ(wordsPositional({"--body"}, {"--body"}), W{});
}

// The word after --why is the reason even when it begins with a dash, and --why=one works as well;
// the last reason given wins. Single-dash words, the lone -- and a --why with nothing after it add
// neither a name nor a reason.
TEST(ProjectWords, DeleteArguments) {
  struct Case {
    W args;
    W names;
    std::string why;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}, ""},
      {{"a", "--why", "-not-an-option", "b"}, {"a", "b"}, "-not-an-option"},
      {{"--why=one", "a", "--why", "two"}, {"a"}, "two"},
      {{"a", "-f", "--", "--why"}, {"a"}, ""},
      {{}, {}, ""},
  };
  for (const auto& c : cases) {
    auto [names, why] = rmArgs(c.args);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(why, c.why);
  }
}

}  // namespace
}  // namespace vxm
