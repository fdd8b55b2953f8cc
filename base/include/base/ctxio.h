// Reads that a Context can end: a task blocked reading a terminal or a pipe stops when its
// owner stops, instead of taking one more read of input that is no longer its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/context.h"
#include "base/io.h"

namespace base {

/// A reader whose reads can also end with a Context.
class CtxReader : public Reader {
 public:
  /// Like `read`, but once `ctx` ends first it returns the Context's error and consumes nothing.
  virtual Result<size_t> readCtx(const Context& ctx, std::span<char> buf) = 0;
  Result<size_t> read(std::span<char> buf) override { return readCtx(Context::background(), buf); }
};

/// `readCtx` when `r` is a CtxReader; else a plain read, which the Context cannot end.
Result<size_t> readWith(const Context& ctx, Reader& r, std::span<char> buf);

/// A descriptor it does not own, read only once it is readable (poll on it and on the
/// Context's descriptor), so an ended Context leaves the bytes for the next reader.
class FdCtxReader final : public CtxReader {
 public:
  explicit FdCtxReader(int fd) : fd_(fd) {}
  Result<size_t> readCtx(const Context& ctx, std::span<char> buf) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

/// Another reader seen through one Context: every `read` is `readWith(ctx, ...)`. For code
/// that takes a plain Reader.
class BoundReader final : public Reader {
 public:
  BoundReader(Context ctx, std::shared_ptr<Reader> r) : ctx_(std::move(ctx)), r_(std::move(r)) {}
  Result<size_t> read(std::span<char> buf) override { return readWith(ctx_, *r_, buf); }
  int fd() const override { return r_->fd(); }

 private:
  Context ctx_;
  std::shared_ptr<Reader> r_;
};

/// Bytes given back first, then the reader behind: input one reader took and did not use,
/// handed to the next one in its order.
class PrefixReader final : public CtxReader {
 public:
  PrefixReader(std::string first, std::shared_ptr<Reader> r) : first_(std::move(first)), r_(std::move(r)) {}
  Result<size_t> readCtx(const Context& ctx, std::span<char> buf) override;
  int fd() const override { return r_->fd(); }

 private:
  std::mutex mu_;
  std::string first_;
  std::shared_ptr<Reader> r_;
};

/// What `copyAhead` moved and what ended it: the reader's end (no error), the reader's error,
/// the writer's error (`writeFailed`) or the Context's.
struct CopyAheadResult {
  int64_t bytes = 0;
  Error err;
  bool writeFailed = false;
};

/// Copies `r` to `w` with the reads on a thread of their own, up to `pieces` reads of at most
/// `piece` bytes ahead of the writes: a reader and a writer that both cost time (opening and
/// sealing, say) run side by side instead of taking turns. Each read is written as it came,
/// so a short piece is never held back for more. A writer that stops taking bytes fills the
/// pieces and so stops the reading. When the writing fails or `ctx` ends, `unblock` is called
/// to end a read that may be waiting (closing the source, say); the reads have ended when it
/// returns. The buffers are left unfilled, so a short copy touches only the pages it uses.
CopyAheadResult copyAhead(const Context& ctx, Reader& r, Writer& w, const std::function<void()>& unblock,
                          size_t piece = 256 << 10, size_t pieces = 4);

}  // namespace base
