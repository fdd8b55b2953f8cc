#include "render/device.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace term {

namespace {
std::atomic<uint64_t> s_devices{0};

bool same(const QuadInstance& a, const QuadInstance& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How far ahead in either list shared quads are looked for after a difference, and how many
// comparisons a frame may spend on looking before it counts as changed all over (a scroll
// moves every quad: drawing it whole costs less than finding that out).
constexpr size_t kLookAhead = 32;
constexpr size_t kLookBudget = size_t(1) << 18;
}  // namespace

// Any quads the two lists share in the same order may be left out of the damage: a pixel that
// no other quad touches is covered by the same quads, in the same order, in both frames. The
// pairing is found greedily, the nearest shared pair first.
PixelRect quads_damage(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after, int w, int h) {
  const PixelRect whole{0, 0, w, h};
  PixelRect box{w, h, 0, 0};
  auto add = [&](const QuadInstance& q) {
    const int x0 = std::max(int(q.x0), 0), y0 = std::max(int(q.y0), 0);
    const int x1 = std::min(int(q.x1), w), y1 = std::min(int(q.y1), h);
    if (x1 <= x0 || y1 <= y0) return;  // draws nothing
    box = {std::min(box.x0, x0), std::min(box.y0, y0), std::max(box.x1, x1), std::max(box.y1, y1)};
  };
  const size_t nb = before.size(), na = after.size();
  size_t i = 0, j = 0, spent = 0;
  while (i < nb && j < na) {
    if (same(before[i], after[j])) {
      i++, j++;
      continue;
    }
    // Two shared quads in a row end the difference, so that one met again by chance (a blank
    // cell's colour) does not pair the rest out of step.
    size_t skip_b = 1, skip_a = 1;
    bool found = false;
    for (size_t d = 1; d <= kLookAhead && !found; d++)
      for (size_t k = 0; k <= d; k++) {
        const size_t bi = i + k, aj = j + d - k;
        if (bi >= nb || aj >= na) continue;
        spent++;
        if (!same(before[bi], after[aj])) continue;
        if (bi + 1 < nb && aj + 1 < na && !same(before[bi + 1], after[aj + 1])) continue;
        skip_b = k, skip_a = d - k, found = true;
        break;
      }
    if (spent > kLookBudget) return whole;
    for (size_t k = 0; k < skip_b; k++) add(before[i + k]);
    for (size_t k = 0; k < skip_a; k++) add(after[j + k]);
    i += skip_b, j += skip_a;
    if (box == whole) return whole;
  }
  for (; i < nb; i++) add(before[i]);
  for (; j < na; j++) add(after[j]);
  return box.empty() ? PixelRect{} : box;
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
