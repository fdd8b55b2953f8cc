/*
 * Runs wb_url over a table of inputs with their exact results, then checks two searches against
 * the kSearch prefix. The table covers trimming, local hosts, file paths, letter case and refused
 * schemes.
 */
#include "termpanes/url.h"

#include <gtest/gtest.h>

namespace {

TEST(BrowserUrl, TextBecomesAnAddressOrIsRefused) {
  const std::string search(panes::kSearch);
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"", "vexmoor:welcome"},
      {"  \t ", "vexmoor:welcome"},
      {"vexmoor:welcome", "vexmoor:welcome"},
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"example.com", "https://example.com"},
      {"  example.com/a b \r\n", "https://example.com/a b"},
      {"https://example.com/a b", "https://example.com/a b"},
      {"HTTP://Example.com", "HTTP://Example.com"},
      {"javascript:alert(1)", nullptr},
      {"ftp://x", nullptr},
      {"http://", nullptr},
      {"http:///x", nullptr},
      {"C:\\x y.txt", "file:///C:/x%20y.txt"},
      {"/tmp/a#b?c%d", "file:///tmp/a%23b%3Fc%25d"},
      {"chrome://settings", "chrome://settings"},
      {"chrome://flags", nullptr},
      {"about:blank", "about:blank"},
      {"about:config", nullptr},
      {"data:text/html,<p>x", "data:text/html,<p>x"},
      {"data:image/png;base64,AA", nullptr},
      {"a\tb", nullptr},
      {"x\x7f", nullptr},
      {"host:abc/x", nullptr},
  };
  for (const Case& c : cases) {
    // A preset value shows that a refusal leaves `out` untouched.
    std::string out = "unchanged";
    bool ok = panes::wb_url(c.in, out);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(out, "unchanged") << c.in;
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, c.want) << c.in;
    }
  }
  std::string out;
  ASSERT_TRUE(panes::wb_url("hello world", out));
  EXPECT_EQ(out, search + "hello+world");
  // The letter é is the two bytes C3 A9 in UTF-8, and each is escaped by itself. The & and = are
  // escaped too, so they stay part of the searched text instead of starting another query
  // parameter.
  ASSERT_TRUE(panes::wb_url("caf\xc3\xa9&x=1", out));
  EXPECT_EQ(out, search + "caf%C3%A9%26x%3D1");
}

}  // namespace
