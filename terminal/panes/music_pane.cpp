/*
 * Keeps the state of the music pane and maps its cells to actions. load asks for a list under a
 * new request number, and catalogue_done merges the answer while keeping the current item.
 * Starting is asynchronous: start_player opens a stream, pump later delivers its item_set event,
 * and on_media_set then seeks and plays. want_play_ holds what the user asked for, apart from what
 * the player is doing, so it survives loading and track changes. The owner has to keep calling
 * pump for events and tick for the clock and the step to the next track.
 */
#include "termpanes/music_pane.h"

#include <algorithm>
#include <cmath>

namespace panes {

namespace {

// 7 * 24 * 3600 seconds, the seek limit for an item whose length is unknown.
constexpr double kSevenDays = 604800;

}  // namespace

std::string MusicPane::current_audio() const {
  return valid_current() ? items_[size_t(current_)].audio : std::string();
}

void MusicPane::load() {
  fetching_ = true;
  catalogue_message_.clear();
  fetch_(++request_);
}

void MusicPane::catalogue_done(uint32_t request, std::vector<MusicItem> got) {
  // A newer load has raised request_, so an older answer is dropped before it can touch the list
  // or end the fetching state.
  if (request != request_) return;
  fetching_ = false;
  if (!got.empty()) {
    if (valid_current()) {
      // The item playing stays current, at the end of the new list when the feed dropped it.
      const std::string& audio = items_[size_t(current_)].audio;
      auto it = std::find_if(got.begin(), got.end(), [&](const MusicItem& m) { return m.audio == audio; });
      if (it != got.end()) {
        current_ = static_cast<int>(it - got.begin());
      } else {
        got.push_back(items_[size_t(current_)]);
        current_ = static_cast<int>(got.size()) - 1;
      }
    } else {
      current_ = 0;
    }
    items_ = std::move(got);
    // Fills in the feed's length when none is known; a length already reported by the player is
    // kept.
    if (duration_ == 0) duration_ = items_[size_t(current_)].duration;
    // Play was pressed before there was a list, so it takes effect now.
    if (want_play_ && !player_) start_player();
    if (saved_pending_ && !saved_.audio.empty()) {
      auto it = std::find_if(items_.begin(), items_.end(), [&](const MusicItem& m) { return m.audio == saved_.audio; });
      if (it != items_.end()) {
        // select comes first because changing the item resets the position to 0, which would undo
        // the seek. It also leaves want_play_ false, so the toggle below turns playing on.
        select(static_cast<int>(it - items_.begin()), false);
        seek(saved_.position);
        if (saved_.playing == 1) play_pause();
      }
      // Cleared even when the saved track was not found, so a later refresh cannot pull the user
      // back to it.
      saved_pending_ = false;
    }
  } else {
    catalogue_message_ = kMusicCatalogueFailed;
  }
  // With no list to play from, the wish is dropped; otherwise a much later load would start
  // playing by surprise.
  if (items_.empty()) want_play_ = false;
}

void MusicPane::select(int index, bool play) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  want_play_ = play;
  // Choosing the current item again keeps its player and position, so this same path also serves
  // as pause and resume.
  if (index != current_) {
    drop_player();
    current_ = index;
    position_ = 0;
    duration_ = items_[size_t(index)].duration;
    seek_pending_ = false;
  }
  player_message_.clear();
  if (play) {
    if (player_) player_->play();
    else start_player();
  } else {
    if (player_) player_->pause();
    buffering_ = false;
  }
}

void MusicPane::play_pause() {
  // Goes by the wish and not by the player, so a second press while the list or stream is still
  // loading cancels it.
  if (want_play_) {
    want_play_ = false;
    buffering_ = false;
    if (player_) player_->pause();
    return;
  }
  want_play_ = true;
  if (!items_.empty()) select(std::max(current_, 0), true);
  else load();
}

void MusicPane::previous() {
  const int n = static_cast<int>(items_.size());
  if (n == 0) return load();
  // Adding n keeps the left side of % from being negative: from index 0 of 3, (0 - 1 + 3) % 3 = 2,
  // while -1 % 3 would be -1 and select would ignore it.
  select((std::max(current_, 0) - 1 + n) % n, want_play_);
}

void MusicPane::next() {
  const int n = static_cast<int>(items_.size());
  if (n == 0) return load();
  select((std::max(current_, 0) + 1) % n, want_play_);
}

void MusicPane::stop() {
  want_play_ = false;
  position_ = 0;
  seek_pending_ = false;
  drop_player();
  player_message_.clear();
}

