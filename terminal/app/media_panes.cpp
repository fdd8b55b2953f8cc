/*
 * Joins the music pane and the camera pane into one unit that shares layout, drawing and a 250 ms
 * timer. Changes in either pane lead to timer_rule(), which runs the timer only while one of them
 * wants it. Each tick steps the music and compares a text snapshot of what is visible, so the
 * caller learns whether a redraw is worthwhile. The camera state is copied to the panel's drawing
 * data wherever it may have changed the panel.
 */
#include "termapp/media_panes.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "plat/fs.h"
#include "render/panel.h"
#include "termapp/tab.h"
#include "termpanes/media_files.h"

namespace {

MediaPanes* s_media = nullptr;

constexpr int kTickMs = 250;

}  // namespace

MediaPanes* media_panes() { return s_media; }
// The pointer is not owned. Passing null also withdraws the music window.
void set_media_panes(MediaPanes* m) {
  s_media = m;
  set_music_window(m ? &m->music() : nullptr);
}

// The music callback captures this and the music view points at the camera view's place, so the
// object must stay at one address for its whole life.
MediaPanes::MediaPanes(std::function<void()> wake_music, std::function<void()> wake_camera,
                       std::function<void(int)> set_timer, std::function<void(const std::string&)> open_folder)
    : set_timer_(std::move(set_timer)),
      music_(std::move(wake_music), [this] { timer_rule(); }),
      camera_(std::move(wake_camera), panes::media_videos_dir()),
      camera_view_(camera_, std::move(open_folder)) {
  music_.view().camera = &camera_view_.place;
}

MediaPanes::~MediaPanes() { quit(); }

void MediaPanes::layout(const Term* t) {
  camera_view_.layout(t);
  music_.layout(t);
  term::panelDraw().g_panel_camera = camera_.state();
}

void MediaPanes::draw() {
  camera_view_.draw();
  music_.draw();
}

// A mask built from the numbers rail_place() takes: music is 1, so 1 << 1 = 2, and camera is 2, so
// 1 << 2 = 4.
int MediaPanes::rail_wanted() const {
  return (music_.view().place.visible ? 2 : 0) | (camera_view_.place.visible ? 4 : 0);
}

void MediaPanes::rail_place(int bit, const term::TvRect& r) {
  if (bit == 1) music_.rail(r);
  else if (bit == 2) camera_view_.rail(r);
  term::panelDraw().g_panel_camera = camera_.state();
}

void MediaPanes::camera_toggle() {
  camera_view_.toggle();
  timer_rule();
}

void MediaPanes::camera_changed() {
  camera_.on_changed(camera_view_.place.visible != 0);
  // The panel's camera control says when a clip is being made.
  term::panelDraw().g_panel_camera = camera_.state();
  timer_rule();
}

bool MediaPanes::tick() {
  // A timer that fired counts as spent. Clearing the flag first makes timer_rule() set it again if
  // a pane still wants it.
  timer_on_ = false;
  music_.tick();
  timer_rule();
  std::string now = shown();
  // The saving spinner turns on every tick.
  if (now == shown_ && camera_.state() != panes::kCamSaving) return false;
  shown_ = std::move(now);
  return true;
}

// Times are cut to whole seconds, so 12.2 and 12.9 both print 12 and cause no redraw unless the
// bar or another field moved.
std::string MediaPanes::shown() const {
  const panes::MusicPane& p = music_.pane();
  const double d = p.duration(), at = p.position();
  // The bar as drawn: a step finer than its cells would draw frames that show nothing new.
  const int bar = music_.view().bar_filled();
  char b[160];
  snprintf(b, sizeof b, "%d %d %d %d %lld %lld %d %zu %zu|%d %lld %d", p.current(), p.want_play(), p.buffering(),
           p.fetching(), (long long)at, (long long)d, bar, p.player_message().size(), p.catalogue_message().size(),
           camera_.state(), (long long)camera_.recorded_seconds(), camera_.clips());
  return b;
}

// Calls set_timer_ only when the need changes, so a running timer is not restarted by each call; 0
// stops it.
void MediaPanes::timer_rule() {
  const bool want = music_.wants_timer() || camera_.wants_timer();
  if (want && !timer_on_) set_timer_(kTickMs);
  else if (!want && timer_on_) set_timer_(0);
  timer_on_ = want;
  busy_changed();
}

std::string MediaPanes::state_json() const {
  nlohmann::ordered_json j;
  float cw = 0, ch = 0;
  panes::MusicView::cell(cw, ch);
  j["cw"] = int(cw);
  j["ch"] = int(ch);
  nlohmann::ordered_json m;
  music_.state(m);
  j["music"] = m;
  int px[4] = {};
  camera_view_.pixels(px);
  nlohmann::ordered_json c;
  // Reported visible only when the pane is both switched on and given a place.
  c["visible"] = camera_view_.place.visible && camera_view_.place.placed ? 1 : 0;
  c["px"] = {px[0], px[1], px[2], px[3]};
  c["state"] = camera_.state();
  c["camera_message"] = camera_.camera_message();
  c["recording_message"] = camera_.recording_message();
  c["microphone"] = camera_.microphone() ? 1 : 0;
  c["clips"] = camera_.clips();
  c["frames"] = camera_view_.frames_drawn();
  c["status"] = camera_view_.status_rows();
  c["cols"] = camera_view_.place.rect.w;
  j["camera"] = c;
  return base::jsonEncode(j) + "\n";
}

void MediaPanes::quit() {
  // A recording is saved first; the camera it needs stops after it.
  camera_.quit();
  music_.quit();
  // Stopped last, since the music pane can reach timer_rule() through its callback. The flag makes
  // a second quit(), from the destructor, leave the timer alone.
  if (timer_on_) set_timer_(0);
  timer_on_ = false;
}

// Returns 1 only when the write fails; 0 also covers doing nothing, as when the test variable is
// unset or the path is empty or over 4096 bytes.
int panes_test_state(const std::string& path) {
  if (!s_media || !plat::hasEnv("VEXMOOR_TERM_TEST_CONFIG") || path.empty() || path.size() > 4096) return 0;
  return base::writeFileAtomic(path, s_media->state_json(), 0644) ? 0 : 1;
}
