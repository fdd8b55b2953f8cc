#include "base/ctxio.h"

#include <algorithm>
#include <cstring>

#include "plat/fd.h"

namespace base {

Result<size_t> readWith(const Context& ctx, Reader& r, std::span<char> buf) {
  if (auto* cr = dynamic_cast<CtxReader*>(&r)) return cr->readCtx(ctx, buf);
  if (ctx.done()) return std::unexpected(ctx.err());
  return r.read(buf);
}

Result<size_t> FdCtxReader::readCtx(const Context& ctx, std::span<char> buf) {
  for (;;) {
    if (ctx.done()) return std::unexpected(ctx.err());
    int fds[2] = {fd_, ctx.fd()};
    int ready = plat::pollReadable(fds, -1);
    if (ready == 1 || ctx.done()) return std::unexpected(ctx.err());
    if (ready == 0) {
      plat::IoResult r = plat::readSome(fd_, buf);
      if (r.err.is(plat::errWouldBlock)) continue;  // another reader took it first
      if (r.err) return std::unexpected(errorf("read: {}", r.err.text()));
      return static_cast<size_t>(r.n);
    }
    // A poll that failed: read as a plain reader would, so the error is the read's.
    plat::IoResult r = plat::readSome(fd_, buf);
    if (r.err) return std::unexpected(errorf("read: {}", r.err.text()));
    return static_cast<size_t>(r.n);
  }
}

Result<size_t> PrefixReader::readCtx(const Context& ctx, std::span<char> buf) {
  {
    std::lock_guard lk(mu_);
    if (!first_.empty()) {
      size_t n = std::min(buf.size(), first_.size());
      std::memcpy(buf.data(), first_.data(), n);
      first_.erase(0, n);
      return n;
    }
  }
  return readWith(ctx, *r_, buf);
}

}  // namespace base
