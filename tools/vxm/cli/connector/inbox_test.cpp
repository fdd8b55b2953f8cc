#include <gtest/gtest.h>

#include "core/client.h"
#include "inbox.h"

namespace vxm {
namespace {

TEST(ReportInbox, OnlyIdsOfTheServicesForm) {
  struct row {
    const char* id;
    bool ok;
  } rows[] = {{"br_0123456789abcdef", true},   {"br_0123456789abcde", false},
              {"br_0123456789abcdef0", false}, {"br_0123456789ABCDEF", false},
              {"BR_0123456789abcdef", false},  {"br_0123", false},
              {"br_0123456789abcdeg", false},  {"", false},
              {"br_/../../etc/passw", false}};
  for (const auto& r : rows) EXPECT_EQ(rcReportIDValid(r.id), r.ok) << r.id;
}

TEST(ReportInbox, TextsLoseWhatCannotBeSeen) {
  struct row {
    std::string in;
    size_t n;
    std::string want;
  } rows[] = {
      {"a\r\nb\rc\n", 100, "a\nb\nc"},
      {"  x\u200dy\u202ez\x1b[31m\x7f\u0085\uFFFD\u2028\u2029\ue000 ", 100, "xyz[31m"},
      {"tab\tkept", 100, "tab\tkept"},
      {"\u00e9t\u00e9!", 2, "\u00e9t ... (the rest is in the report file)"},
      {"abc", 3, "abc"},
  };
  for (const auto& r : rows) EXPECT_EQ(rcReportBody(r.in, r.n), r.want) << r.in;
  EXPECT_EQ(rcReportLine(" one\r\ntwo\n", 100), "one two");
  std::string long5000(5000, 'm');
  EXPECT_EQ(rcReportBody(long5000, 4000), std::string(4000, 'm') + " ... (the rest is in the report file)");
}

TEST(ReportInbox, TheTypedTextPointsToTheFiles) {
  auto c = newClientWith(nullptr, nullptr, nullptr);
  c->server = "https://vexmoor.example";
  auto report = nlohmann::json::parse(
      R"({"body":{"kind":"feature"},"created_at":1700000000,"build":"b1","device":"pc","message":"Add\r\nit\u200b"})");
  EXPECT_EQ(rcReportText(*c, "br_0123456789abcdef", report, "/in/r.json", "/in/r.png", "https://vexmoor.example/admin"),
            "[vxm report push, from vexmoor.example] New feature request br_0123456789abcdef "
            "(2023-11-14 22:13:20Z, b1, pc):\nAdd\nit\nReport: /in/r.json\nScreenshot: /in/r.png\n"
            "Admin: https://vexmoor.example/admin");
  auto bare = nlohmann::json::parse(R"({"created_at":0,"message":"m","body":{"kind":"reply"}})");
  EXPECT_EQ(rcReportText(*c, "br_1", bare, "/r", "", "javascript:alert(1)"),
            "[vxm report push, from vexmoor.example] New reported reply br_1:\nm\nReport: /r");
  EXPECT_NE(rcReportText(*c, "br_1", nlohmann::json::object(), "/r", "", "ftp://x").find("New bug report br_1:"),
            std::string::npos);
}

}  // namespace
}  // namespace vxm
