/*
 * Adapts file descriptors and in-memory strings to one read and write interface, where failures
 * come back as values and a read of zero bytes tells readAll that the input has ended.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

#include "plat/fd.h"

namespace base {

const Error errEOF = newError("EOF");

Result<size_t> FdReader::read(std::span<char> buf) {
  plat::IoResult r = plat::readSome(fd_, buf);
  if (r.err) return std::unexpected(errorf("read: {}", r.err.text()));
  return static_cast<size_t>(r.n);
}

Error FdWriter::write(std::string_view data) {
  plat::IoResult r = plat::writeAll(fd_, data);
  if (r.err) return errorf("write: {}", r.err.text());
  return {};
}

Error BufferWriter::write(std::string_view data) {
  std::lock_guard lk(mu_);
  buf_.append(data);
  return {};
}

std::string BufferWriter::str() const {
  std::lock_guard lk(mu_);
  return buf_;
}

Result<size_t> StringReader::read(std::span<char> buf) {
  size_t n = std::min(buf.size(), s_.size() - pos_);
  std::memcpy(buf.data(), s_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::string> readAll(Reader& r, size_t limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    auto n = r.read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never outgrows the limit. With a limit of 10, 8 bytes held
    // and 2 more pass; 3 more fail and the text gathered so far is dropped.
    if (out.size() + *n > limit) return std::unexpected(newError("input too long"));
    out.append(buf, *n);
  }
}

}  // namespace base
