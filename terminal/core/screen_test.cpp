#include <gtest/gtest.h>

#include "term/term.h"

TEST(ScreenTest, Placeholder) {
  Term t;
  ASSERT_EQ(term_init(&t, 80, 24), 1);
  term_free(&t);
}
