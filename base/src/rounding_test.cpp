/*
 * Holds floorOf, ceilOf and roundHalfAway to the results of std::floor, std::ceil and std::round,
 * first on chosen edge values and then on many generated ones. The comparison is on bits, so the
 * sign of a zero counts.
 */
#include "base/rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace base {
namespace {

// The same bits as the C library's answer: a zero keeps its sign, a NaN stays a NaN.
void expectSame(double got, double want, double x, const char* what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << "(" << x << ")";
    return;
  }
  // With == the values 0.0 and -0.0 would pass as equal; ceil(-0.3), for one, has to be -0.0.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << what << "(" << x << ") = " << got << ", want " << want;
}

void expectAll(double x) {
  expectSame(floorOf(x), std::floor(x), x, "floorOf");
  expectSame(ceilOf(x), std::ceil(x), x, "ceilOf");
  expectSame(roundHalfAway(x), std::round(x), x, "roundHalfAway");
}

TEST(Rounding, AsTheCLibraryAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  // Adding 0.5 to 0.49999999999999994 gives 1.0 in a double, so rounding by floor(x + 0.5) would
  // answer 1 instead of 0. From 4503599627370496 (2^52) upwards a double has no fraction left, and
  // 4503599627370495.5 is the last half below it.
  const double edges[] = {0.0,
                          -0.0,
                          0.5,
                          -0.5,
                          1.5,
                          -1.5,
                          2.5,
                          -2.5,
                          0.49999999999999994,
                          -0.49999999999999994,
                          std::nextafter(0.5, 1.0),
                          1e-300,
                          -1e-300,
                          std::numeric_limits<double>::denorm_min(),
                          0.7,
                          -0.3,
                          99.5,
                          123456789.5,
                          4503599627370495.5,
                          -4503599627370495.5,
                          4503599627370496.0,
                          4503599627370497.0,
                          9007199254740993.0,
                          1e300,
                          -1e300,
                          inf,
                          -inf,
                          std::numeric_limits<double>::quiet_NaN()};
  for (double x : edges) expectAll(x);
}

TEST(Rounding, AsTheCLibraryOverManyValues) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> small(-1000, 1000);
  std::uniform_int_distribution<int> exponent(-60, 70);
  for (int i = 0; i < 20000; i++) {
    expectAll(small(rng));
    expectAll(std::ldexp(small(rng), exponent(rng)));
    // Halves and their neighbours, where a rounding goes one way or the other.
    double half = std::floor(small(rng)) + 0.5;
    expectAll(half);
    // For a half of 2.5, the neighbour below rounds to 2 and the one above to 3.
    expectAll(std::nextafter(half, 0.0));
    expectAll(std::nextafter(half, 2000.0));
  }
}

}  // namespace
}  // namespace base
