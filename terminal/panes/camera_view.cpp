/*
 * Draws the camera pane on a grid of character cells and turns mouse events into calls on pane_,
 * which runs the capture and the recording. camera_region numbers the parts of the pane; mouse
 * uses those numbers, through hit, to choose an action and draw uses them to choose a highlight.
 * layout has to place the pane first, since hit and draw give up on an unplaced or outdated place.
 * Each draw asks pane_ for a frame newer than counter_ and uploads it to a texture that belongs to
 * one render device.
 */
#include "termpanes/camera_view.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "render/device.h"
#include "render/fonts.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "media_draw.h"

namespace panes {

namespace {

// The recording buttons' columns and widths, narrow and wide panes.
constexpr int kNarrow[4][2] = {{1, 5}, {7, 6}, {14, 4}, {19, 7}};
constexpr int kWide[4][2] = {{1, 7}, {9, 7}, {17, 5}, {23, 7}};
// Their hit spans: the same columns, as the regions' table gives them.
constexpr int kNarrowHit[4][2] = {{1, 5}, {7, 12}, {14, 17}, {19, 25}};
// Inclusive first and last columns, where the tables above hold a start and a width: {9, 7} there
// is {9, 15} here. A button that moves has to change in both, or clicks miss what is drawn.
constexpr int kWideHit[4][2] = {{1, 7}, {9, 15}, {17, 21}, {23, 29}};

}  // namespace

// Takes a cell relative to the pane's corner and gives 0 outside it. Regions 3 to 6 are the four
// buttons in label order, and 10 is any cell with no role of its own. The title row is tested
// first, so it wins when the pane is so low that the button row falls on it. The limit of 32
// columns has to match the one in draw.
int camera_region(int col, int row, int w, int h) {
  if (col < 0 || row < 0 || col >= w || row >= h) return 0;
  if (row == 0) return col == w - 2 ? 2 : 1;
  if (row == h - 1 && col >= w - 3) return 9;
  if (row == h - 4) {
    static constexpr int kActions[4] = {3, 4, 5, 6};
    for (int i = 0; i < 4; i++) {
      const int* span = w < 32 ? kNarrowHit[i] : kWideHit[i];
      if (col >= span[0] && col <= span[1]) return kActions[i];
    }
  }
  if (row == h - 3 && col >= 1 && col <= 9) return 8;
  return 10;
}

std::vector<std::string> camera_status_rows(const std::string& text, int first, int second) {
  auto width = [](std::string_view s) {
    int n = 0;
    while (!s.empty()) {
      // Runes are counted, not bytes, so "…" is one column. Removing at least one byte makes the
      // loop end whatever length the decoder gives.
      s.remove_prefix(std::max<size_t>(base::decodeRune(s).second, 1));
      n++;
    }
    return n;
  };
  std::vector<std::string> rows;
  if (text.empty()) return rows;
  if (width(text) <= first || second <= 0) return {text};
  // The first row breaks at its last space that leaves the words before it whole; the rest,
  // cut by the drawing when even the second row cannot hold it, goes below.
  size_t cut = std::string::npos;
  // With 30 columns, "Microphone stopped at 0:03: no sound from there" is cut after "no", exactly
  // 30 wide; the next space would make it 36.
  for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
    if (width(std::string_view(text).substr(0, at)) > first) break;
    cut = at;
  }
  // The first word alone is too wide, so it is split between runes: 35 letters give rows of 30 and
  // 5.
  if (cut == std::string::npos) {
    std::string_view s(text);
    for (int n = 0; n < first && !s.empty(); n++) s.remove_prefix(std::max<size_t>(base::decodeRune(s).second, 1));
    cut = text.size() - s.size();
    return {text.substr(0, cut), text.substr(cut)};
  }
  return {text.substr(0, cut), text.substr(cut + 1)};
}

CameraView::~CameraView() { drop_texture(); }

void CameraView::drop_texture() {
  term::RenderDevice* d = term::gpuState().g_device;
  // The handle is freed only on the device that made it; after a device change it is just
  // forgotten. Zeroing counter_ makes pane_.frame hand over its current picture again.
  if (tex_ && d && d->serial == tex_device_) d->image_free(tex_);
  tex_ = 0, tex_device_ = 0, tex_w_ = tex_h_ = 0, counter_ = 0;
}

void CameraView::toggle() {
  place.visible = !place.visible;
  // The close button is pressed inside mouse, which has just set down_; clearing it here leaves
  // the release that follows without effect.
  down_ = folder_pending_ = false;
  place.drag = 0;
  if (place.visible) pane_.open();
  else pane_.close();
  term::tab_layout();
}

void CameraView::layout(const Term* t) {
  // The pointer is kept after the call, as later drags hand it to media_drag_move.
  tab_ = t;
  float cw = 0, ch = 0;
  MusicView::cell(cw, ch);
  media_layout(place, kCameraPane, t, nullptr, cw, ch);
}

