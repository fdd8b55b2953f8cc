/*
 * Feeds command lines to the listen guard under a group chat id and checks which are refused and
 * with what finding. The rows pair servers that listen widely with the same programs bound to
 * loopback, and add clients that merely mention an address. A final check shows that an ordinary
 * chat may run a command the table refuses.
 */
#include <gtest/gtest.h>

#include "hxcmd.h"

namespace vxm {
namespace {

TEST(HxGuardListen, GroupChatsNeverListenOnEveryInterface) {
  struct tc {
    const char* cmd;
    const char* finding;  // empty: runs
  };
  const tc cases[] = {
      {"python -m http.server 8000", "`python -m http.server`"},
      {"python3 -m http.server 8000", "`python3 -m http.server`"},
      {"python3 -m http.server 8000 --bind 127.0.0.1", ""},
      {"python3 -m http.server --bind 0.0.0.0", "`python3 -m http.server --bind 0.0.0.0`"},
      {"npm run dev -- --host", "`npm --host`"},
      {"vite --host 127.0.0.1", ""},
      {"uvicorn app:app --host 0.0.0.0", "`uvicorn --host 0.0.0.0`"},
      {"npx -y http-server -p 8080", "`http-server` (every interface unless -a 127.0.0.1)"},
      {"npx serve -l tcp://127.0.0.1:3000", ""},
      {"npx serve -l 3000", "`serve` (every interface unless -l tcp://127.0.0.1:PORT)"},
      {"nc -lvp 4444", "`nc -l`"},
      {"nc -l 127.0.0.1 4444", ""},
      {"nc example 80", ""},
      {"socat TCP-LISTEN:8080,fork,bind=127.0.0.1 -", ""},
      {"socat TCP-LISTEN:8080,fork -", "`socat TCP-LISTEN:8080`"},
      {"php -S 0.0.0.0:8000", "`php 0.0.0.0:8000`"},
      {"php -S :8000", "`php -S :8000`"},
      {"php -S localhost:8000", ""},
      {"curl --host 0.0.0.0", ""},
      {"node -e \"require('http').createServer(f).listen(3000)\"",
       "a server whose .listen() names no host (every interface)"},
      {"node -e \"s.listen(3000, 'localhost')\"", ""},
      {"python3 -c \"HTTPServer(('', 8000), H)\"", "a Python HTTPServer on '' (every interface)"},
      {"httpd -p 8080", ""},
      {"timeout 30 python3 -m http.server", "`python3 -m http.server`"},
      {"ruby -run -e httpd . -p 8000", "`ruby -run -e httpd`"},
      {"busybox httpd -p 127.0.0.1:8080", ""},
  };
  for (const auto& c : cases) {
    std::string got = hxGuardListen("gc-team", c.cmd, "linux");
    if (!*c.finding) {
      EXPECT_EQ(got, "") << c.cmd;
      continue;
    }
    // Including the text after the finding makes the match exact at both ends, so a finding with
    // extra words fails.
    EXPECT_TRUE(got.starts_with(std::string("not run: ") + c.finding + " would listen on all of this computer's"))
        << c.cmd << " -> " << got;
  }
  EXPECT_EQ(hxGuardListen("c1", "python3 -m http.server 8000", "linux"), "");
}

}  // namespace
}  // namespace vxm
