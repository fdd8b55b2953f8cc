/*
 * Drives the pane's state without sound or network. The player maker fails with a fixed message,
 * and feed requests are just recorded, so a test decides when an answer arrives and with which
 * number. That makes stale answers, failed refreshes and Play before a list repeatable. The last
 * tests check the layout functions, which need no pane.
 */
#include "termpanes/music_pane.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace {

using panes::MusicItem;
using panes::MusicPane;

constexpr const char* kNoPlayer = "GStreamer isn't installed on this computer.";

// The stream address depends on n alone, so two lists that contain the same n contain the same
// track as far as the pane can tell.
MusicItem mix(int n, double seconds = 600) {
  MusicItem m;
  m.audio = "https://audio.test/m_" + std::to_string(n) + ".mp3";
  m.title = "Episode " + std::to_string(n);
  m.label = std::to_string(n);
  m.episode = n;
  m.duration = seconds;
  return m;
}

std::vector<MusicItem> mixes(std::initializer_list<int> ns) {
  std::vector<MusicItem> v;
  for (int n : ns) v.push_back(mix(n));
  return v;
}

// A pane on a computer without the player's libraries, its feed requests recorded.
struct Pane {
  // Declared before the pane, so it exists by the time the callback can write to it. The callback
  // holds this struct's address, so a Pane must stay where it was made.
  std::vector<uint32_t> requests;
  // Filling in the message before returning null makes the pane show this text and not its general
  // playback failure.
  MusicPane pane{[](const std::string&, std::string& message) -> std::unique_ptr<panes::MusicPlayer> {
                   message = kNoPlayer;
                   return nullptr;
                 },
                 [this](uint32_t id) { requests.push_back(id); }};
  // Answers the latest request, so something must have called load first; with no request
  // recorded, back() has nothing to return.
  void answer(std::vector<MusicItem> items) { pane.catalogue_done(requests.back(), std::move(items)); }
};

TEST(MusicPane, OnlyTheNewestAnswerIsTakenAndTheCurrentItemStays) {
  Pane p;
  p.pane.load();
  p.pane.load();
  ASSERT_EQ(p.requests, (std::vector<uint32_t>{1, 2}));
  // Number 1 was overtaken by the second load. The pane goes on fetching, since the answer to
  // number 2 is still due.
  p.pane.catalogue_done(1, mixes({1, 2}));
  EXPECT_TRUE(p.pane.items().empty()) << "a stale answer is dropped whole";
  EXPECT_TRUE(p.pane.fetching());
  p.answer(mixes({3, 4, 5}));
  EXPECT_FALSE(p.pane.fetching());
  ASSERT_EQ(p.pane.items().size(), 3u);
  EXPECT_EQ(p.pane.current(), 0);
  // Index 2 of 3, 4, 5 is track 5, which the following refreshes leave out and then bring back.
  p.pane.select(2, false);
  // A refresh that no longer lists the current item keeps it, at the end.
  p.pane.load();
  p.answer(mixes({6, 3}));
  // The two new tracks 6 and 3 come first and the kept track 5 is added behind them, at index 2.
  ASSERT_EQ(p.pane.items().size(), 3u);
  EXPECT_EQ(p.pane.current(), 2);
  EXPECT_EQ(p.pane.current_audio(), mix(5).audio);
  // One that lists it moves to its new place.
  p.pane.load();
  p.answer(mixes({5, 7}));
  EXPECT_EQ(p.pane.current(), 0);
  // A failed refresh keeps the list and says so until the next fetch starts.
  p.pane.load();
  // An empty list is how a failed fetch reaches the pane; the two items from before stay.
  p.answer({});
  EXPECT_EQ(p.pane.items().size(), 2u);
  EXPECT_EQ(p.pane.catalogue_message(), panes::kMusicCatalogueFailed);
  p.pane.load();
  EXPECT_EQ(p.pane.catalogue_message(), "");
}

TEST(MusicPane, PreviousAndNextWrapAndKeepThePlayState) {
  Pane p;
  p.pane.next();
  ASSERT_EQ(p.requests.size(), 1u) << "without a list, a step fetches it";
  p.answer(mixes({1, 2, 3}));
  // Steps back from index 0 to the last of three, and the step forward then gives (2 + 1) % 3 = 0.
  p.pane.previous();
  EXPECT_EQ(p.pane.current(), 2);
  p.pane.next();
  EXPECT_EQ(p.pane.current(), 0);
  EXPECT_FALSE(p.pane.want_play());
  p.pane.select(5, true);
  EXPECT_EQ(p.pane.current(), 0) << "an index outside the list does nothing";
}

TEST(MusicPane, WithoutThePlayerPlayingSaysSoAndStopsWanting) {
  Pane p;
  p.pane.play_pause();
  EXPECT_TRUE(p.pane.want_play());
  ASSERT_EQ(p.requests.size(), 1u) << "Play without a list fetches it and starts when it comes";
  // The answer makes the pane try to start at once. The maker gives no player, so the wish to play
  // is taken back in the same call.
  p.answer(mixes({1, 2}));
  EXPECT_FALSE(p.pane.want_play());
  EXPECT_FALSE(p.pane.has_player());
  EXPECT_EQ(p.pane.player_message(), kNoPlayer);
  p.pane.select(1, false);
  EXPECT_EQ(p.pane.player_message(), "") << "choosing an item clears the message";
}

