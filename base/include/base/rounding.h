// Roundings of a double to a whole number, the same values as std::floor, std::ceil and
// std::round, but without the C math library: the compiler may leave those as calls into libm,
// and vxm is linked so that it loads no libm at start (docs/startup.md).
#pragma once

#include <cmath>
#include <cstdint>

namespace base {

namespace detail {
// 2^52: every double of at least this size is already whole.
inline constexpr double kAllWhole = 4503599627370496.0;

// Towards zero, keeping the sign of a zero; NaN, the infinities and large values unchanged.
inline double towardZero(double x) {
  if (!(x > -kAllWhole && x < kAllWhole)) return x;
  return std::copysign(static_cast<double>(static_cast<int64_t>(x)), x);
}
}  // namespace detail

/// The largest whole number not above `x`, as std::floor.
inline double floorOf(double x) {
  double t = detail::towardZero(x);
  return t > x ? t - 1 : t;
}

/// The smallest whole number not below `x`, as std::ceil.
inline double ceilOf(double x) {
  double t = detail::towardZero(x);
  return t < x ? t + 1 : t;
}

/// The nearest whole number, halves away from zero, as std::round.
inline double roundHalfAway(double x) {
  double t = detail::towardZero(x);
  double rest = x - t;  // exact: the fraction's bits are x's own
  if (rest >= 0.5) return t + 1;
  if (rest <= -0.5) return t - 1;
  return t;
}

}  // namespace base
