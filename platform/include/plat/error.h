// A failed call of the platform as a value: what the typed forms of the platform's calls
// return in place of a bare error number or a negative descriptor.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace plat {

/// The text of an error value ("no such file or directory" style, as strerror gives); the
/// platform's own, for `SysError::text`.
std::string errnoText(int err);

// The error values the platform's calls return, by name: code above the platform compares
// with these and never spells a system's own codes.
extern const int errNotFound;    ///< no such file or folder
extern const int errExists;      ///< the name is taken
extern const int errWouldBlock;  ///< nothing now; try again later (also a lock someone holds)
extern const int errNotDir;      ///< a path step is not a folder
extern const int errIsDir;       ///< a folder where a file was wanted
extern const int errAccess;      ///< access denied
extern const int errPerm;        ///< operation not permitted
extern const int errLoop;        ///< a symbolic link where none may be
extern const int errCanceled;    ///< given up when asked to
extern const int errTimedOut;    ///< given up when the time ran out
extern const int errNoProcess;   ///< no such process (or no longer the one meant)
extern const int errIO;          ///< input/output error (a terminal whose other side is gone)
extern const int errRefused;     ///< a connection refused: nothing listens at that address

/// The system's error value of a failed call; empty (false) when the call worked. Compare it
/// with the named values above (`errNotFound`...), never with a system's own codes.
class SysError {
 public:
  SysError() = default;
  explicit SysError(int code) : code_(code) {}
  /// What a std::filesystem call reported, as the same value.
  explicit SysError(const std::error_code& ec) : code_(ec.value()) {}

  explicit operator bool() const { return code_ != 0; }
  /// Whether it is the named value.
  bool is(int named) const { return code_ != 0 && code_ == named; }
  /// "no such file or directory" style, as the system words it.
  std::string text() const { return errnoText(code_); }
  /// The system's own number, for a report that quotes it ("code 0x12"); 0 when empty.
  /// Decisions compare with `is`, never with this.
  int number() const { return code_; }

 private:
  int code_ = 0;
};

/// A value, or the error of the call that could not make it.
template <class T>
using SysResult = std::expected<T, SysError>;

/// Result of a raw read or write: the bytes moved, and the error that stopped it (empty when
/// none). A failed call may still have moved some bytes (a short write).
struct IoResult {
  long n = 0;
  SysError err;
};

}  // namespace plat
