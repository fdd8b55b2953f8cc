// The music pane's state and what its buttons and the side panel's music row do: the mix list
// of the newest feed answer, the chosen item, the play state the person asked for, the position
// and the player of the current item. The window owns one, on its own thread; the player's
// events and the feed's answers come back to it there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platgui/media.h"
#include "termpanes/music_feed.h"

namespace panes {

/// The stream being played: made for the current item, dropped on Stop, on another item, on an
/// error and at window end.
using MusicPlayer = plat::MediaPlayer;

/// Makes the player of `url`, or null with the message to show.
using MusicPlayerMaker = std::function<std::unique_ptr<MusicPlayer>(const std::string& url, std::string& message)>;

inline constexpr const char* kMusicCatalogueFailed = "Cannot refresh Music For Programming; choose Refresh to retry.";
inline constexpr const char* kMusicPlaybackFailed = "Playback unavailable; press Play to retry.";

/// What the session's "ui" line carried of the music, applied when the first list arrives.
struct MusicSaved {
  int playing = 0;
  double position = 0;
  std::string audio;
};

class MusicPane {
 public:
  MusicPane(MusicPlayerMaker maker, std::function<void(uint32_t request)> fetch)
      : maker_(std::move(maker)), fetch_(std::move(fetch)) {}

  // The state, read by the view and the session.
  const std::vector<MusicItem>& items() const { return items_; }
  int current() const { return current_; }
  bool want_play() const { return want_play_; }
  bool buffering() const { return buffering_; }
  bool fetching() const { return fetching_; }
  double position() const { return position_; }
  double duration() const { return duration_; }
  const std::string& player_message() const { return player_message_; }
  const std::string& catalogue_message() const { return catalogue_message_; }
  bool has_player() const { return player_ != nullptr; }
  /// The current item's stream, empty without one.
  std::string current_audio() const;
  /// The media timer runs while something plays or waits.
  bool wants_timer() const { return want_play_ || buffering_ || player_ != nullptr; }

  /// Starts a feed request; only the answer to the newest one is taken.
  void load();
  /// The answer to request `request`: its items, none when the fetch or the feed failed.
  void catalogue_done(uint32_t request, std::vector<MusicItem> items);
  void select(int index, bool play);
  void play_pause();
  void previous();
  void next();
  void stop();
  void seek(double seconds);
  /// Every 250 ms: the end of an item moves on; the player's clock and length are read.
  void tick();
  /// Session restore: applied by the first list that arrives.
  void restore(MusicSaved saved) { saved_ = std::move(saved), saved_pending_ = true; }
  /// A restored track still waiting for its list.
  bool saved_pending() const { return saved_pending_; }
  const MusicSaved& saved() const { return saved_; }
  /// Window end.
  void quit() { drop_player(); }
  /// The client name the sound server shows for the pane.
  static constexpr const char* kClient = "Vexmoor Music";

  /// Reads the player's events (waiting at most `wait_ms` for one) and acts on them; false when
  /// none came.
  bool pump(int wait_ms = 0);
  // The player's events.
  void on_media_set();
  void on_ended() { ended_ = true; }
  void on_error();

 private:
  bool valid_current() const { return current_ >= 0 && current_ < static_cast<int>(items_.size()); }
  void start_player();
  void drop_player() {
    player_.reset();
    buffering_ = false;
  }

  MusicPlayerMaker maker_;
  std::function<void(uint32_t)> fetch_;
  std::vector<MusicItem> items_;
  std::unique_ptr<MusicPlayer> player_;
  bool fetching_ = false, want_play_ = false, buffering_ = false, seek_pending_ = false, ended_ = false;
  int current_ = -1;
  double position_ = 0, duration_ = 0;
  std::string player_message_, catalogue_message_;
  uint32_t request_ = 0;
  MusicSaved saved_;
  bool saved_pending_ = false;
};

/// The pane's regions under a cell (column, row relative to a pane of W x H cells): 0 outside,
/// 1 inside, 2 title, 3 hide, 4 resize corner, 5 previous, 6 play or pause, 7 next, 8 stop,
/// 9 Refresh, 10 Site, 11 seek bar, 12 page up, 13 page down, 1000 + i list item i.
int music_region(int col, int row, int w, int h, int offset, int count);
/// The rows of the list's page.
inline int music_page(int h) { return (h > 9 ? h : 9) - 8; }
/// The maker of the pane's real players: GStreamer into the sound server as "Vexmoor Music".
MusicPlayerMaker music_sound_player();
/// `offset` kept within the list.
int music_clamp_offset(int offset, int h, int count);

}  // namespace panes
