#include "render/device.h"

#include <cstring>

namespace term {

QuadRecorder::QuadRecorder() = default;

void QuadRecorder::begin_frame(int w, int h, uint32_t clear_rgb) {
  quads.clear();
  frames++;
  width = w;
  height = h;
  clear = clear_rgb;
}

bool QuadRecorder::draw(const QuadInstance* q, int count) {
  quads.insert(quads.end(), q, q + count);
  batches++;
  return true;
}

void QuadRecorder::upload_slot(int slot, const uint8_t* bitmap) {
  if (atlas.empty()) atlas.resize(size_t(kAtlasSize) * kAtlasSize);
  int x0 = slot % kSlotsPerRow * kSlotSize, y0 = slot / kSlotsPerRow * kSlotSize;
  for (int y = 0; y < kSlotSize; y++)
    std::memcpy(&atlas[size_t(y0 + y) * kAtlasSize + x0], bitmap + y * kSlotSize, kSlotSize);
  uploads++;
}

bool QuadRecorder::read_pixels(std::vector<uint8_t>&, int&, int&) { return false; }

bool QuadRecorder::present() {
  presents++;
  return true;
}

}  // namespace term
