// A failed call of the platform as a value: what the typed forms of the platform's calls
// return in place of a bare error number or a negative descriptor.
#pragma once

#include <expected>
#include <string>

#include "plat/fd.h"

namespace plat {

/// The system's error value of a failed call; empty (false) when the call worked. Compare it
/// with the named values of plat/fd.h (`errNotFound`...), never with a system's own codes.
class SysError {
 public:
  SysError() = default;
  explicit SysError(int code) : code_(code) {}

  explicit operator bool() const { return code_ != 0; }
  /// Whether it is the named value.
  bool is(int named) const { return code_ != 0 && code_ == named; }
  /// "no such file or directory" style, as the system words it.
  std::string text() const { return errnoText(code_); }

 private:
  int code_ = 0;
};

/// A value, or the error of the call that could not make it.
template <class T>
using SysResult = std::expected<T, SysError>;

}  // namespace plat
