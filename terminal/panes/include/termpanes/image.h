// Pictures of pages: PNG, JPEG, WebP and GIF (its first frame) decoded to 32-bit pixels, never
// larger than the caps, and scaled down by area averaging.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace panes {

/// The largest side and the most pixels a picture may have; a larger one is refused from its
/// header, before anything is allocated for it.
inline constexpr uint32_t kImageMaxSide = 16384;
inline constexpr uint64_t kImageMaxPixels = 64ull << 20;
/// The most encoded bytes a picture may have.
inline constexpr size_t kImageMaxBytes = 32u << 20;

struct Picture {
  std::vector<uint8_t> pixels;  ///< 4 bytes a pixel, rows top down
  uint32_t width = 0, height = 0;
  uint32_t natural_width = 0, natural_height = 0;  ///< before scaling
};

/// Decodes `bytes` to RGBA (premultiplied when asked), scaled so that no side passes
/// `max_side` (0 no limit); false for no picture it knows, a broken one, or one over the caps.
bool wic_decode(std::string_view bytes, uint32_t max_side, bool premultiplied, Picture& out);

/// A screencast frame (JPEG) straight to BGRA with straight alpha; false when it is none.
bool decode_frame(std::string_view jpeg, Picture& out);

}  // namespace panes