void CameraView::pixels(int out[4]) const {
  float cw = 0, ch = 0;
  MusicView::cell(cw, ch);
  out[0] = term::text_left() + int(float(place.rect.x) * cw);
  out[1] = media_origin_y(place) + int(float(place.rect.y) * ch);
  out[2] = int(float(place.rect.w) * cw);
  out[3] = int(float(place.rect.h) * ch);
}

int CameraView::hit(int x, int y) const {
  if (x < 0 || y < 0 || !place.visible || !place.placed || !media_place_current(place)) return 0;
  float cw = 0, ch = 0;
  MusicView::cell(cw, ch);
  const int dx = x - term::text_left(), dy = y - media_origin_y(place);
  // Tested before the division, because the cast rounds toward zero: 3 pixels left of the origin
  // would otherwise count as column 0.
  if (dx < 0 || dy < 0) return 0;
  return camera_region(int(float(dx) / cw) - place.rect.x, int(float(dy) / ch) - place.rect.y, place.rect.w,
                       place.rect.h);
}

bool CameraView::mouse(MusicMouse kind, int x, int y, int) {
  const int region = hit(x, y);
  float cw = 0, ch = 0;
  MusicView::cell(cw, ch);
  switch (kind) {
    case MusicMouse::move:
      if (region) term::pointerState().g_mouse_x = x, term::pointerState().g_mouse_y = y;
      return false;
    case MusicMouse::press: {
      if (!region) return false;
      term::pointerState().g_mouse_x = x, term::pointerState().g_mouse_y = y;
      down_ = true;
      folder_pending_ = false;
      const int s = pane_.state();
      // record_stop also accepts the saving state, so this check is what keeps Save and Discard
      // idle while a clip is being finished.
      const bool running = s == kCamRecording || s == kCamPaused;
      switch (region) {
        case 1:
        case 9:
          if (!term::panelState().g_pane_grid) media_drag_begin(place, region, x, y);
          break;
        case 2: toggle(); break;
        case 3:
          if (s == kCamReady) pane_.record_start();
          break;
        case 4:
          if (running) pane_.record_pause();
          break;
        case 5:
          if (running) pane_.record_stop(false);
          break;
        case 6:
          if (running) pane_.record_stop(true);
          break;
        case 8: folder_pending_ = true; break;
        default: break;
      }
      return true;
    }
    case MusicMouse::drag:
      // down_ decides, not the region, so a drag that leaves the pane still belongs to it.
      if (!down_) return false;
      if (place.drag && tab_) media_drag_move(place, kCameraPane, tab_, nullptr, x, y, cw, ch);
      return true;
    case MusicMouse::release: {
      if (!down_) return false;
      // The folder opens only when both press and release fall on the clip count.
      const bool open = folder_pending_ && region == 8;
      down_ = folder_pending_ = false;
      place.drag = 0;
      if (open) {
        pane_.count_clips();
        std::error_code ec;
        std::filesystem::create_directories(pane_.videos(), ec);
        if (open_folder_) open_folder_(pane_.videos());
      }
      return true;
    }
    case MusicMouse::wheel:
    case MusicMouse::other: return region != 0;
  }
  return false;
}

