// The socket's client against a desk host that serves "xd.sock" in this process, and against
// a server that answers nothing or something that is no answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agents/record.h"
#include "agents/xdcall.h"
#include "base/io.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "plat/fs.h"
#include "plat/net.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

class XdCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/xdcall-").value_or("");
    ASSERT_FALSE(dir.empty());
    plat::setEnv("VEXMOOR_XD", "1");
    plat::setEnv("VEXMOOR_XD_DIR", dir + "/xd");
  }
  void TearDown() override {
    plat::unsetEnv("VEXMOOR_XD");
    plat::unsetEnv("VEXMOOR_XD_DIR");
    fs::remove_all(dir);
  }
  std::string dir;
};

TEST_F(XdCallTest, ARealHostsRepliesAndRefusals) {
  auto out = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, std::make_shared<base::BufferWriter>());
  auto host = std::make_unique<deskHost>(*c, out);
  host->stateDir = dir + "/state";
  host->home = dir;
  std::thread serve([&] { host->xdServe(); });
  auto end = std::chrono::steady_clock::now() + 5s;
  while (host->xdSockNow().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(host->xdSockNow().empty());

  json r;
  ASSERT_FALSE(xdCall(&r, 5s, {{"op", "list"}}));
  EXPECT_EQ(r, json::parse(R"({"ok":true,"sessions":[]})"));
  EXPECT_FALSE(xdCall(nullptr, 5s, {{"op", "logins"}}));
  struct {
    json req;
    std::string want;
  } cases[] = {
      {{{"op", "bogus"}}, "unknown op \"bogus\""},
      {{{"op", "stop"}, {"id", "t3"}}, "no session \"t3\" on this device"},
      {{{"op", "account"}, {"id", "t3"}}, "no Claude session \"t3\" on this device"},
      {{{"op", "start"}, {"provider", "claude"}, {"after", 42}}, "--after-pid needs --resume SID"},
      {{{"op", "start"}, {"provider", "nope"}}, "unknown provider \"nope\""},
      {{{"op", "pin"}, {"provider", "claude"}, {"sid", "../x"}}, "no such session"},
  };
  for (const auto& k : cases) {
    base::Error err = xdCall(&r, 5s, k.req);
    EXPECT_EQ(err ? err.text() : "", k.want) << k.req;
  }

  host->cancel();
  serve.join();
  host->shutdown();
}

TEST_F(XdCallTest, ACloseWithoutAReplyAndAReplyThatSaysNothing) {
  auto l = xdListen("xd.sock");
  ASSERT_TRUE(l) << l.error().text();
  struct {
    std::string reply, want;
  } cases[] = {
      {"", "the connection closed without an answer"},
      {"{\"ok\":false}\n", "the desktop app did not answer"},
      {"not json\n", "the desktop app did not answer"},
      {"{\"ok\":false,\"error\":\"busy\"}\n", "busy"},
  };
  for (const auto& k : cases) {
    std::thread server([&] {
      auto fd = plat::unixAccept(l->fd.get());
      if (!fd) return;
      char buf[256];
      (void)plat::recvSome(fd->get(), buf, sizeof buf);
      if (!k.reply.empty()) (void)plat::sendSome(fd->get(), k.reply.data(), k.reply.size());
    });
    base::Error err = xdCall(nullptr, 5s, {{"op", "list"}});
    server.join();
    EXPECT_EQ(err ? err.text() : "", k.want) << k.reply;
  }
}

}  // namespace
}  // namespace vxm
