#include <gtest/gtest.h>

#include "diag.h"

namespace vxm {
namespace {

using json = nlohmann::json;

TEST(DeskDbg, TheModelJoinsTheLayers) {
  std::vector<deskDbgHostRow> host = {
      {.provider = "claude", .id = "a", .state = "idle", .project = "web", .tab = 10},
      {.provider = "codex", .id = "b", .project = "api"},
      {.provider = "claude", .id = "", .project = "", .tab = 2},
  };
  std::vector<deskDbgRelayRow> relay = {{.kind = "codex", .sid = "b", .project = "api"},
                                        {.kind = "grok", .sid = "only-relay", .project = "x"}};
  json app = json::parse(R"({"rid":1,"bridge":{"sessions":[
      {"tab":10,"provider":"claude","id":"a","project":"web"},
      {"provider":"codex","id":"b"}]}})");
  json page = json::parse(R"({"rid":1,"page":{"build":"p1","loaded":true,
      "local":[{"id":"claude:a","project":"web"}],
      "rows":[{"section":"Recent","key":"claude:a","group":"p:web/today","level":"project"},
              {"section":"Other","key":"claude:a","group":"x","source":"local","folded":"claude:z"},
              {"section":"Recent","key":"nobody:1","group":""}],
      "why":{"claude:a":["a: drawn, project web"],"codex:b":["too old",""],"stranger:1":["x"]}}})");
  ojson m = deskDbgBuild(host, relay, app, page, "b1");
  EXPECT_EQ(m["v"], 1);
  EXPECT_EQ(m["vxm"], "b1");
  EXPECT_EQ(m["layers"]["host"], "ok: 3 sessions");
  EXPECT_EQ(m["layers"]["bridge"], "ok: 2 sessions handed to the page");
  EXPECT_EQ(m["layers"]["page"], "ok: 1 local rows sent, 3 rows drawn");
  EXPECT_EQ(m["layers"]["site"], "ok: 2 of this computer's sessions with a reason (3 keys in all)");
  EXPECT_EQ(m["page"]["build"], "p1");
  ASSERT_EQ(m["sidebar"].size(), 3u) << "a drawn row that names no session still shows";

  std::vector<std::string> keys;
  for (auto& s : m["sessions"]) keys.push_back(s["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"claude:tab2", "claude:a", "codex:b"}))
      << "tabs first by id, the rest in order; a session only the relay has gets no entry";

  auto& a = m["sessions"][1];
  EXPECT_EQ(a["drawn"]["section"], "Other") << "a later local row wins";
  EXPECT_EQ(a["page_why"], "folded under claude:z (shown once that opens)");
  EXPECT_EQ(a["site_project"], "a: drawn, project web");
  EXPECT_EQ(a["why"],
            "drawn in Other, group x, not under its project \"web\" (it reached the site with it); site: a: "
            "drawn, project web; folded under claude:z (shown once that opens)");
  auto& b = m["sessions"][2];
  EXPECT_EQ(b["bridge"]["project"], "");
  EXPECT_EQ(b["relay"]["project"], "api");
  EXPECT_EQ(b["site_why"], (ojson{"too old"}));
  EXPECT_EQ(b["why"],
            "not drawn: the site says too old. LOST: desk-host says project \"api\"; the app's bridge has no project "
            "field (an app from before desk_chatlist), so the page sent none");
  EXPECT_EQ(m["sessions"][0]["why"],
            "not drawn: the site hid it (empty, starter rerun, duplicate, long idle) or folded it under another row. "
            "desk-host found no git root for its folder (no project)");
}

TEST(DeskDbg, LayersWithoutAnswers) {
  ojson none = deskDbgBuild({}, {}, std::nullopt, std::nullopt, "b");
  EXPECT_EQ(none["layers"]["page"], "unknown (the app did not answer)");
  EXPECT_TRUE(none["sessions"].is_array());
  EXPECT_TRUE(none["sidebar"].is_array());
  ojson appOnly = deskDbgBuild({}, {}, json::parse(R"({"bridge":null})"), std::nullopt, "b");
  EXPECT_EQ(appOnly["layers"]["bridge"], "ok, but the app has not handed the page a list yet");
  EXPECT_EQ(appOnly["layers"]["page"],
            "no answer: the chat page is from before `vxm desk sidebar` (an older site), signed out, or not loaded");
  EXPECT_EQ(dbgKey("claude", "", 3), "claude:tab3");
  EXPECT_EQ(dbgKey("codex", "x", 3), "codex:x");
}

TEST(DeskDbg, TheTextCutsLongKeys) {
  std::string k44 = "claude:" + std::string(37, 'a'), k45 = "claude:" + std::string(38, 'b');
  std::vector<deskDbgHostRow> host = {{.provider = "claude", .id = k44.substr(7)},
                                      {.provider = "claude", .id = k45.substr(7)}};
  std::string text = deskSidebarText(deskDbgBuild(host, {}, std::nullopt, std::nullopt, "b"));
  EXPECT_NE(text.find(k44 + " "), std::string::npos) << text;
  EXPECT_NE(text.find(k45.substr(0, 43) + "\u2026"), std::string::npos) << text;
  EXPECT_EQ(text.find(k45), std::string::npos);
  EXPECT_EQ(text.rfind("Vexmoor Desktop sidebar on this computer (linux, vxm b)\n", 0), 0u) << text;
}

}  // namespace
}  // namespace vxm
