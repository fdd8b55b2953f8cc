// The window's floating media panes: the camera pane (laid out first, so the music pane keeps
// clear of it) and the music pane, drawn over the tab, with the media timer both share.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "render/frame.h"
#include "termapp/music_window.h"
#include "termpanes/camera_view.h"

class MediaPanes : public term::FrameOverlay {
 public:
  /// `wake_music` and `wake_camera` tell the window's loop (from any thread) that the fetch or
  /// the camera changed; `set_timer` arms (ms > 0) or kills (0) the media timer; `open_folder`
  /// opens a folder for the person.
  MediaPanes(std::function<void()> wake_music, std::function<void()> wake_camera, std::function<void(int)> set_timer,
             std::function<void(const std::string&)> open_folder);
  ~MediaPanes() override;

  MusicWindow& music() { return music_; }
  panes::CameraPane& camera() { return camera_; }
  panes::CameraView& camera_view() { return camera_view_; }

  void layout(const Term* t) override;
  void draw() override;
  int rail_wanted() const override;
  void rail_place(int bit, const term::TvRect& r) override;

  /// The side panel's camera control: shows or hides the camera pane.
  void camera_toggle();
  /// On the window's thread after the camera told of a change.
  void camera_changed();
  /// The media timer fired; true when what the panes show changed.
  bool tick();
  /// The timer runs while the music has a player or the camera records, pauses or saves.
  void timer_rule();
  /// Both panes' test state as JSON.
  std::string state_json() const;
  /// Window end: a recording saved, the camera and the fetches stopped, the player dropped.
  void quit();

 private:
  /// What the panes show, in short: a tick that leaves it asks for no frame.
  std::string shown() const;

  std::function<void(int)> set_timer_;
  bool timer_on_ = false;
  std::string shown_;
  MusicWindow music_;
  panes::CameraPane camera_;
  panes::CameraView camera_view_;
};

/// The window's media panes while the window lives, else null.
MediaPanes* media_panes();
void set_media_panes(MediaPanes* m);
/// "panestate PATH": writes the panes' state to PATH (only under VEXMOOR_TERM_TEST_CONFIG).
int panes_test_state(const std::string& path);
