#include "box/bufread.h"

#include <cstring>

#include "base/io.h"

namespace vxm {

const base::Error errTooLong = base::newError("frame too long");
const base::Error errUnexpectedEOF = base::newError("unexpected EOF");

base::Error bufReader::fill() {
  if (start_ == end_) start_ = end_ = 0;
  // The held bytes move to the front once less than half the buffer is free, so every read
  // of the source asks for a large piece, not for the few bytes left at the end.
  if (start_ > 0 && buf_.size() - end_ < buf_.size() / 2) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  auto r = fn_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!r) return r.error();
  if (*r == 0) return base::errEOF;
  end_ += *r;
  return {};
}

base::Result<std::string_view> bufReader::want(size_t n) {
  while (buffered() < n) {
    // What is held is less than one piece the caller wants, so moving it to the front is cheap
    // and lets the read ask for all the room there is.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    auto r = fn_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(base::errEOF);
    end_ += *r;
  }
  return std::string_view(buf_.data() + start_, end_ - start_);
}

base::Result<std::string> bufReader::readLine(size_t max) {
  std::string line;
  for (;;) {
    const char* p = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
    size_t take = p ? static_cast<size_t>(p - (buf_.data() + start_)) + 1 : end_ - start_;
    if (line.size() + take > max) return std::unexpected(errTooLong);
    line.append(buf_.data() + start_, take);
    start_ += take;
    if (p) return line;
    if (base::Error e = fill()) return std::unexpected(e);
  }
}

base::Result<std::string> bufReader::readLineCut(size_t max, bool& cut) {
  cut = false;
  std::string line;
  for (;;) {
    const char* p = static_cast<const char*>(std::memchr(buf_.data() + start_, '\n', end_ - start_));
    size_t take = p ? static_cast<size_t>(p - (buf_.data() + start_)) + 1 : end_ - start_;
    if (!cut && line.size() + take > max) {
      line.append(buf_.data() + start_, max - line.size());
      cut = true;
    } else if (!cut) {
      line.append(buf_.data() + start_, take);
    }
    start_ += take;
    if (p) return line;
    if (base::Error e = fill()) return std::unexpected(e);
  }
}

base::Result<std::string> bufReader::readFull(size_t n) {
  // Each read fills only the part still missing, and the buffer grows with what has come
  // (doubling, up to n): a frame costs time in proportion to its size however small the reads
  // that bring it, and a box that announces a large frame and then trickles gets no more
  // memory than it sent.
  constexpr size_t kFirst = 64 << 10;
  std::string out;
  size_t have = std::min(n, buffered());
  out.resize(std::max(have, std::min(n, kFirst)));
  std::memcpy(out.data(), buf_.data() + start_, have);
  start_ += have;
  while (have < n) {
    if (n - have < buf_.size() / 2) {
      // A short rest comes through the buffer: one large read brings it and what follows it.
      if (base::Error e = fill()) return std::unexpected(e == base::errEOF ? errUnexpectedEOF : e);
      size_t take = std::min(n - have, buffered());
      if (have + take > out.size()) out.resize(std::min(n, std::max(have + take, out.size() * 2)));
      std::memcpy(out.data() + have, buf_.data() + start_, take);
      start_ += take;
      have += take;
      continue;
    }
    if (have == out.size()) out.resize(std::min(n, out.size() * 2));
    auto r = fn_(std::span<char>(out.data() + have, out.size() - have));
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return std::unexpected(errUnexpectedEOF);
    have += *r;
  }
  return out;
}

base::Result<size_t> bufReader::read(std::span<char> out) {
  if (buffered() == 0) {
    if (out.size() >= buf_.size()) return fn_(out);
    if (base::Error e = fill()) {
      if (e == base::errEOF) return size_t{0};
      return std::unexpected(e);
    }
  }
  size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

}  // namespace vxm