// NaN and infinity are refused, as clamp would let NaN through. Without a player the position is
// just stored, and start_player picks it up later.
void MusicPane::seek(double seconds) {
  if (!valid_current() || !std::isfinite(seconds)) return;
  position_ = std::clamp(seconds, 0.0, duration_ > 0 ? duration_ : kSevenDays);
  if (player_) player_->seek(position_);
}

void MusicPane::start_player() {
  if (!valid_current()) return;
  drop_player();
  player_message_.clear();
  // A new stream cannot be positioned until its item is set, so the seek is remembered and done in
  // on_media_set.
  seek_pending_ = position_ > 0;
  buffering_ = want_play_;
  std::string message;
  player_ = maker_ ? maker_(items_[size_t(current_)].audio, message) : nullptr;
  if (!player_) {
    want_play_ = false;
    buffering_ = false;
    seek_pending_ = false;
    player_message_ = message.empty() ? kMusicPlaybackFailed : message;
  }
}

void MusicPane::on_media_set() {
  if (!player_) return;
  if (seek_pending_) {
    player_->seek(position_);
    seek_pending_ = false;
  }
  if (want_play_) player_->play();
}

bool MusicPane::pump(int wait_ms) {
  if (!player_) return false;
  switch (player_->poll(wait_ms)) {
    case plat::MediaEvent::item_set: on_media_set(); return true;
    case plat::MediaEvent::ended: on_ended(); return true;
    case plat::MediaEvent::error: on_error(); return true;
    case plat::MediaEvent::none: break;
  }
  return false;
}

void MusicPane::on_error() {
  if (!player_) return;
  want_play_ = false;
  player_message_ = kMusicPlaybackFailed;
  drop_player();
}

void MusicPane::tick() {
  if (ended_) {
    ended_ = false;
    if (want_play_) {
      const int n = static_cast<int>(items_.size());
      if (n == 0) {
        load();
      } else if (n == 1) {
        // select would see the same index and merely call play on the finished player, so a single
        // item is rewound and opened afresh.
        position_ = 0;
        start_player();
      } else {
        select((std::max(current_, 0) + 1) % n, want_play_);
      }
    }
  }
  if (!player_) return;
  if (const double d = player_->duration(); d > 0) duration_ = d;
  // While a seek is pending, the new player's clock would overwrite the position still to be
  // sought.
  if (!seek_pending_)
    if (const double p = player_->position(); p >= 0) position_ = p;
  buffering_ = want_play_ && !player_->playing();
}

// Returns 0 outside the pane, 1 for a cell with no action, a small code for a control, and 1000
// plus the index for a list item.
int music_region(int col, int row, int w, int h, int offset, int count) {
  if (col < 0 || row < 0 || col >= w || row >= h) return 0;
  if (row == 0) return col == w - 2 ? 3 : 2;
  if (row == h - 1) {
    if (col >= w - 3) return 4;
    if (col >= 1 && col <= 4) return 12;
    if (col >= 6 && col <= 9) return 13;
  }
  if (row == 3 && col >= 1 && col <= w - 2) return 11;
  if (row == 5) {
    if (col >= w - 15 && col <= w - 8) return 9;
    if (col >= w - 6 && col <= w - 2) return 10;
    return 1;
  }
  if (row == 4) {
    static constexpr int kActions[4] = {5, 6, 7, 8};
    static constexpr int kNarrow[4][2] = {{1, 5}, {7, 13}, {15, 19}, {21, 25}};
    static constexpr int kWide[4][2] = {{1, 7}, {9, 15}, {17, 23}, {25, 29}};
    // Gaps between the spans match nothing and fall through to 1. At width 40, column 7 gives 5,
    // column 8 gives 1 and column 9 gives 6.
    for (int i = 0; i < 4; i++) {
      const int* span = w < 32 ? kNarrow[i] : kWide[i];
      if (col >= span[0] && col <= span[1]) return kActions[i];
    }
  }
  if (row >= 6 && row <= h - 3 && col >= 1 && col <= w - 2) {
    // The list starts at row 6, so with offset 10 that row is item 10 and returns 1010. Rows below
    // the last item fail the count check.
    const int index = offset + row - 6;
    if (index >= 0 && index < count) return 1000 + index;
  }
  return 1;
}

MusicPlayerMaker music_sound_player() {
  return [](const std::string& url, std::string& message) {
    return plat::MediaPlayer::open(url, MusicPane::kClient, message);
  };
}

int music_clamp_offset(int offset, int h, int count) {
  // The inner max keeps the upper bound from going below 0, which clamp does not allow: 5 items on
  // a page of 8 would give -3.
  return std::clamp(offset, 0, std::max(0, count - music_page(h)));
}

}  // namespace panes
