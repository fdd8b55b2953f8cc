// The desk host's share of session parents and moves: a tab's parent link recorded once the
// tab knows its session, and a moved tab's record that hides it from its own number.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "base/files.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "sessions/facts.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class SessRows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/sessrows-").value_or("");
    ASSERT_FALSE(dir.empty());
    out = std::make_shared<base::BufferWriter>();
    c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
    host = std::make_unique<deskHost>(*c, out);
    host->stateDir = dir + "/state";
    host->home = dir;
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

TEST_F(SessRows, ATabRecordsItsParentOnceItKnowsItsSession) {
  auto t = host->newTab("agent", "claude", "Claude Code", "", "/w");
  t->Parent = "claude:P";
  host->tabParent(t);  // no session yet: nothing to record
  EXPECT_TRUE(loadSessParents(host->stateDir).empty());
  t->Sid = "K";
  host->tabParent(t);
  auto parents = loadSessParents(host->stateDir);
  ASSERT_EQ(parents.count("claude:K"), 1u);
  EXPECT_EQ(parents["claude:K"].parent, "claude:P");
  EXPECT_EQ(parents["claude:K"].how, "tab");
  EXPECT_TRUE(out->str().empty());

  // A link that would make a cycle is refused, and the app hears why.
  auto p = host->newTab("agent", "claude", "Claude Code", "P", "/w");
  p->Parent = "claude:K";
  host->tabParent(p);
  EXPECT_NE(out->str().find(R"("error":"claude:P is already an ancestor of claude:K")"), std::string::npos)
      << out->str();
  EXPECT_EQ(loadSessParents(host->stateDir).count("claude:P"), 0u);
}

TEST_F(SessRows, AMovedTabsRowWaitsForItsNumberToBeFree) {
  auto t = host->newTab("agent", "codex", "Notes", "S1", "/w");
  host->sessMoved(t, "laptop");
  EXPECT_EQ(loadDeskClosed(host->stateDir)["codex:S1"].to, "laptop");
  EXPECT_EQ(host->movedRows().size(), 0u);  // the tab still stands under its number
  host->closeTab(t->ID);
  auto rows = host->movedRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], "t1");
  EXPECT_EQ(rows[0]["title"], "Notes (moved)");
}

}  // namespace
}  // namespace vxm
