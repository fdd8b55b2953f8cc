// The window's music pane: its state, view and feed fetches, made with the window and ended
// with it, and what the window, the side panel and the session ask of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/tasks.h"
#include "termpanes/music_view.h"

class MusicWindow {
 public:
  /// `wake` tells the window's loop that a fetch answered (from the fetch's thread);
  /// `timer_rule` runs after every change of the play state (the media timer follows it).
  MusicWindow(std::function<void()> wake, std::function<void()> timer_rule);
  ~MusicWindow();

  panes::MusicPane& pane() { return pane_; }
  const panes::MusicPane& pane() const { return pane_; }
  panes::MusicView& view() { return view_; }
  const panes::MusicView& view() const { return view_; }

  void layout(const Term* t);
  /// This grid frame's place of the pane in the rail (window cells; width 0: none).
  void rail(const term::TvRect& r);
  void draw() { view_.draw(); }

  /// The side panel's music controls (the zones of its header); true when the zone was one.
  bool panel_action(int zone);
  /// The fetches' answers, on the window's thread.
  void take_answers();
  /// The media timer fired.
  void tick();
  /// The media timer must run: a player exists or is awaited.
  bool wants_timer() const { return pane_.wants_timer(); }
  /// After anything changed the player or the play state: the timer follows, the panel's music
  /// row shows it, the window repaints.
  void changed();
  /// The session's "ui" line from "visible=": "visible=%d playing=%d position=%.0f audio=%s".
  std::string ui_tail() const;
  /// A session's saved music: the row on, the pane shown, the track resumed with the first list.
  void restore(bool music, bool visible, panes::MusicSaved saved);
  /// The pane's test state.
  void state(nlohmann::ordered_json& out) const;
  /// Window end: the fetches aborted and joined, the player dropped (the play state stays for
  /// the session).
  void quit();
  /// Opens the feed's site in a new browser tab (none in a window without one).
  std::function<void(const std::string& url)> open_site;

 private:
  /// The side panel's music row follows the pane.
  void panel_row();

  std::function<void()> wake_;
  std::function<void()> timer_rule_;
  panes::MusicHosts hosts_;
  panes::MusicPane pane_;
  panes::MusicView view_;
  base::TaskGroup fetches_;
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::vector<panes::MusicItem>>> answers_;
};

/// The window's music pane while the window lives, else null.
MusicWindow* music_window();
void set_music_window(MusicWindow* m);
