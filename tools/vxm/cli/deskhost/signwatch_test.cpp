/*
 * Pins down three helpers for sign-in texts: the stage picked from the time left, the shortening
 * of free text to one line, and the sentence meant for other devices. The tests use fixed inputs
 * and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "deskhost/host.h"

namespace vxm {
namespace {

TEST(SignBoxText, TheStageFollowsHowNearTheEndIs) {
  const int64_t now = 1772704800;
  // The upper limits are tested on both sides: 3600 seconds left is still "hour", 3601 is "day".
  // Past 345600, and at or after the end, the stage is empty.
  struct row {
    int64_t in;
    std::string stage;
  } rows[] = {{3600, "hour"},    {3601, "day"}, {86400, "day"}, {86401, "early"},
              {345600, "early"}, {345601, ""},  {0, ""},        {-5, ""}};
  for (const auto& r : rows) EXPECT_EQ(signStage(now + r.in, now), r.stage) << r.in;
  EXPECT_EQ(signStage(0, now), "");
}

TEST(SignBoxText, WordsAreOneLineOfAtMost140Characters) {
  EXPECT_EQ(signWords("  a\n\n b\tc  "), "a b c");
  std::string long150(150, 'x');
  std::string cut = signWords(long150);
  EXPECT_EQ(cut, std::string(139, 'x') + "\u2026");
  std::string wide;
  for (int i = 0; i < 150; i++) wide += "\u00e9";
  std::string wideCut = signWords(wide);
  // 139 two-byte letters plus the three-byte ellipsis make 281 bytes.
  EXPECT_EQ(wideCut.size(), 139 * 2 + 3) << "cut by characters, never inside one";
  EXPECT_EQ(signWords(std::string(140, 'y')), std::string(140, 'y'));
}

TEST(SignBoxText, TheLineForOtherDevices) {
  EXPECT_EQ(signRemote(nullptr), "");
  ojson early = {{"state", "soon"}, {"stage", "early"}, {"ends", 1772704800}};
  EXPECT_EQ(signRemote(&early), "");
  ojson day = {{"state", "soon"}, {"stage", "day"}, {"ends", 1772704800}};
  EXPECT_EQ(signRemote(&day).rfind("Claude sign-in ends ", 0), 0u);
  EXPECT_NE(signRemote(&day).find("M"), std::string::npos);
  ojson ended = {{"state", "ended"}};
  EXPECT_EQ(signRemote(&ended).rfind("Claude sign-in ended. Sign in again on ", 0), 0u);
  ojson back = {{"state", "back"}};
  EXPECT_EQ(signRemote(&back).rfind("Signed in to Claude again. Resend the last message on ", 0), 0u);
}

}  // namespace
}  // namespace vxm
