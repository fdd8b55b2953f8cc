// The two filters of outside text: what reaches the terminal and what leaves in a report.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ask.h"
#include "base/codec.h"
#include "base/io.h"
#include "base/json.h"
#include "bug.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "service/service.h"
#include "sidebar.h"
#include "svc.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

TEST(ServiceText, TermCleanKeepsNoControlOrReordering) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\tb\nc", "a\tb\nc"},
      {"\033]0;pwned\007title", "]0;pwnedtitle"},
      {"\033[2J\033[31mred", "[2J[31mred"},
      {"cr\rover", "crover"},
      {"bs\b\x7f", "bs"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 31m"},
      {"rtl \xe2\x80\xae"
       "gnp.exe",
       "rtl gnp.exe"},
      {"iso \xe2\x81\xa6x\xe2\x81\xa9", "iso x"},
      {"bad \xff\xfe", "bad \xef\xbf\xbd\xef\xbf\xbd"},
      {"8-bit csi \x9b"
       "2J",
       "8-bit csi \xef\xbf\xbd"
       "2J"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93", "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(termClean(c.in), c.out) << base::encodeHex(c.in);
}

TEST(ServiceText, ScrubRemovesTokensAndKeys) {
  const std::vector<std::string> known = {"vxa_knownaccess1", "short7x", "refresh-token-value"};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abcdefghijklmnopqrst", "Authorization: Bearer [removed]"},
      {"token=abcdefghijkl", "token=[removed]"},
      {"TOKEN: 'abc.def_ghi~jkl+/='", "TOKEN: '[removed]'"},
      {"mytoken=\"abcdefghijklmnop\"", "mytoken=\"[removed]\""},
      {"token=short", "token=short"},
      {"login vxa_0123456789ab done", "login [removed] done"},
      {"vxr_0123456789abcdef", "[removed]"},
      {"xvxa_0123456789ab", "xvxa_0123456789ab"},
      {"vxw_0123456789a", "vxw_0123456789a"},
      {"git password=vxg_0123456789abcdef0123", "git password=[removed]"},
      {"project vxp_0123456789abcdef left", "project [removed] left"},
      {"key sk-abcdefghijklmnop_-12", "key [removed]"},
      {"ghp_abcdefghijklmnopqrst and gho_abcdefghijklmnopqrst", "[removed] and [removed]"},
      {"ghx_abcdefghijklmnopqrst", "ghx_abcdefghijklmnopqrst"},
      {"hf_abcdefghijklmnopqrstu", "[removed]"},
      {"jwt eyJhbGciOiJI.eyJzdWIiOjEy.c2lnbmF0dXJl", "jwt [removed]"},
      {"my refresh-token-value here", "my [token removed] here"},
      {"vxa_knownaccess1vxa_knownaccess1", "[token removed][token removed]"},
      {"short7x stays", "short7x stays"},
      {"nothing secret", "nothing secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubText(c.in, known), c.out) << c.in;

  // Keys, numbers and other values stay; texts at every depth are scrubbed.
  json v = {{"token", "vxa_0123456789ab"}, {"n", 5}, {"list", {"ghp_abcdefghijklmnopqrst", true, nullptr}}};
  scrub(v, known);
  EXPECT_EQ(v, (json{{"token", "[removed]"}, {"n", 5}, {"list", {"[removed]", true, nullptr}}}));
}

}  // namespace
}  // namespace vxm
