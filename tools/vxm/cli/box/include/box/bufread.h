// A buffered reader over any read function: lines with a bound, exact byte counts, and plain
// reads that hand out what is buffered first. The remote-control channel reuses it for the relay.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vxm {

class bufReader {
 public:
  using readFn = std::function<base::Result<size_t>(std::span<char>)>;
  bufReader(readFn fn, size_t size) : fn_(std::move(fn)), buf_(size) {}

  /// Up to and including the next "\n". The end of input before it is base::errEOF (a partial
  /// line is dropped); a line longer than `max` is `errTooLong`.
  base::Result<std::string> readLine(size_t max);
  /// As readLine, but a longer line gives its first `max` bytes (without the line end) and
  /// sets `cut`; the rest of it is read and dropped.
  base::Result<std::string> readLineCut(size_t max, bool& cut);
  /// Exactly n bytes; a short read gives the read error or errUnexpectedEOF.
  base::Result<std::string> readFull(size_t n);
  /// Buffered bytes first, else one read of the source.
  base::Result<size_t> read(std::span<char> out);
  /// Bytes held and not yet handed out.
  size_t buffered() const { return end_ - start_; }
  /// At least `n` bytes held (`n` at most `size()`), read as needed: every byte held, seen in
  /// place until the next call that reads. The end of input before them is base::errEOF.
  base::Result<std::string_view> want(size_t n);
  /// Hands out `n` held bytes without copying them.
  void skip(size_t n) { start_ += n; }
  /// The most bytes the reader holds.
  size_t size() const { return buf_.size(); }

 private:
  base::Error fill();
  readFn fn_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

/// A line longer than the bound given to readLine.
extern const base::Error errTooLong;
/// The input ended inside a piece that was announced whole.
extern const base::Error errUnexpectedEOF;

}  // namespace vxm