TEST(MusicPane, SeekIsClampedAndStopRewinds) {
  Pane p;
  p.pane.seek(10);
  EXPECT_EQ(p.pane.position(), 0) << "nothing without a current item";
  p.pane.load();
  // One item with a known length and one without, to reach both upper limits of a seek.
  std::vector<MusicItem> items = {mix(1, 100), mix(2, 0)};
  p.answer(items);
  p.pane.seek(50);
  EXPECT_EQ(p.pane.position(), 50);
  // Cut to the item's own 100 seconds.
  p.pane.seek(1e9);
  EXPECT_EQ(p.pane.position(), 100);
  p.pane.seek(-3);
  EXPECT_EQ(p.pane.position(), 0);
  // Position is already 0 here, so what this shows is that NaN is not stored.
  p.pane.seek(std::nan(""));
  EXPECT_EQ(p.pane.position(), 0);
  // A change of item also brings in its length, here 0 for unknown.
  p.pane.select(1, false);
  p.pane.seek(1e9);
  EXPECT_EQ(p.pane.position(), 604800) << "an unknown length allows seven days";
  p.pane.stop();
  EXPECT_EQ(p.pane.position(), 0);
  EXPECT_EQ(p.pane.current(), 1) << "Stop keeps the item";
}

TEST(MusicPane, TheSavedTrackIsAppliedByTheFirstListOnly) {
  Pane p;
  // Not playing, at 42 seconds, on track 2. It is given before any list exists and waits for the
  // first one.
  p.pane.restore({0, 42, mix(2).audio});
  p.pane.load();
  p.answer(mixes({1, 2, 3}));
  EXPECT_EQ(p.pane.current(), 1);
  EXPECT_EQ(p.pane.position(), 42);
  // Moves away from the saved track, so that applying it a second time would be seen as a jump
  // back to index 1.
  p.pane.select(2, false);
  p.pane.load();
  p.answer(mixes({1, 2, 3}));
  EXPECT_EQ(p.pane.current(), 2) << "consumed by the first list";
  Pane q;
  // A saved track the feed no longer lists leaves the first item current and does not pass its 42
  // seconds on to it.
  q.pane.restore({0, 42, "https://audio.test/gone.mp3"});
  q.pane.load();
  q.answer(mixes({1}));
  EXPECT_EQ(q.pane.current(), 0);
  EXPECT_EQ(q.pane.position(), 0);
}

TEST(MusicPane, Regions) {
  // Read for a pane of 40 by 16 with the list scrolled to item 10. The list then covers rows 6 to
  // 13, so row 13 is item 10 + 13 - 6 = 17. The last three cells lie just outside the pane.
  struct Case {
    int col, row, want;
  } cases[] = {
      {38, 0, 3}, {0, 0, 2},    {10, 0, 2},     {37, 15, 4}, {2, 15, 12}, {7, 15, 13}, {5, 15, 1},
      {1, 3, 11}, {38, 3, 11},  {0, 3, 1},      {25, 5, 9},  {34, 5, 10}, {3, 5, 1},   {1, 4, 5},
      {7, 4, 5},  {8, 4, 1},    {9, 4, 6},      {17, 4, 7},  {23, 4, 7},  {25, 4, 8},  {29, 4, 8},
      {30, 4, 1}, {1, 6, 1010}, {38, 13, 1017}, {20, 14, 1}, {40, 3, 0},  {-1, 3, 0},  {0, 16, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(panes::music_region(c.col, c.row, 40, 16, 10, 120), c.want) << c.col << "," << c.row;
  // A narrow pane's buttons.
  EXPECT_EQ(panes::music_region(6, 4, 31, 16, 0, 0), 1);
  // Column 7 tells the two layouts apart: below a width of 32 it opens the second button, at 32
  // and above it is still part of the first.
  EXPECT_EQ(panes::music_region(7, 4, 31, 16, 0, 0), 6);
  EXPECT_EQ(panes::music_region(25, 4, 31, 16, 0, 0), 8);
  // List rows past the items are only the pane.
  EXPECT_EQ(panes::music_region(5, 8, 40, 16, 0, 2), 1);
  // Row 7 is index 1, the last of two items, while row 8 above would be index 2.
  EXPECT_EQ(panes::music_region(5, 7, 40, 16, 0, 2), 1001);
}

TEST(MusicPane, TheListOffsetStaysInTheList) {
  EXPECT_EQ(panes::music_page(16), 8);
  // A pane too low for any list row still counts as a page of one.
  EXPECT_EQ(panes::music_page(4), 1);
  EXPECT_EQ(panes::music_clamp_offset(-5, 16, 120), 0);
  // The last full page of 120 items starts at 120 - 8 = 112.
  EXPECT_EQ(panes::music_clamp_offset(200, 16, 120), 112);
  EXPECT_EQ(panes::music_clamp_offset(3, 16, 5), 0) << "a list shorter than a page cannot scroll";
}

}  // namespace
