/*
 * Checks how errors are wrapped, searched by type and compared.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A node with its own type and a field, so the tests can see that as<> hands back the original
// node and not just its text.
struct statusErr : ErrorNode {
  explicit statusErr(int s) : status(s) {}
  std::string text() const override { return "status " + std::to_string(status); }
  int status;
};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_EQ(as<statusErr>(e), nullptr);
}

TEST(Error, ErrorfWrapsErrorArgumentsAndPrintsTheirText) {
  Error inner = makeError<statusErr>(401);
  Error outer = errorf("refresh: {}", inner);
  EXPECT_EQ(outer.text(), "refresh: status 401");
  ASSERT_NE(as<statusErr>(outer), nullptr);
  // The status is still readable through the wrapper, because errorf kept the Error argument as a
  // cause.
  EXPECT_EQ(as<statusErr>(outer)->status, 401);
  // The text alone does not wrap.
  Error flat = errorf("refresh: {}", inner.text());
  EXPECT_EQ(as<statusErr>(flat), nullptr);
}

TEST(Error, LookupIsOutermostFirstThenDepthFirst) {
  Error a = makeError<statusErr>(1), b = makeError<statusErr>(2), c = makeError<statusErr>(3);
  Error left = errorf("left: {}", a);
  Error both = wrapError("both", {left, b});
  EXPECT_EQ(as<statusErr>(both)->status, 1);
  Error top = wrapError("top", {c});
  Error nested = wrapError("n", {wrapError("x", {both}), top});
  // The search goes n, x, both, left, a and stops at status 1. Going level by level would have met
  // c, with status 3, first.
  EXPECT_EQ(as<statusErr>(nested)->status, 1);
  EXPECT_EQ(as<statusErr>(errorf("{}", c))->status, 3);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  static const Error sentinel = newError("not signed in");
  Error sameText = newError("not signed in");
  EXPECT_TRUE(is(errorf("load: {}", sentinel), sentinel));
  // Both texts are the same, but each newError call makes its own node.
  EXPECT_FALSE(is(sameText, sentinel));
  EXPECT_TRUE(is(Error{}, Error{}));
}

}  // namespace
}  // namespace base
