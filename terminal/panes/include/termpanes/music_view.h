// The music pane as the window shows it: a floating panel over the tab with the current mix,
// its time and a seek bar, the transport buttons, the list of mixes and a status line; which
// of its regions lies under a pixel and what the pointer and the wheel do there. It owns the
// pane's placement and the view's own state; the play state is the MusicPane it is given.
#pragma once

#include <functional>
#include <string>

#include "render/frame.h"
#include "termpanes/media_place.h"
#include "termpanes/music_pane.h"

namespace panes {

/// Pointer events the window hands the pane.
enum class MusicMouse { move, press, drag, release, wheel, other };

class MusicView {
 public:
  /// `open_site` opens an address in a new browser tab beside the active one.
  MusicView(MusicPane& pane, MusicHosts hosts, std::function<void(const std::string&)> open_site)
      : pane_(pane), hosts_(std::move(hosts)), open_site_(std::move(open_site)) {}

  MediaPlace place;
  /// The camera pane's placement, kept clear of while it shows (none: no camera pane).
  const MediaPlace* camera = nullptr;
  int offset = 0;  ///< the first list item shown

  /// The side panel's music control: shows or hides the pane; a first show fetches the list.
  void toggle();
  /// The pane's own hide button: playback goes on.
  void hide();
  /// This frame's place over `t`, the text flowing around it.
  void layout(const Term* t);
  /// This frame's place in the pane grid's rail (window cells; width 0: none).
  void rail(const term::TvRect& r);
  void draw() const;
  /// The cells of the seek bar drawn filled at this width; -1 while the bar is not shown.
  int bar_filled() const;
  /// The region under client pixel (x, y): 0 outside, else the region codes of `music_region`.
  int hit(int x, int y) const;
  /// True when the pane took the event.
  bool mouse(MusicMouse kind, int x, int y, int wheel = 0);
  void scroll(int rows);
  /// The pointer's region for its shape: a running drag counts as its region.
  int pointer_region(int x, int y) const;
  /// A left press inside the pane is being held.
  bool pressed() const { return down_; }
  /// The pane's rectangle in client pixels (x, y, w, h).
  void pixels(int out[4]) const;
  /// The window font's cell in pixels.
  static void cell(float& w, float& h);

 private:
  void act(int region, int x);
  void clear_press() {
    down_ = false;
    pending_ = 0;
    pending_id_.clear();
    place.drag = 0;
  }

  MusicPane& pane_;
  MusicHosts hosts_;
  std::function<void(const std::string&)> open_site_;
  const Term* tab_ = nullptr;  ///< the tab of the last layout
  bool down_ = false;
  int pending_ = 0;
  std::string pending_id_;
};

}  // namespace panes
