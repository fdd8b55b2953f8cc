#include "core/exitcode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "core/client.h"

namespace vxm {
namespace {

base::Error api(int status, std::string code = "", std::string msg = "") {
  auto e = std::make_shared<apiError>();
  e->Status = status;
  e->Code = std::move(code);
  e->Message = std::move(msg);
  return base::Error(e);
}

TEST(ExitCode, MapsErrorsThroughTheirChain) {
  struct Case {
    const char* name;
    base::Error err;
    int code;
    const char* slug;
  } cases[] = {
      {"none", {}, 0, "ok"},
      {"plain", base::newError("boom"), 1, "failed"},
      {"401 deep", base::errorf("a: {}", base::errorf("b: {}", api(401))), 3, "not_signed_in"},
      {"402", api(402), 6, "quota"},
      {"429", api(429), 6, "quota"},
      {"404", api(404), 9, "not_found"},
      {"409", api(409), 10, "conflict"},
      {"500", api(500), 1, "failed"},
      {"503", base::errorf("dial: {}", api(503)), 8, "unreachable"},
      {"coded wins over status", coded(5, api(401)), 5, "timeout"},
      {"outer coded wins", coded(4, coded(7, base::newError("x"))), 4, "max_turns"},
      {"remote exit", base::errorf("ssh: {}", base::makeError<exitError>(42)), 42, "remote_exit"},
      {"cancelled", base::errorf("turn: {}", base::errCanceled), 130, "interrupted"},
      {"usage", errUsage("bad {}", 1), 2, "usage"},
  };
  for (const auto& c : cases) {
    auto [code, slug] = exitCodeOf(c.err);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(slug, c.slug) << c.name;
  }
}

TEST(ExitCode, JsonErrorObjectShapeAndRetryable) {
  EXPECT_EQ(
      base::jsonEncode(jsonErrorObj(base::errorf("box: {}", api(503, "", "down <now>")))),
      R"({"error":{"code":"unreachable","exit_code":8,"message":"box: down \u003cnow\u003e","retryable":true},"v":1})");
  EXPECT_EQ(base::jsonEncode(jsonErrorObj(coded(5, api(401)))),
            R"({"error":{"code":"timeout","exit_code":5,"message":"server returned 401","retryable":false},"v":1})");
}

TEST(ExitCode, ApiErrorText) {
  EXPECT_EQ(api(400, "authorization_pending", "wait").text(), "wait");
  EXPECT_EQ(api(400, "authorization_pending").text(), "authorization_pending");
  EXPECT_EQ(api(418).text(), "server returned 418");
}

TEST(ExitCode, JsonOrWritesEachTimeButMarksOnce) {
  auto out = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
  base::Error e = base::newError("nope");
  EXPECT_EQ(jsonOr(*c, false, e), e);
  base::Error once = jsonOr(*c, true, e);
  base::Error twice = jsonOr(*c, true, once);
  EXPECT_EQ(once, twice);
  EXPECT_NE(base::as<jsonSaid>(twice), nullptr);
  EXPECT_EQ(exitCodeOf(twice).first, 1);
  std::string line = R"({"error":{"code":"failed","exit_code":1,"message":"nope","retryable":false},"v":1})";
  EXPECT_EQ(out->str(), line + "\n" + line + "\n");
}

TEST(ExitCode, TableText) {
  std::string t = exitCodesText();
  std::vector<std::string> lines;
  for (size_t s = 0, e; s < t.size(); s = e + 1) {
    e = t.find('\n', s);
    lines.push_back(t.substr(s, e - s));
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines[0], "vxm exit codes (the same for every command):");
  EXPECT_EQ(lines[1], "    0  ok              success");
  EXPECT_EQ(lines[12].substr(0, 25), "  130  interrupted     SI");
  EXPECT_EQ(lines[13], "vxm remote run and vxm ssh pass the remote program's own code through.");
  EXPECT_EQ(lines[14].rfind("With --json (or --output-format json) the error is on stdout too: ", 0), 0u);
}

}  // namespace
}  // namespace vxm
