// What a "start" of the agent-session socket lays on the tab it opened: name, pin, top mark
// and first prompt.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/io.h"
#include "base/json.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "sessions/facts.h"
#include "xdwire.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// The host in this process, its tabs without programs.
class XdStarted : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/xdstarted-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
    fs::create_directories(host->stateDir);
  }
  void TearDown() override {
    host->shutdown();
    host.reset();
    fs::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<base::BufferWriter> out;
  std::unique_ptr<client> c;
  std::unique_ptr<deskHost> host;
};

TEST_F(XdStarted, AStartedTabTakesItsNamePinTopMarkAndPrompt) {
  auto fresh = host->newTab("agent", "claude", "Claude", "", dir);
  xdReq req;
  req.Title = "Notes";
  req.Pin = true;
  req.Top = true;
  req.Prompt = "  \n ";
  deskSessReply r = host->xdStarted(fresh, req);
  EXPECT_EQ(base::jsonEncode(r.json()), R"({"ok":true,"id":"t1","titled":true})");
  EXPECT_EQ(fresh->Title, "Notes");
  EXPECT_FALSE(fs::exists(host->stateDir + "/session-prefs.json")) << "no session id: no preference yet";

  auto known = host->newTab("agent", "claude", "Claude", "s-9", dir);
  req.Parent = "claude:boss";
  req.Prompt = "go";
  r = host->xdStarted(known, req);
  EXPECT_EQ(base::jsonEncode(r.json()),
            R"({"ok":true,"id":"t2","sid":"s-9","titled":true,"prompted":true,"pinned":true})");
  sessPrefSet prefs = sessPrefsFor(host->stateDir, host->accountNow());
  EXPECT_EQ(prefs.names["claude:s-9"], "Notes");
  EXPECT_EQ(prefs.pins, std::vector<std::string>{"claude:s-9"});
  auto parents = loadSessParents(host->stateDir);
  EXPECT_EQ(parents["claude:s-9"].how, "top");
  EXPECT_EQ(parents["claude:s-9"].by, "claude:boss");
  // Its program is not running, so the prompt task reports that once.
  host->tasks.wait();
  EXPECT_NE(out->str().find("Notes ended before its first prompt"), std::string::npos) << out->str();
}

}  // namespace
}  // namespace vxm
