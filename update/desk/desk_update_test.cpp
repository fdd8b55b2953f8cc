// The desktop app's update files as another local process may leave them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "deskupdate/desk_update.h"
#include "plat/fs.h"

namespace {

TEST(DeskUpdateFiles, RequestLines) {
  struct Case {
    std::string text, verb, id;
    bool ok;
  } cases[] = {
      {"now 0123456789ab\n", "now", "0123456789ab", true},
      {"check abc", "check", "abc", true},
      {"status\n", "status", "", true},
      {"", "", "", false},
      {" \n\t", "", "", false},
      {"frobnicate-the-whole-thing 12", "frobnicate-", "12", true},         // verb cut at 11
      {"now " + std::string(100, 'a'), "now", std::string(47, 'a'), true},  // id cut, file read to 79
      {"now ab\"c\\d", "now", "", true},                                    // an id that would need escapes
      {"now \x01\x02", "now", "", true},
      {std::string(200, 'x') + " id", std::string(11, 'x'), "", true},  // nothing past 79 bytes
  };
  for (const auto& c : cases) {
    std::string verb, id;
    EXPECT_EQ(un_parse_req(c.text, verb, id), c.ok) << c.text;
    EXPECT_EQ(verb, c.verb) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(DeskUpdateFiles, LastLines) {
  std::string from, to, req;
  long long when = 0;
  ASSERT_TRUE(un_parse_last("1.0.0 9.9.9 1767225600 0123456789ab\n", from, to, when, req));
  EXPECT_EQ(from, "1.0.0");
  EXPECT_EQ(to, "9.9.9");
  EXPECT_EQ(when, 1767225600);
  EXPECT_EQ(req, "0123456789ab");
  ASSERT_TRUE(un_parse_last("1.0.0 9.9.9 5 -", from, to, when, req));
  EXPECT_EQ(req, "");
  EXPECT_FALSE(un_parse_last("1.0.0 9.9.9", from, to, when, req));
  EXPECT_FALSE(un_parse_last("", from, to, when, req));
  EXPECT_FALSE(un_parse_last("1.0.0 9.9.9 soon x", from, to, when, req));
  ASSERT_TRUE(un_parse_last(std::string(300, '1') + " 2 3 4", from, to, when, req));
  EXPECT_EQ(from.size(), 47u);
}

// The request and result files as another local process may leave them: whatever is there
// goes, read or not, so nothing stays to be met again at every tick.
TEST(DeskUpdateFiles, EveryFileIsTakenAwayAndOnlySmallPlainOnesRead) {
  auto made = plat::makeTempDir(plat::tempDir() + "/deskupdfiles.");
  ASSERT_TRUE(made.has_value());
  const std::string dir = *made, outside = dir + "/outside";
  ASSERT_FALSE(base::writeFileAtomic(outside, "now 0123456789ab\n"));
  struct Case {
    std::string name;
    size_t limit;
    std::function<void(const std::string&)> make;
    int got;
    std::string text;
  } cases[] = {
      {"update-now.req", 79, [](const std::string&) {}, 0, ""},
      {"update-now.req", 79, [](const std::string& p) { (void)base::writeFileAtomic(p, "check abc\n"); }, 1,
       "check abc\n"},
      {"update-now.req", 79, [](const std::string& p) { (void)base::writeFileAtomic(p, std::string(79, 'x')); }, 1,
       std::string(79, 'x')},
      {"update-now.req", 79,
       [](const std::string& p) { (void)base::writeFileAtomic(p, "now " + std::string(76, 'a')); }, 2, ""},
      {"update-now.last", 299,
       [](const std::string& p) { (void)base::writeFileAtomic(p, "1.0.0 9.9.9 5 " + std::string(286, 'a')); }, 2, ""},
      {"update-now.req", 79, [&](const std::string& p) { std::filesystem::create_symlink(outside, p); }, 2, ""},
      {"update-now.req", 79, [](const std::string& p) { std::filesystem::create_directory(p); }, 2, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    c.make(path);
    std::string text = "left over";
    EXPECT_EQ(un_take_file(path, c.limit, text), c.got) << c.name << " " << c.got;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.name << " " << c.got;
  }
  // The link went; what it named did not.
  EXPECT_EQ(*base::readFile(outside), "now 0123456789ab\n");
  std::filesystem::remove_all(dir);
}

TEST(DeskUpdateFiles, EscapesNeverCut) {
  EXPECT_EQ(un_escape("a\"b\\c\n\x1f", 100), "a\\\"b\\\\c\\u000a\\u001f");
  EXPECT_EQ(un_escape("\xc3\xa9", 100), "\xc3\xa9");
  EXPECT_EQ(un_escape("abc\"", 3), "abc");
  EXPECT_EQ(un_escape("ab\"c", 3), "ab\\\"");                         // the escape that reaches the cap is whole
  EXPECT_EQ(un_escape(std::string(1000, '\x01'), 593).size(), 594u);  // 99 escapes of 6: the first past 593
}

TEST(DeskUpdateFiles, ResultRecordOrderAndEscapes) {
  un_facts_rec f;
  f.running = "1.0.0";
  f.latest = "9.9.9";
  f.released = "01 Jan 2026";
  f.notes = "say \"hi\"";
  f.verdict = 2;
  std::string j = un_json(f, 4, "1.0.0", "9.9.9", "line \"q\"", "id1", "", 42);
  EXPECT_EQ(j,
            "{\"copies\":\"\",\"phase\":\"ready\",\"from\":\"1.0.0\",\"to\":\"9.9.9\",\"line\":\"line \\\"q\\\"\","
            "\"req\":\"id1\",\"version\":\"1.0.0\",\"latest\":\"9.9.9\",\"released\":\"01 Jan 2026\","
            "\"notes\":\"say \\\"hi\\\"\",\"verdict\":\"available\",\"pid\":42}\n");
}

}  // namespace
