// Child logins of agent tabs: a tab's programs get a login of their own, minted at the
// devservice from the app's login, kept in the tab's own folder and revoked when it closes.
#include "agent_fixture.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

class DeskKids : public vxmtest::AgentTabRun {
 protected:
  void SetUp() override {
    AgentTabRun::SetUp();
    auto s = env->startDevService();
    ASSERT_TRUE(s) << s.error().text();
    svc = std::move(*s);
    // The app's login, signed in through the device flow.
    json start = vxmtest::admin(*svc, "/api/device/start", json::object());
    vxmtest::admin(*svc, "/_dev/device/approve", {{"user_code", start["user_code"]}});
    json grant = vxmtest::admin(*svc, "/api/device/token", {{"device_code", start["device_code"]}, {"label", "app"}});
    json login = {{"server", svc->url()},
                  {"refresh_token", grant["refresh_token"]},
                  {"access_token", grant["access_token"]},
                  {"access_expires", 4102444800},
                  {"email", "dev@vexmoor.test"}};
    fs::create_directories(env->configDir());
    std::ofstream(env->configDir() + "/credentials.json") << json{{svc->url(), login}}.dump() << "\n";
    env->set("VEXMOOR_CREDENTIALS", "file");
    env->set("VEXMOOR_DESK_KIDS", "1");
  }
  std::vector<json> childCalls() { return vxmtest::logged(*svc, "/api/app/child"); }
  /// Waits for the revocation of one login family.
  bool revoked(const std::string& family) {
    std::string path = "/api/app/child?family=" + family;
    return waitFile([&] {
      for (auto& c : childCalls())
        if (c["method"] == "DELETE" && c["path"] == path) return true;
      return false;
    });
  }

  std::unique_ptr<vxmtest::DevService> svc;
};

int modeOf(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return ec ? -1 : static_cast<int>(st.permissions() & fs::perms::mask);
}

TEST_F(DeskKids, ATabHasItsOwnLoginUntilItCloses) {
  start();
  send(R"({"t":"h.tab.new","provider":"codex","cwd":")" + work + "\"}");
  auto t = waitTab("working");
  ASSERT_TRUE(t) << host->out() << host->err();
  int id = (*t)["tab"]["tab"];
  const std::string kid = env->configDir() + ".kids/t" + std::to_string(id);
  // The login's record names its family right after its credentials are written.
  ASSERT_TRUE(waitFile([&] {
    if (!fs::exists(kid + "/credentials.json")) return false;
    auto i = json::parse(std::ifstream(kid + "/kid.json"), nullptr, false);
    return i.is_object() && i.contains("family");
  })) << host->err();
  EXPECT_EQ(modeOf(kid), 0700);
  EXPECT_EQ(modeOf(kid + "/credentials.json"), 0600);
  auto creds = json::parse(std::ifstream(kid + "/credentials.json"));
  ASSERT_TRUE(creds.contains(svc->url())) << creds;
  EXPECT_TRUE(creds[svc->url()]["refresh_token"].get<std::string>().starts_with("vxr_"));
  auto info = json::parse(std::ifstream(kid + "/kid.json"));
  EXPECT_EQ(info["name"], "t" + std::to_string(id));
  EXPECT_TRUE(info["family"].get<std::string>().starts_with("kf_")) << info;
  EXPECT_FALSE(info.contains("error"));

  ASSERT_TRUE(waitFile([&] { return !starts("codex").empty(); }));
  json e = starts("codex")[0]["env"];
  EXPECT_EQ(e.value("VEXMOOR_CONFIG_DIR", ""), kid);
  EXPECT_EQ(e.value("VEXMOOR_URL", ""), svc->url());
  EXPECT_EQ(e.value("VEXMOOR_CREDENTIALS", ""), "file");

  // The start revoked what an earlier host left before this tab's login was minted.
  auto calls = childCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "DELETE");
  EXPECT_EQ(calls[0]["path"], "/api/app/child");
  EXPECT_EQ(calls[1]["method"], "POST");
  auto body = json::parse(calls[1]["body"].get<std::string>());
  EXPECT_EQ(body["tab"], "t" + std::to_string(id));
  EXPECT_EQ(body["what"], "desk");
  EXPECT_GT(body["pid"].get<int>(), 0);

  send(R"({"t":"h.tab.close","tab":)" + std::to_string(id) + "}");
  ASSERT_TRUE(waitFile([&] { return !fs::exists(kid); }));
  ASSERT_TRUE(revoked(info["family"].get<std::string>())) << childCalls().size();
}

// A pane the app embeds gets its own login under the name the app gives it; a name that is no
// plain pane name is ignored, and a pid of 0 ends the login.
TEST_F(DeskKids, APaneHasItsOwnLoginUntilTheAppSaysItEnded) {
  start();
  const std::string kid = env->configDir() + ".kids/pane-1";
  send(R"({"t":"h.kid","name":"panel/1","pid":4242})");
  send(R"({"t":"h.kid","name":"pane-2","pid":"4242"})");
  send(R"({"t":"h.kid","name":"pane-1","pid":4242})");
  ASSERT_TRUE(waitFile([&] {
    if (!fs::exists(kid + "/credentials.json")) return false;
    auto i = json::parse(std::ifstream(kid + "/kid.json"), nullptr, false);
    return i.is_object() && i.contains("family");
  })) << host->err();
  auto info = json::parse(std::ifstream(kid + "/kid.json"));
  EXPECT_EQ(info["name"], "pane-1");
  EXPECT_EQ(info["pid"], 4242);
  std::vector<std::string> minted;
  for (auto& c : childCalls())
    if (c["method"] == "POST") minted.push_back(json::parse(c["body"].get<std::string>())["tab"]);
  EXPECT_EQ(minted, std::vector<std::string>{"pane-1"}) << "a name with a slash and a pid as text mint nothing";
  EXPECT_FALSE(fs::exists(env->configDir() + ".kids/panel_1"));

  send(R"({"t":"h.kid","name":"pane-1","pid":0})");
  ASSERT_TRUE(waitFile([&] { return !fs::exists(kid); }));
  ASSERT_TRUE(revoked(info["family"].get<std::string>()));
}

}  // namespace
