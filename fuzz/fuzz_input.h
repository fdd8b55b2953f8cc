// Helpers the fuzz targets share: the input as readers that hand it out in pieces whose sizes
// the input itself chooses, so a parser meets every split of its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace fuzzin {

/// The input after its first byte, handed out in pieces of (first byte % 61 + 1) bytes.
struct pieces {
  std::string_view rest;
  size_t piece = 1;

  pieces(const uint8_t* data, size_t size) {
    if (size == 0) return;
    piece = data[0] % 61 + 1;
    rest = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  size_t next(std::span<char> out) {
    size_t n = std::min({piece, out.size(), rest.size()});
    std::copy_n(rest.data(), n, out.data());
    rest.remove_prefix(n);
    return n;
  }
};

/// A base::Reader over `pieces`.
class pieceReader final : public base::Reader {
 public:
  explicit pieceReader(pieces p) : p_(p) {}
  base::Result<size_t> read(std::span<char> buf) override { return p_.next(buf); }

 private:
  pieces p_;
};

/// Writes nothing anywhere.
class nullWriter final : public base::Writer {
 public:
  base::Error write(std::string_view) override { return {}; }
};

inline std::string_view text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzzin
