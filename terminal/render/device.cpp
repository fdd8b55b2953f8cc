#include "render/device.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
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

namespace {
// Walks the quads the two lists do not share in the same order, handing each to `add` (which
// says whether to stop: the damage is whole already); false when the lists differ too much to
// be worth comparing further. A pixel that no other quad touches is covered by the same quads,
// in the same order, in both frames. The pairing is found greedily, the nearest shared pair
// first.
template <class Add>
bool differing_quads(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after, Add add) {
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
    if (spent > kLookBudget) return false;
    for (size_t k = 0; k < skip_b; k++)
      if (add(before[i + k])) return true;
    for (size_t k = 0; k < skip_a; k++)
      if (add(after[j + k])) return true;
    i += skip_b, j += skip_a;
  }
  for (; i < nb; i++)
    if (add(before[i])) return true;
  for (; j < na; j++)
    if (add(after[j])) return true;
  return true;
}

// The part of a quad inside the target; empty when it draws nothing there.
PixelRect on_target(const QuadInstance& q, int w, int h) {
  return {std::max(int(q.x0), 0), std::max(int(q.y0), 0), std::min(int(q.x1), w), std::min(int(q.y1), h)};
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Overlapping or sharing an edge: drawn apart they would draw the shared pixels twice or leave a
// seam for nothing.
bool touch(const PixelRect& a, const PixelRect& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 && b.y0 <= a.y1;
}

int64_t area(const PixelRect& r) { return int64_t(r.x1 - r.x0) * int64_t(r.y1 - r.y0); }

// Adds `r` to boxes that never touch one another, at most `most` of them: a box it touches takes
// it in, and past `most` the two boxes whose union adds the fewest pixels become one.
void add_box(std::vector<PixelRect>& boxes, PixelRect r, size_t most) {
  for (size_t k = 0; k < boxes.size();) {
    if (touch(boxes[k], r)) {
      r = unite(r, boxes[k]);
      boxes.erase(boxes.begin() + ptrdiff_t(k));
      k = 0;
    } else {
      k++;
    }
  }
  boxes.push_back(r);
  if (boxes.size() <= most) return;
  size_t bi = 0, bj = 1;
  int64_t best = INT64_MAX;
  for (size_t a = 0; a < boxes.size(); a++)
    for (size_t b = a + 1; b < boxes.size(); b++) {
      const int64_t grow = area(unite(boxes[a], boxes[b])) - area(boxes[a]) - area(boxes[b]);
      if (grow < best) best = grow, bi = a, bj = b;
    }
  const PixelRect u = unite(boxes[bi], boxes[bj]);
  boxes.erase(boxes.begin() + ptrdiff_t(bj));
  boxes.erase(boxes.begin() + ptrdiff_t(bi));
  add_box(boxes, u, most);
}
}  // namespace

PixelRect quads_damage(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after, int w, int h) {
  const PixelRect whole{0, 0, w, h};
  PixelRect box{w, h, 0, 0};
  const bool compared = differing_quads(before, after, [&](const QuadInstance& q) {
    const PixelRect r = on_target(q, w, h);
    if (r.empty()) return false;  // draws nothing
    box = unite(box, r);
    return box == whole;
  });
  if (!compared) return whole;
  return box.empty() ? PixelRect{} : box;
}

std::vector<PixelRect> quads_damage_boxes(const std::vector<QuadInstance>& before,
                                          const std::vector<QuadInstance>& after, int w, int h, size_t most) {
  const PixelRect whole{0, 0, w, h};
  std::vector<PixelRect> boxes;
  const bool compared = differing_quads(before, after, [&](const QuadInstance& q) {
    const PixelRect r = on_target(q, w, h);
    if (r.empty()) return false;
    add_box(boxes, r, std::max<size_t>(most, 1));
    return boxes.size() == 1 && boxes[0] == whole;
  });
  if (!compared) return {whole};
  return boxes;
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
