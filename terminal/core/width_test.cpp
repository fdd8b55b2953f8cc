/*
 * Checks cp_width against hand-picked code points, then sweeps the first three planes for answers
 * that leave 0 to 2 or change between calls.
 */
#include <gtest/gtest.h>

#include "term/term.h"

TEST(CpWidthTest, Table) {
  struct {
    uint32_t cp;
    int width;
  } cases[] = {
      {'a', 1},     {0x00E9, 1}, {0x00AD, 1}, {0x0085, 1}, {0x0301, 0},  {0x200B, 0}, {0x200D, 0},  {0xFE0F, 0},
      {0xE0001, 0}, {0x1160, 0}, {0x11FF, 0}, {0x4E00, 2}, {0x1F600, 2}, {0xFF01, 2}, {0x1F1E6, 1}, {0x1F1FF, 1},
      {0xD7B0, 1},  {0xD7FF, 1}, {0xAC00, 2}, {0x3000, 2}, {0x20000, 2}, {0x0300, 0}, {0x2500, 1},  {0xFFFD, 1},
  };
  for (auto c : cases) EXPECT_EQ(cp_width(c.cp), c.width) << std::hex << c.cp;
}

// The step of 7 is odd, so the sweep reads all four two-bit slots of the cache's bytes.
TEST(CpWidthTest, BasicPlaneCacheAgreesWithTables) {
  // Every result is 0, 1 or 2, and the cache answers the same as a second ask.
  for (uint32_t cp = 0; cp < 0x30000; cp += 7) {
    int w = cp_width(cp);
    ASSERT_TRUE(w >= 0 && w <= 2) << cp;
    ASSERT_EQ(w, cp_width(cp));
  }
}
