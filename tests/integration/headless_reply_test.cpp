// The reply of `vxm -p` as a script on a pipe gets it: held until the turn ends and written
// once, whole, less a superseded draft; the JSON result carries the same reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "harness/harness.h"

namespace {

struct World {
  std::unique_ptr<vxmtest::TestEnv> env;
  std::unique_ptr<vxmtest::DevService> svc;

  void turn(const nlohmann::json& steps) {
    auto r = svc->post("/_dev/box/turns", nlohmann::json{{"steps", steps}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
};

nlohmann::json ev(const char* kind, nlohmann::json keys = nlohmann::json::object(), const char* payload = "") {
  return {{"kind", kind}, {"keys", keys}, {"payload", payload}};
}

TEST(HeadlessReply, HeldTextIsWrittenOnceAndWhole) {
  auto dw = vxmtest::startDevWorld("tok-1");
  World w{std::move(dw.env), std::move(dw.svc)};
  const nlohmann::json pieces = {ev("text", {}, "one "), ev("text", {}, "two "), ev("text", {}, "three"),
                                 ev("turn-end", {{"status", "ok"}})};
  // A superseded reply is dropped from what is held.
  const nlohmann::json superseded = {ev("text", {}, "draft"), ev("superseded", {{"sample", "1"}}),
                                     ev("text", {}, "final"), ev("turn-end", {{"status", "ok"}})};
  struct Case {
    const char* name;
    nlohmann::json steps;
    std::string out, last;
  };
  for (const Case& c : {Case{"one piece at a time", pieces, "one two three", "one two three"},
                        Case{"superseded", superseded, "final", "final"}}) {
    SCOPED_TRACE(c.name);
    w.turn(c.steps);
    auto r = w.env->vxm({"-p", "go"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    w.turn(c.steps);
    r = w.env->vxm({"-p", "--output-format", "json", "go"});
    EXPECT_EQ(r.exit.code, 0) << r.err;
    auto j = base::jsonParse(r.out);
    ASSERT_TRUE(j && j->is_object()) << r.out;
    EXPECT_EQ((*j)["text"], c.last);
  }
}

// A reply bigger than what is held in memory goes through a scratch file and comes out whole,
// in order; a superseded draft of that size is dropped with its file; the host tools on or off.
TEST(HeadlessReply, BigHeldRepliesComeOutWhole) {
  auto dw = vxmtest::startDevWorld("tok-1");
  World w{std::move(dw.env), std::move(dw.svc)};
  std::string want;
  nlohmann::json big = nlohmann::json::array(), draft = nlohmann::json::array();
  for (int i = 0; i < 3000; i++) {
    std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 700), 'x') + "\n";
    big.push_back({{"kind", "text"}, {"payload", line}});
    draft.push_back({{"kind", "text"}, {"payload", "draft " + line}});
    want += line;
  }
  nlohmann::json superseded = draft;
  superseded.push_back(ev("superseded", {{"sample", "1"}}));
  for (const auto& e : big) superseded.push_back(e);
  big.push_back(ev("turn-end", {{"status", "ok"}}));
  superseded.push_back(ev("turn-end", {{"status", "ok"}}));
  ASSERT_GT(want.size(), 1000000u);
  for (bool host : {false, true}) {
    for (const auto* steps : {&big, &superseded}) {
      SCOPED_TRACE(host ? "host tools on" : "host tools off");
      w.turn(*steps);
      std::vector<std::string> args = {"-p"};
      if (host) args.push_back("--host");
      args.push_back("go");
      auto r = w.env->vxm(args);
      EXPECT_EQ(r.exit.code, 0) << r.err;
      EXPECT_TRUE(r.out == want) << r.out.size() << " bytes, not " << want.size();
    }
  }
  // One piece larger than a held block and than the link's reader, between small ones.
  std::string piece(600000, 'y');
  for (size_t i = 999; i < piece.size(); i += 1000) piece[i] = '\n';
  const nlohmann::json one = {ev("text", {}, "before\n"),
                              {{"kind", "text"}, {"payload", piece}},
                              ev("text", {}, "after\n"),
                              ev("turn-end", {{"status", "ok"}})};
  for (bool host : {false, true}) {
    SCOPED_TRACE(host ? "one large piece, host tools on" : "one large piece");
    w.turn(one);
    std::vector<std::string> args = {"-p"};
    if (host) args.push_back("--host");
    args.push_back("go");
    auto r = w.env->vxm(args);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    EXPECT_TRUE(r.out == "before\n" + piece + "after\n") << r.out.size() << " bytes";
  }
}

}  // namespace
