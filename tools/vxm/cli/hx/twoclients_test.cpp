// Two clients in one process, each bound to its own config folder, as a desk host serving
// two accounts holds them: every file a client reads or writes is in its own folder.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/io.h"
#include "core/client.h"
#include "core/hello.h"
#include "core/links.h"
#include "core/login.h"
#include "core/loginstore.h"
#include "harness/home_world.h"
#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "hx/hx.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// Both clients are copies of one base client and so share its server; their folder is the only
// thing that keeps their files apart. A test that finds a file in the other folder, or in the
// run's own, has caught code that takes its path from somewhere other than the client's settings.
class TwoClients : public vxmtest::HomeWorld {
 protected:
  TwoClients() : HomeWorld("vxm-twoclients-", {"VEXMOOR_CONFIG_DIR", "VEXMOOR_CREDENTIALS", "VXM_CONTAIN_HIDE"}) {}

  void SetUp() override {
    // Comes first, as the folders below are placed under root.
    HomeWorld::SetUp();
    base = newClientWith(std::make_shared<base::StringReader>(""), std::make_shared<base::BufferWriter>(),
                         std::make_shared<base::BufferWriter>());
    for (const char* name : {"a", "b"}) {
      auto c = base->copy();
      c->settings.configDir = root + "/" + name;
      // Has to follow the line above: the store is built from the settings, and the copied one was
      // made before configDir was set.
      c->store = storeOf(c->settings);
      clients.push_back(std::move(c));
    }
  }

  std::unique_ptr<client> base;
  std::vector<std::unique_ptr<client>> clients;
  // Begins with a slash because it is appended to root. The tests use it to show that nothing
  // falls back to the default folder.
  const std::string home = "/home/.config/vexmoor";  // the run's own folder, under root
};

TEST_F(TwoClients, InstallIdAndHelloAreEachFoldersOwn) {
  std::string ids[2];
  for (int i = 0; i < 2; i++) {
    // The first call makes the id and writes it to the folder with a line break; the second loop
    // then proves that it is read back and not made anew.
    ids[i] = installID(*clients[i]);
    ASSERT_EQ(ids[i].size(), 24u);
    EXPECT_EQ(*base::readFile(configDirOf(clients[i]->settings) + "/install-id"), ids[i] + "\n");
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_FALSE(fs::exists(root + home + "/install-id"));
  // Asked again, each reads its own back; the hello of each carries it.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(installID(*clients[i]), ids[i]);
    EXPECT_NE(helloValue(*clients[i]).find("id=" + ids[i]), std::string::npos) << helloValue(*clients[i]);
  }
}

TEST_F(TwoClients, LoginsAreSavedInTheirOwnStore) {
  for (int i = 0; i < 2; i++) {
    client& c = *clients[i];
    // save returns an error value, so false means it worked.
    ASSERT_FALSE(c.store->save(credentials{c.server, "refresh-" + std::to_string(i), "access", 0, ""}));
  }
  for (int i = 0; i < 2; i++) {
    const std::string dir = root + (i == 0 ? "/a" : "/b");
    // name() is a text for people, the path with a note after it, so the file itself is checked
    // separately.
    EXPECT_EQ(clients[i]->store->name(), dir + "/credentials.dpapi (sealed for this user)");
    EXPECT_TRUE(fs::exists(dir + "/credentials.dpapi"));
    // Both logins are saved for the same server, so a shared store would return "refresh-1" for
    // both clients.
    EXPECT_EQ(clients[i]->store->load(clients[i]->server)->RefreshToken, "refresh-" + std::to_string(i));
  }
  // Stricter than looking for one file: the default folder must not even have been created.
  EXPECT_FALSE(fs::exists(root + home));
}

TEST_F(TwoClients, EndedAndLentLoginsStayInTheirFolder) {
  client& a = *clients[0];
  client& b = *clients[1];
  const std::string server = a.server;
  EXPECT_EQ(lendEndedPath(a), root + "/a/ended-login.json");
  ASSERT_NE(links().desk, nullptr);
  // Called through the links table rather than directly, so the test also covers that the table is
  // filled in. The address ends up in the record, and 5 is its time.
  links().desk->keepEnded(a, credentials{server, "refresh-a", "", 0, "a@x.y"}, 5);
  EXPECT_TRUE(fs::exists(root + "/a/ended-login.json"));
  EXPECT_FALSE(fs::exists(root + "/b/ended-login.json"));
  ASSERT_TRUE(lendLoadEnded(a, server));
  EXPECT_EQ(lendLoadEnded(a, server)->RefreshToken, "refresh-a");
  // The server matches, so what makes this empty is that b's folder has no record.
  EXPECT_FALSE(lendLoadEnded(b, server));

  links().desk->markLent(b, true);
  EXPECT_TRUE(lentLogin(root + "/b"));
  EXPECT_FALSE(lentLogin(root + "/a"));
  EXPECT_FALSE(lentLogin(root + home));
  // Turning the mark off deletes the file, since its mere presence is what lentLogin reports.
  links().desk->markLent(b, false);
  EXPECT_FALSE(fs::exists(lentLoginPath(root + "/b")));
}

TEST_F(TwoClients, ToolsKeepTheirOwnClientsKeysAndLabels) {
  // Both folders are enrolled: each holds device keys its own client's tools must not read.
  for (const char* name : {"a", "b"}) {
    // These files are enough for rcEnrolledIn to count the folder as enrolled, which is checked
    // below.
    fs::create_directories(root + "/" + name + "/remote/ab12cd34");
    std::ofstream(root + "/" + name + "/remote/ab12cd34/sealed.bin") << "keys";
  }
  fs::create_directories(root + "/proj");
  for (int i = 0; i < 2; i++) {
    const std::string own = i == 0 ? "a" : "b";
    // The tools are rooted above both config folders, so the key file lies within their reach by
    // path, and the refusal has to come from the rule about remote control's folder.
    auto made = newHostTools(root, clients[i]->settings);
    ASSERT_TRUE(made) << made.error().text();
    hostTools& t = **made;
    t.enabled = true;
    // Every request is approved, so a refusal below cannot be put down to a missing approval.
    t.approve = [](const std::string&, bool) { return std::string("once"); };
    EXPECT_EQ(t.configFolder(), root + "/" + own);
    EXPECT_TRUE(rcEnrolledIn(t.configFolder()));
    auto r = t.execute(base::Context::background(), {{"tool", "read"}, {"path", own + "/remote/ab12cd34/sealed.bin"}});
    EXPECT_EQ(r["error"], "remote control's folder is not open to any tool") << r.dump();
  }

  // Opening the chat's folder labels it in the registry of the client that opened it.
  std::string proj = fs::canonical(root + "/proj").string();
  // The label is stored under the real path, so proj is made canonical first; a temporary folder
  // reached through a link would not match otherwise.
  auto [notice, err] = rcLabelLowChat(configDirOf(clients[1]->settings), proj);
  EXPECT_EQ(notice, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(*rcLabelsIn(root + "/b"), (std::map<std::string, std::string>{{proj, "open"}}));
  // Only client b opened the folder, so the registries of a and of the run's own folder read as
  // empty maps.
  EXPECT_TRUE(rcLabelsIn(root + "/a")->empty());
  EXPECT_TRUE(rcLabelsIn(root + home)->empty());
}

}  // namespace
}  // namespace vxm