void CameraView::draw() {
  if (!place.visible || !place.placed || !media_place_current(place)) return;
  const MediaDrawScope scope(place.rect.w);
  const term::LookColors& look = term::lookState().g_look;
  const uint32_t accent = look.cursor, alert = term::lookState().PAL[9];
  float cw = 0, ch = 0;
  MusicView::cell(cw, ch);
  const int W = place.rect.w, H = place.rect.h;
  const MediaPen p{float(term::text_left()), float(media_origin_y(place)), cw, ch, place.rect.x, place.rect.y, W};
  const int hover = hit(term::pointerState().g_mouse_x, term::pointerState().g_mouse_y);
  const int s = pane_.state();
  const bool running = s == kCamRecording || s == kCamPaused;
  media_frame(p, W, H);

  const bool grid = term::panelState().g_pane_grid != 0;
  if (W >= 5) {
    std::string title = std::string(grid ? "" : "↕ ") + "Camera";
    if (pane_.wants_timer()) {
      const long long t = pane_.recorded_seconds();
      char clock[48];
      snprintf(clock, sizeof clock, " %02lld:%02lld:%02lld", t / 3600, t / 60 % 60, t % 60);
      title += clock;
    }
    p.text(title, 1, W - 3, 0, s == kCamRecording ? alert : look.strong);
  }
  p.text("−", W - 2, W - 1, 0, look.strong);

  // The picture, mirrored, fitted into the video area.
  const int area_w = W - 2, area_h = H - 5;
  if (area_w > 0 && area_h > 0) term::fill_rect(p.x(1), p.y(1), p.x(W - 1), p.y(H - 4), 0, 1);
  bool shown = false;
  term::RenderDevice* d = term::gpuState().g_device;
  if (s >= kCamReady && s <= kCamSaving && d && area_w > 0 && area_h > 0) {
    if (tex_ && tex_device_ != d->serial) tex_ = 0, tex_device_ = 0, tex_w_ = tex_h_ = 0, counter_ = 0;
    int w = 0, h = 0;
    const uint32_t before = counter_;
    if (pane_.frame(&counter_, frame_, w, h) && w > 0 && h > 0) {
      if (tex_ && (tex_w_ != w || tex_h_ != h)) drop_texture();
      if (!tex_) {
        tex_ = d->stream_image_make(w, h);
        tex_device_ = tex_ ? d->serial : 0;
        tex_w_ = tex_ ? w : 0, tex_h_ = tex_ ? h : 0;
      }
      if (tex_) d->stream_image_write(tex_, w, h, reinterpret_cast<const uint8_t*>(frame_.data()));
      else counter_ = before;
    }
    if (tex_ && counter_ && tex_w_ > 0 && tex_h_ > 0) {
      const float aw = float(area_w) * cw, ah = float(area_h) * ch;
      // The smaller scale keeps the whole picture visible: 640 x 480 in 800 x 400 pixels becomes
      // about 533 x 400, with 133 left black on either side.
      const float k = std::min(aw / float(tex_w_), ah / float(tex_h_));
      const float fw = float(tex_w_) * k, fh = float(tex_h_) * k;
      const float x0 = p.x(1) + (aw - fw) / 2, y0 = p.y(1) + (ah - fh) / 2;
      term::r_flush();
      // Only the view is mirrored, by texture columns that run from 4096 down to 0; the clip
      // writer gets the frames unflipped.
      const term::QuadInstance q{
          int16_t(x0), int16_t(y0), int16_t(x0 + fw), int16_t(y0 + fh), 4096, 0, 0, 4096, 255, 255, 255, 255};
      d->draw_image(tex_, q);
      shown = true;
      // Counts new frames shown, not repaints of the same one.
      if (counter_ != before) drawn_++;
    }
  }
  if (!shown && W >= 5) {
    p.text(s == kCamFailed   ? "Camera unavailable"
           : s == kCamClosed ? "Camera closed"
                             : "Opening camera…",
           2, W - 2, 2, look.faint);
    if (s == kCamFailed) p.text("Close and reopen cam to retry", 2, W - 2, 3, look.dim);
  }

  const bool narrow = W < 32;
  const char* labels[4] = {"● Rec", s == kCamPaused ? "Resume" : "Pause", "Save", "Discard"};
  const uint32_t colours[4] = {s == kCamReady ? alert : look.dim, running ? look.strong : look.dim,
                               running ? accent : look.dim, running ? look.foreground : look.dim};
  for (int i = 0; i < 4; i++) {
    const int* b = narrow ? kNarrow[i] : kWide[i];
    if (hover == 3 + i) p.fill(b[0], b[0] + b[1], H - 4, look.panel_raised);
    p.text(labels[i], b[0], b[0] + b[1], H - 4, colours[i]);
  }
  if (hover == 8) p.fill(1, 10, H - 3, look.panel_raised);
  // The cap of 999 keeps the text within its nine columns, which are also the clickable ones.
  p.text("Clips " + std::to_string(std::min(pane_.clips(), 999)), 1, 10, H - 3, look.foreground);
  if (s == kCamSaving) {
    // The step comes from the clock, 70 ms each and 1.68 s a round, so the speed does not depend
    // on how often the pane is drawn.
    const int64_t step = camera_now() / 70000000;
    std::string spin;
    base::appendRune(spin, term::g_drip[size_t(step % 24)]);
    p.text(spin, 11, 12, H - 3, accent);
  }
  status_.clear();
  if (W >= 3) {
    const std::string cam = pane_.camera_message(), rec = pane_.recording_message();
    // The first match wins: a camera fault hides everything else, and a recording message replaces
    // the plain state, so "Saved …" stays until the next recording clears it.
    std::string line = !cam.empty()         ? cam
                       : pane_.starting()   ? std::string("Starting…")
                       : !rec.empty()       ? rec
                       : s == kCamRecording ? std::string("Recording")
                       : s == kCamPaused    ? std::string("Paused")
                       : s == kCamReady     ? pane_.device_name()
                       : s == kCamSaving    ? std::string("Saving…")
                                            : std::string();
    if (s == kCamReady && cam.empty() && rec.empty() && line.empty()) line = "Ready";
    // A line longer than the row goes on in the row below, in the place of the microphone's
    // line: a warning cut short would hide what it warns of.
    status_ = camera_status_rows(line, W - 2, W >= 5 ? W - 4 : 0);
    for (size_t i = 0; i < status_.size(); i++)
      p.text(status_[i], 1, i == 0 ? W - 1 : W - 3, H - 2 + int(i), cam.empty() ? look.faint : alert);
  }
  if (W >= 5 && status_.size() < 2)
    p.text(pane_.microphone() ? "Camera + microphone" : "Camera only · no microphone", 1, W - 3, H - 1, look.dim);
  media_grip(p, W, H);
}

}  // namespace panes
