// The camera pane as the window shows it: the camera's picture mirrored and fitted into the
// pane, the recording buttons, the clips count that opens their folder, the status lines; its
// regions and what the pointer does there. It owns the pane's placement and the picture's
// texture; the camera itself is the CameraPane it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "termpanes/camera_pane.h"
#include "termpanes/media_place.h"
#include "termpanes/music_view.h"

namespace panes {

/// The regions under a cell of a W x H camera pane: 0 outside, 1 title, 2 hide, 3 record,
/// 4 pause or resume, 5 save, 6 discard, 8 the clips folder, 9 resize corner, 10 inside.
int camera_region(int col, int row, int w, int h);
/// The status line in the rows it takes: one row `first` columns wide when it fits, else two,
/// the first broken after a whole word, the second `second` wide (0: no second row) and cut
/// where even it cannot hold the rest.
std::vector<std::string> camera_status_rows(const std::string& text, int first, int second);

class CameraView {
 public:
  /// `open_folder` opens the clips' folder; `toggled` runs after the pane was shown or hidden.
  CameraView(CameraPane& pane, std::function<void(const std::string&)> open_folder)
      : pane_(pane), open_folder_(std::move(open_folder)) {}
  ~CameraView();

  MediaPlace place;

  /// The side panel's camera control and the hide button: shows or hides the pane.
  void toggle();
  void layout(const Term* t);
  /// This frame's place in the pane grid's rail (window cells; width 0: none).
  void rail(const term::TvRect& r) { media_rail_place(place, r); }
  void draw();
  int hit(int x, int y) const;
  /// True when the pane took the event.
  bool mouse(MusicMouse kind, int x, int y, int wheel = 0);
  int pointer_region(int x, int y) const { return place.drag ? place.drag : hit(x, y); }
  bool pressed() const { return down_; }
  void pixels(int out[4]) const;
  /// Camera frames drawn so far, each new one counted once.
  uint64_t frames_drawn() const { return drawn_; }
  /// The status rows the last frame drew.
  const std::vector<std::string>& status_rows() const { return status_; }

 private:
  void drop_texture();

  CameraPane& pane_;
  std::function<void(const std::string&)> open_folder_;
  const Term* tab_ = nullptr;
  bool down_ = false, folder_pending_ = false;
  // The picture's texture and the frame last uploaded into it.
  uint32_t tex_ = 0, counter_ = 0;
  uint64_t tex_device_ = 0;
  int tex_w_ = 0, tex_h_ = 0;
  uint64_t drawn_ = 0;
  std::string frame_;
  std::vector<std::string> status_;
};

}  // namespace panes
