// The camera pane's state: the first camera read on a capture thread of its own, its newest
// frame kept for the view, and recordings of it with the default microphone into MP4 clips in
// the videos folder, written on a recording thread. The window owns one; both threads tell it
// of every change through `changed`, and the window answers on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platgui/media.h"

namespace panes {

enum CameraState : int { kCamClosed, kCamOpening, kCamReady, kCamRecording, kCamPaused, kCamSaving, kCamFailed };

/// A recording's time: nanoseconds since its start less the time spent paused, so a pause
/// leaves no gap in the clip.
class RecordingClock {
 public:
  void start(int64_t now) { start_ = now, paused_total_ = 0, pause_at_ = -1; }
  void pause(int64_t now) {
    if (pause_at_ < 0) pause_at_ = now - start_;
  }
  void resume(int64_t now) {
    if (pause_at_ >= 0) paused_total_ += now - start_ - pause_at_, pause_at_ = -1;
  }
  bool paused() const { return pause_at_ >= 0; }
  /// The time of the clip at `now` (standing still while paused).
  int64_t media(int64_t now) const { return (pause_at_ >= 0 ? pause_at_ : now - start_) - paused_total_; }

 private:
  int64_t start_ = 0, paused_total_ = 0, pause_at_ = -1;
};

/// Nanoseconds of the steady clock.
int64_t camera_now();

class CameraPane {
 public:
  /// `changed` is called from any thread after each change; `videos` is the clips' folder.
  CameraPane(std::function<void()> changed, std::string videos);
  ~CameraPane();
  CameraPane(const CameraPane&) = delete;
  CameraPane& operator=(const CameraPane&) = delete;

  int state() const { return state_.load(); }
  std::string camera_message() const;
  std::string recording_message() const;
  std::string device_name() const;
  /// Rec was pressed and the clip is being set up (the microphone's first sound, the encoder).
  bool starting() const { return starting_.load(); }
  bool microphone() const { return microphone_.load(); }
  int clips() const { return clips_; }
  const std::string& videos() const { return videos_; }
  /// Seconds recorded so far (paused time left out); 0 without a recording.
  int64_t recorded_seconds() const;
  /// The newest frame when it is newer than `*counter`: copied with its size, `*counter` moved on.
  bool frame(uint32_t* counter, std::string& out, int& w, int& h) const;
  /// Whether the media timer must run: a recording runs, is paused or is being saved.
  bool wants_timer() const {
    const int s = state();
    return s == kCamRecording || s == kCamPaused || s == kCamSaving;
  }

  /// The pane is shown: a closed or failed camera opens again.
  void open();
  /// The pane is hidden: the camera closes unless a recording owns it.
  void close();
  void record_start();
  void record_pause();
  void record_stop(bool discard);
  /// On the window's thread after `changed`: an ended recording is joined, a camera left open
  /// for a recording that ended while the pane was hidden is closed, the clips counted.
  void on_changed(bool visible);
  /// Counts the clips in the folder.
  void count_clips();
  /// Window end: a recording is saved (waited for), the capture stopped.
  void quit();

 private:
  void capture_thread(uint64_t generation);
  void record_thread();
  void shutdown();
  void notify() {
    if (changed_) changed_();
  }

  std::function<void()> changed_;
  std::string videos_;
  std::atomic<int> state_{kCamClosed};
  std::atomic<bool> capture_stop_{false}, record_stop_{false}, discard_{false}, microphone_{false};
  std::atomic<uint64_t> generation_{0};
  std::thread capture_, record_;
  std::atomic<bool> record_done_{false}, starting_{false};
  mutable std::mutex mu_;  // everything below
  std::condition_variable wake_;
  std::string camera_message_, recording_message_, name_;
  std::string frame_;
  int width_ = 0, height_ = 0;
  uint32_t counter_ = 0;
  plat::CameraFormat format_;
  plat::ClipWriter* writer_ = nullptr;  // set while the clip takes frames
  RecordingClock clock_;
  int64_t last_video_ = -1;
  bool lost_ = false;  // the camera went away during the recording
  int clips_ = 0;
  int counted_state_ = -1;  // the state the clips were last counted in (window's thread)
};

}  // namespace panes
