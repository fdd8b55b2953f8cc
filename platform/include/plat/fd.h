// File descriptors: the one owner type and the few calls every other layer needs.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "plat/error.h"

namespace plat {

/// Owns one descriptor; closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// One read(2), retried on EINTR. n == 0 is end of input.
IoResult readSome(int fd, std::span<char> buf);
/// Writes all bytes, retrying on EINTR and short writes.
IoResult writeAll(int fd, std::string_view data);
/// The poll(2) event bit of a readable descriptor, for libraries that take poll's bits.
extern const short pollInBit;
/// Waits until `fd` is readable (or one of `fds2` when given); -1 timeout waits forever.
/// Returns the index of the first ready descriptor, -1 on timeout, -2 on error.
int pollReadable(std::span<const int> fds, int timeoutMs);
/// What ended a wait on a descriptor.
enum class Wake {
  ready,      ///< the descriptor is ready (or failed: the next call on it says how)
  timeout,    ///< the time ran out
  cancelled,  ///< the cancel descriptor became readable
  stopped,    ///< the stop descriptor became readable
};

/// A descriptor that becomes readable once `signal` is called; for waking poll loops.
class Event {
 public:
  Event();
  int fd() const { return fd_.get(); }
  void signal();
  /// Clears a pending signal.
  void drain();

 private:
  Fd fd_;
};

/// A pipe pair.
struct Pipe {
  Fd read, write;
};
/// Makes a pipe with both ends close-on-exec.
SysError makePipe(Pipe& out);

/// A close-on-exec duplicate of standard output, after which descriptor 1 is standard error:
/// for a program whose standard output is a channel that stray writes must not reach.
SysResult<Fd> keepStdoutAside();

/// Shuts a socket down both ways so a task blocked reading it wakes up.
void shutdownBoth(int fd);

/// Marks every descriptor above 2 close-on-exec: what this process was handed by whoever
/// started it (a socket, a pipe) never reaches a program it starts, unless passed on purpose.
void closeInheritedOnExec();
/// Closes every descriptor above 2: called first thing by a program that lives long, so a
/// starter that waits for the end of a pipe it handed down is not kept waiting.
void closeInherited();

}  // namespace plat
