/*
 * Table and randomized tests of the text helpers. Fixed cases pin the exact output of quoting,
 * durations, timestamps and character classes, while findText is compared with
 * std::string_view::find on generated input.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <random>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"sidebar", "\"sidebar\""},
      {"a\"b\\", R"("a\"b\\")"},
      {"\n\t\x07\x7f", R"("\n\t\a\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "\"caf\xc3\xa9 \xe4\xb8\xad\""},
      {"\xc2\x85", R"("\u0085")"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

// 15min keeps its zero seconds, 1500ns moves up to microseconds with a fraction, and a negative
// value gets its sign in front.
TEST(Text, DurationLikeGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string out;
  } cases[] = {
      {0s, "0s"},   {15min, "15m0s"},         {1500ms, "1.5s"}, {250ms, "250ms"},   {3723s, "1h2m3s"},
      {-2s, "-2s"}, {1500ns, "1.5\xc2\xb5s"}, {7ns, "7ns"},     {90min, "1h30m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.out);
}

TEST(Text, Rfc3339AndFields) {
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1700000000), "2023-11-14T22:13:20Z");
  // Leading, repeated and trailing blanks must not produce empty fields.
  EXPECT_EQ(fields("  a \t b\nc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(trimSpace("  x y \n"), "x y");
}

TEST(Text, Utf8Decoding) {
  EXPECT_TRUE(validUTF8("caf\xc3\xa9"));
  EXPECT_FALSE(validUTF8("\xc0\x80"));      // overlong
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(sanitizeUTF8("a\xffz"), "a\xef\xbf\xbdz");
  auto [cp, n] = decodeRune("\xf0\x9f\x98\x80");
  EXPECT_EQ(cp, 0x1F600u);
  // All four bytes belong to one character, so a caller advances by 4.
  EXPECT_EQ(n, 4u);
}

TEST(Text, CombiningMarks) {
  // Mn and Me join the character before them; Mc (spacing marks), letters and ZWJ do not.
  const struct {
    char32_t cp;
    bool mark;
  } cases[] = {{0x301, true}, {0x308, true},  {0x20DD, true},  {0x1AB0, true},  {0xE0100, true},
               {'e', false},  {0x903, false}, {0x200D, false}, {0x4E2D, false}, {0x2FF, false}};
  // The code point is printed in hex on failure, since the table alone does not say which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(isCombiningMark(c.cp), c.mark) << std::hex << uint32_t(c.cp);
}

TEST(Text, ControlRunes) {
  // C0, DEL, C1 and the bidi embeddings, overrides, isolates and marks; letters, blanks, joiners
  // and the characters beside each range are shown.
  const struct {
    char32_t cp;
    bool control;
  } cases[] = {{0x00, true},    {0x1B, true},    {0x0D, true},    {0x7F, true},    {0x80, true},    {0x85, true},
               {0x9B, true},    {0x9F, true},    {0x202A, true},  {0x202E, true},  {0x2066, true},  {0x2069, true},
               {0x200E, true},  {0x200F, true},  {0x061C, true},  {' ', false},    {'~', false},    {0xA0, false},
               {0xE9, false},   {0x2029, false}, {0x202F, false}, {0x2065, false}, {0x206A, false}, {0x200D, false},
               {0x05D0, false}, {0x1F600, false}};
  for (const auto& c : cases) EXPECT_EQ(controlRune(c.cp), c.control) << std::hex << uint32_t(c.cp);
}

TEST(Text, FindTextAgreesWithFind) {
  // Words at every offset around the 16-byte blocks, at the ends, overlapping themselves, and
  // first and last bytes that match without the middle.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; round++) {
    // Lengths from 0 to 299 fall on both sides of the 64-byte limit below which findText uses no
    // blocks.
    size_t n = rng() % 300;
    std::string s(n, 'a');
    // Only four different characters are drawn, so partial matches and repeated words come up
    // often.
    for (auto& c : s) c = "ab\"x"[rng() % 4];
    size_t m = rng() % 6;
    std::string w(m, 'a');
    for (auto& c : w) c = "ab\"x"[rng() % 4];
    // About half the rounds plant the word where it fits; longer words would otherwise seldom be
    // found.
    if (m > 0 && n >= m && rng() % 2) {
      size_t at = rng() % (n - m + 1);
      s.replace(at, m, w);
    }
    // from reaches n + 1, one past the end, where both searches must report nothing.
    size_t from = n ? rng() % (n + 2) : 0;
    EXPECT_EQ(base::findText(s, w, from), std::string_view(s).find(w, from)) << s << " / " << w << " from " << from;
  }
  std::string big(100000, 'r');
  // The word starts at 99990, too near the end for a full block of either width, so the loop after
  // the blocks must find it.
  big.replace(99990, 8, "tool_use");
  EXPECT_EQ(base::findText(big, "tool_use"), 99990u);
  // Starting one byte later skips the only occurrence.
  EXPECT_EQ(base::findText(big, "tool_use", 99991), std::string_view::npos);
  // The t matches at 0, but the bytes after it do not.
  EXPECT_EQ(base::findText("t...e", "tee"), std::string_view::npos);
}

}  // namespace
}  // namespace base
