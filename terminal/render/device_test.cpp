#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "render/device.h"

namespace term {
namespace {

constexpr int kW = 64, kH = 48;

QuadInstance quad(int x0, int y0, int x1, int y1, uint8_t colour, uint16_t u0 = kSolid) {
  QuadInstance q{};
  q.x0 = int16_t(x0), q.y0 = int16_t(y0), q.x1 = int16_t(x1), q.y1 = int16_t(y1);
  q.u0 = u0;
  q.r = colour, q.a = 255;
  return q;
}

// A pixel as the quads drawn over it in order make it: every field of each quad counts, and
// so does their order (as with blending and glyphs of the atlas).
std::vector<uint64_t> paint(const std::vector<QuadInstance>& quads) {
  std::vector<uint64_t> px(size_t(kW) * kH, 1);
  for (const QuadInstance& q : quads) {
    uint64_t h = 1469598103934665603ull;
    const auto* b = reinterpret_cast<const uint8_t*>(&q);
    for (size_t i = 0; i < sizeof q; i++) h = (h ^ b[i]) * 1099511628211ull;
    for (int y = std::max(int(q.y0), 0); y < std::min(int(q.y1), kH); y++)
      for (int x = std::max(int(q.x0), 0); x < std::min(int(q.x1), kW); x++) {
        uint64_t& p = px[size_t(y) * kW + size_t(x)];
        p = p * 31 + h;
      }
  }
  return px;
}

// Every pixel where the two frames differ lies inside the damage.
void expect_covers(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after,
                   const std::vector<PixelRect>& ds, const char* what) {
  const std::vector<uint64_t> a = paint(before), b = paint(after);
  int outside = 0;
  for (int y = 0; y < kH; y++)
    for (int x = 0; x < kW; x++)
      if (a[size_t(y) * kW + size_t(x)] != b[size_t(y) * kW + size_t(x)] &&
          std::none_of(ds.begin(), ds.end(),
                       [&](const PixelRect& d) { return x >= d.x0 && x < d.x1 && y >= d.y0 && y < d.y1; }))
        outside++;
  EXPECT_EQ(outside, 0) << what;
}

void expect_covers(const std::vector<QuadInstance>& before, const std::vector<QuadInstance>& after, const PixelRect& d,
                   const char* what) {
  expect_covers(before, after, std::vector<PixelRect>{d}, what);
}

// Boxes drawn apart must neither touch (their shared pixels would be drawn twice) nor pass the
// number asked for.
void expect_apart(const std::vector<PixelRect>& ds, size_t most, const char* what) {
  EXPECT_LE(ds.size(), most) << what;
  for (size_t i = 0; i < ds.size(); i++) {
    EXPECT_FALSE(ds[i].empty()) << what;
    for (size_t j = i + 1; j < ds.size(); j++)
      EXPECT_FALSE(ds[i].x0 <= ds[j].x1 && ds[j].x0 <= ds[i].x1 && ds[i].y0 <= ds[j].y1 && ds[j].y0 <= ds[i].y1)
          << what << ": boxes " << i << " and " << j << " touch";
  }
}

// A screen of text: a background, a glyph quad per cell of 4 x 6 pixels, then a cursor.
std::vector<QuadInstance> screen() {
  std::vector<QuadInstance> q{quad(0, 0, kW, 6, 9)};
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 16; c++)
      if ((r * 7 + c * 3) % 5) q.push_back(quad(c * 4, r * 6, c * 4 + 4, r * 6 + 6, uint8_t(1 + c % 3), uint16_t(r)));
  q.push_back(quad(8, 18, 12, 24, 200));
  return q;
}

TEST(QuadsDamage, SmallEditsDamageOnlyWhatTheyTouch) {
  const std::vector<QuadInstance> base = screen();
  const QuadInstance glyph = quad(40, 18, 44, 24, 7, 3), cursor = quad(44, 18, 48, 24, 200);
  struct Case {
    const char* what;
    std::vector<QuadInstance> after;
    PixelRect want;
  };
  std::vector<Case> cases;
  cases.push_back({"the same frame", base, {}});
  {
    // A typed character: its glyph joins row 3, the cursor moves on from (8, 18).
    auto a = base;
    a.insert(a.begin() + 50, glyph);
    a.back() = cursor;
    cases.push_back({"a typed character", a, {8, 18, 48, 24}});
  }
  {
    auto a = base;
    a.erase(a.begin() + 20);
    cases.push_back({"a deleted glyph", a, {base[20].x0, base[20].y0, base[20].x1, base[20].y1}});
  }
  {
    auto a = base;
    a[30].r = 99;
    cases.push_back({"a recoloured glyph", a, {a[30].x0, a[30].y0, a[30].x1, a[30].y1}});
  }
  {
    auto a = base;
    a.insert(a.begin(), quad(0, 0, 0, 10, 5));  // draws nothing
    cases.push_back({"an empty quad", a, {}});
  }
  for (const Case& c : cases) {
    const PixelRect d = quads_damage(base, c.after, kW, kH);
    EXPECT_EQ(d, c.want) << c.what << ": " << d.x0 << "," << d.y0 << "," << d.x1 << "," << d.y1;
    expect_covers(base, c.after, d, c.what);
  }
  // Every row moved up by one: all of it, without a long look.
  auto scrolled = base;
  for (QuadInstance& q : scrolled) q.y0 = int16_t(q.y0 - 6), q.y1 = int16_t(q.y1 - 6);
  std::vector<QuadInstance> many, moved;
  for (int i = 0; i < 20000; i++) many.push_back(quad(i % kW, i / kW % kH, i % kW + 1, i / kW % kH + 1, uint8_t(i)));
  for (QuadInstance q : many) q.r = uint8_t(q.r + 1), moved.push_back(q);
  EXPECT_EQ(quads_damage(many, moved, kW, kH), (PixelRect{0, 0, kW, kH}));
  expect_covers(base, scrolled, quads_damage(base, scrolled, kW, kH), "a scroll");
}

TEST(QuadsDamage, RandomEditsNeverLeaveAChangedPixelOutside) {
  std::mt19937 rnd(7);
  auto pick = [&](int n) { return int(rnd() % unsigned(n)); };
  for (int round = 0; round < 300; round++) {
    std::vector<QuadInstance> before;
    // Few colours and places: alike quads at other places in the list are common.
    for (int i = pick(60); i > 0; i--) {
      int x = pick(16) * 4, y = pick(8) * 6;
      before.push_back(quad(x, y, x + 4 + pick(2) * 4, y + 6, uint8_t(pick(3))));
    }
    std::vector<QuadInstance> after = before;
    for (int e = pick(6); e > 0; e--) {
      const int at = after.empty() ? 0 : pick(int(after.size()));
      int x = pick(16) * 4, y = pick(8) * 6;
      switch (pick(4)) {
        case 0: after.insert(after.begin() + at, quad(x, y, x + 4, y + 6, uint8_t(pick(3)))); break;
        case 1:
          if (!after.empty()) after.erase(after.begin() + at);
          break;
        case 2:
          if (!after.empty()) after[size_t(at)].r = uint8_t(pick(3));
          break;
        default:
          if (after.size() > 1) std::swap(after[size_t(at)], after[size_t(pick(int(after.size())))]);
      }
    }
    expect_covers(before, after, quads_damage(before, after, kW, kH), "random edits");
    for (size_t most : {size_t(1), size_t(2), size_t(4)}) {
      const std::vector<PixelRect> ds = quads_damage_boxes(before, after, kW, kH, most);
      expect_covers(before, after, ds, "random edits, apart");
      expect_apart(ds, most, "random edits");
    }
  }
}

// Two changes in opposite corners (a pane's clock and a row of the side panel) are drawn as two
// small boxes, not as the rectangle around both; the same frame twice draws nothing.
TEST(QuadsDamage, ChangesFarApartAreDrawnApart) {
  const std::vector<QuadInstance> base = screen();
  std::vector<QuadInstance> after = base;
  after.push_back(quad(0, 0, 4, 6, 50));
  after.push_back(quad(60, 42, 64, 48, 51));
  const std::vector<PixelRect> ds = quads_damage_boxes(base, after, kW, kH, 4);
  ASSERT_EQ(ds.size(), 2u);
  expect_covers(base, after, ds, "two corners");
  expect_apart(ds, 4, "two corners");
  EXPECT_EQ(quads_damage(base, after, kW, kH), (PixelRect{0, 0, 64, 48}));
  EXPECT_TRUE(quads_damage_boxes(base, base, kW, kH, 4).empty());
  // Past the number asked for, the nearest boxes become one and still cover every change.
  after.push_back(quad(60, 0, 64, 6, 52));
  after.push_back(quad(0, 42, 4, 48, 53));
  after.push_back(quad(28, 24, 32, 30, 54));
  const std::vector<PixelRect> three = quads_damage_boxes(base, after, kW, kH, 3);
  expect_covers(base, after, three, "five changes in three boxes");
  expect_apart(three, 3, "five changes");
}

}  // namespace
}  // namespace term
