#include "core/hello.h"

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/io.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"

namespace vxm {
namespace {

TEST(Hello, ModelFromFirmwareStrings) {
  struct Case {
    std::string maker, product, family, want;
  };
  const Case cases[] = {
      {"Dell Inc.", "XPS 13 9310", "", "Dell XPS 13 9310"},
      {"Dell Inc.", "Dell XPS 13", "", "Dell XPS 13"},
      {"LENOVO", "20XW0055GE", "ThinkPad X1 Carbon Gen 9", "LENOVO ThinkPad X1 Carbon Gen 9"},
      {"Microsoft Corporation", "Surface Laptop 4", "", "Surface Laptop 4"},
      {"ASUS", "To Be Filled By O.E.M.", "", ""},
      {"ASUS", "System Product Name", "", ""},
      {"", "Standard PC", "", "Standard PC"},
  };
  for (const auto& c : cases) EXPECT_EQ(modelFrom(c.maker, c.product, c.family), c.want) << c.product;
}

TEST(Hello, FormEncodingAndCrashLine) {
  EXPECT_EQ(formEncode({{"b", "x y&z"}, {"a", "1"}, {"c", ""}}), "a=1&b=x+y%26z");
  EXPECT_EQ(panicLine("\n  \nfatal error: SIGSEGV: segmentation violation\n\nstack:\n#0 main\n"),
            "fatal error: SIGSEGV: segmentation violation");
  EXPECT_EQ(panicLine("stack:\n\n"), "");
}

TEST(ServiceState, SentencesAndTheDownError) {
  struct Case {
    std::string state, message, line;
  };
  const Case cases[] = {
      {"updating", "", "Vexmoor is updating."},     {"updating", "   ", "Vexmoor is updating."},
      {"restarting", "", "Vexmoor is restarting."}, {"weird", "", "Vexmoor is down."},
      {"down", " Back at 3. ", "Back at 3."},
  };
  for (const auto& c : cases) EXPECT_EQ((svcState{c.state, c.message, 0}.line()), c.line);
  base::Error e = errServiceDown(svcState{"down", "Back soon.  ", 0});
  EXPECT_EQ(e.text(), "Back soon. Try again in a few minutes (https://status.vexmoor.com).");
  EXPECT_EQ(exitCodeOf(e).first, 8);
  EXPECT_TRUE(isServiceDown(base::errorf("login: {}", e)));
  EXPECT_FALSE(isServiceDown(coded(8, base::newError("could not reach x"))));
}

TEST(ServiceClient, TokensAndAddressesThatMustNotLeak) {
  for (const char* bad : {"a b", "a\r\nX-Evil: 1", "tab\t", "del\x7f", ""}) EXPECT_EQ(tokenUsable(bad), !*bad) << bad;
  EXPECT_TRUE(tokenUsable("vxa_0123abcd"));
  EXPECT_EQ(base::urlForPeople("https://user:pw@svc.example:8443/api"), "https://svc.example:8443/api");
  EXPECT_EQ(base::urlForPeople("http://127.0.0.1:1"), "http://127.0.0.1:1");
  EXPECT_EQ(base::urlForPeople("http://h/path@x"), "http://h/path@x");
  // A refused token is never sent, and nothing goes out.
  auto out = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, out);
  c->server = "http://127.0.0.1:1";
  base::Error e = call(*c, base::Context::background(), "GET", "/api/me", "x\r\nHost: evil", nullptr, nullptr);
  EXPECT_NE(e.text().find("spaces or control characters"), std::string::npos) << e.text();
}

TEST(ServiceState, WaitRedirectedWritesOneLineAndStopsOnCancel) {
  auto out = std::make_shared<base::BufferWriter>();
  auto c = newClientWith(std::make_shared<base::StringReader>(""), out, out);
  EXPECT_FALSE(svcWait(*c, base::Context::background(), svcState{"updating", "", 0}, std::chrono::milliseconds(1200)));
  EXPECT_EQ(out->str(), "vxm: Vexmoor is updating. Trying again in 1 s.\n");
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_TRUE(base::is(svcWait(*c, ctx, svcState{"down", "", 0}, std::chrono::seconds(30)), base::errCanceled));
}

}  // namespace
}  // namespace vxm
