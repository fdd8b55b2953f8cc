// Byte streams: what a command reads and writes, whatever is behind it (pipe, tty, memory).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

/// The error a Reader gives at the end of its input (when a read must report it as an error).
extern const Error errEOF;

class Reader {
 public:
  virtual ~Reader() = default;
  /// Reads at most buf.size() bytes; 0 means end of input.
  virtual Result<size_t> read(std::span<char> buf) = 0;
  /// The descriptor behind the reader, or -1 (lets callers ask whether it is a terminal).
  virtual int fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  /// Writes all of `data` or fails.
  virtual Error write(std::string_view data) = 0;
  virtual int fd() const { return -1; }
};

/// A reader on a descriptor it does not own.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(std::span<char> buf) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

/// A writer on a descriptor it does not own.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

/// An in-memory writer, safe to share between tasks.
class BufferWriter final : public Writer {
 public:
  Error write(std::string_view data) override;
  std::string str() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

/// A reader over a fixed text.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  std::string s_;
  size_t pos_ = 0;
};

/// Reads until end of input, at most `limit` bytes (more is an error).
Result<std::string> readAll(Reader& r, size_t limit = SIZE_MAX);

}  // namespace base
