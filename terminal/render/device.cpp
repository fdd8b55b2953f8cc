#include "render/device.h"

#include <atomic>
#include <cstring>

namespace term {

namespace {
std::atomic<uint64_t> s_devices{0};
}

RenderDevice::RenderDevice() : serial(++s_devices) {}

QuadRecorder::QuadRecorder() = default;

void QuadRecorder::begin_frame(int w, int h, uint32_t clear_rgb) {
  quads.clear();
  image_draws.clear();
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

uint32_t QuadRecorder::image_make(int w, int h, const uint8_t*) {
  if (fail_images || w < 1 || h < 1) return 0;
  images_made++;
  images.push_back({uint32_t(images_made), w, h});
  return uint32_t(images_made);
}

void QuadRecorder::image_free(uint32_t image) {
  for (size_t i = 0; i < images.size(); i++)
    if (images[i].id == image) {
      images.erase(images.begin() + long(i));
      images_freed++;
      return;
    }
}

uint32_t QuadRecorder::stream_image_make(int w, int h) {
  if (fail_images || w < 1 || h < 1) return 0;
  images_made++;
  images.push_back({uint32_t(images_made), w, h, true});
  return uint32_t(images_made);
}

bool QuadRecorder::stream_image_write(uint32_t image, int w, int h, const uint8_t* bgra) {
  stream_writes++;
  if (fail_writes) return false;
  for (const Image& i : images)
    if (i.id == image && i.stream && i.w == w && i.h == h) {
      written.assign(bgra, bgra + size_t(w) * size_t(h) * 4);
      return true;
    }
  return false;
}

bool QuadRecorder::draw_image(uint32_t image, const QuadInstance& q) {
  image_draws.push_back({image, q, quads.size()});
  return true;
}

bool QuadRecorder::present() {
  presents++;
  return true;
}

}  // namespace term
