// What the tab views' files share: their timing constants and the few helpers more than one
// of them uses (views.cpp: slots and clock; views_place.cpp: placement and animation;
// views_reflow.cpp: the text around the views).
#pragma once

#include <cstdint>

#include "render/views.h"

namespace term::tv {

constexpr uint32_t kShowMs = 10000, kFadeMs = 300;
constexpr uint32_t kSettleMs = 450, kAfterMoveMs = 2000, kMoveFadeMs = 300, kInputPauseMs = 700;
constexpr int kTimer = 7;
constexpr int kMinHeight[kViewSlots] = {3, 2, 4, 4, 4, 4};

/// Ends a view's move animation and forgets its settling.
void clear_anim(TabView& v);
bool same(const TvRect& a, const TvRect& b);
/// The sooner of two waits, 0 standing for none.
uint32_t min0(uint32_t a, uint32_t b);
/// A card's wish for a frame: the next whole second of its countdown, or the next fade step.
uint32_t card_delay(const TabView& v, int s, uint32_t now);
/// Arms the views' timer for `ms` (0 stops it).
void arm(uint32_t ms);
/// The shown text changed under the views: the ink spans are read again.
void ink_spans_changed();

}  // namespace term::tv
