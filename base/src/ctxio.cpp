/*
 * Reads that stop when a Context ends, and a copy that reads ahead of its writer. readWith uses a
 * reader's own readCtx where it has one, and otherwise can only check the Context before a plain
 * read that may block. copyAhead runs the reads on a second thread and passes buffers round two
 * channels, full ones to the writer and spare ones back.
 */
#include "base/ctxio.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/chan.h"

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
    // Index 1 is the Context's descriptor. done() is asked again because both may be ready at
    // once, and an ended Context must leave the bytes unread.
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

CopyAheadResult copyAhead(const Context& ctx, Reader& r, Writer& w, const std::function<void()>& unblock, size_t piece,
                          size_t pieces) {
  struct chunk {
    std::unique_ptr<char[]> buf;
    size_t n = 0;
  };
  pieces = std::max<size_t>(pieces, 1);
  Chan<chunk> full{pieces}, spare{pieces};
  Error readErr;
  std::jthread reader([&] {
    size_t made = 0;
    for (;;) {
      std::optional<chunk> c = spare.tryRecv();
      if (!c && made < pieces) {
        // A new buffer is made only when none is spare, so at most `pieces` exist and a short copy
        // may need just one.
        c = chunk{std::make_unique_for_overwrite<char[]>(piece)};
        made++;
      }
      if (!c) c = spare.recv(ctx);
      if (!c) break;
      auto n = r.read(std::span<char>(c->buf.get(), piece));
      if (!n) readErr = n.error();
      if (!n || *n == 0) break;
      c->n = *n;
      if (!full.send(ctx, std::move(*c))) break;
    }
    // Tells the writing loop that no more chunks will come.
    full.close();
  });
  CopyAheadResult out;
  for (;;) {
    std::optional<chunk> c = full.recv(ctx);
    if (!c) break;
    if (Error e = w.write(std::string_view(c->buf.get(), c->n))) {
      out.err = e;
      out.writeFailed = true;
      break;
    }
    out.bytes += static_cast<int64_t>(c->n);
    (void)spare.trySend(std::move(*c));
  }
  // The queue is closed only once the reads have ended; else the reader may wait on its
  // source or for room, and both waits are ended here.
  if (!full.closed()) {
    if (unblock) unblock();
    full.close();
    spare.close();
  }
  reader.join();
  // readErr belongs to the reader thread until the join. A write error wins over a read error, and
  // that over the Context's end.
  if (!out.err) out.err = readErr ? readErr : ctx.done() ? ctx.err() : Error{};
  return out;
}

}  // namespace base
