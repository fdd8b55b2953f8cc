#include "termpanes/camera_pane.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "termpanes/media_files.h"

namespace panes {

namespace {

constexpr int kPullMs = 100;             // the stop flags are looked at this often
constexpr int64_t kNotifyNs = 15000000;  // frames ask for a repaint at most this often
constexpr int64_t kLateNs = 200000000;   // sound further behind the clock than this catches up
// A microphone silent this long (none of its blocks at all, not a quiet room) is held up or
// stopped: a sound server's first block comes within a second or two.
constexpr int64_t kSilentNs = 4000000000;

// A time of the clip as the pane's clock shows it, "m:ss".
std::string clip_time(int64_t ns) {
  const int64_t s = ns > 0 ? ns / 1000000000 : 0;
  char b[32];
  snprintf(b, sizeof b, "%lld:%02lld", (long long)(s / 60), (long long)(s % 60));
  return b;
}

}  // namespace

int64_t camera_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

CameraPane::CameraPane(std::function<void()> changed, std::string videos)
    : changed_(std::move(changed)), videos_(std::move(videos)) {}

CameraPane::~CameraPane() { quit(); }

std::string CameraPane::camera_message() const {
  std::lock_guard<std::mutex> lock(mu_);
  return camera_message_;
}

std::string CameraPane::recording_message() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recording_message_;
}

std::string CameraPane::device_name() const {
  std::lock_guard<std::mutex> lock(mu_);
  return name_;
}

int64_t CameraPane::recorded_seconds() const {
  if (!wants_timer()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t t = clock_.media(camera_now());
  return t > 0 ? t / 1000000000 : 0;
}

bool CameraPane::frame(uint32_t* counter, std::string& out, int& w, int& h) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (frame_.empty() || counter_ == 0 || counter_ == *counter) return false;
  out = frame_;
  w = width_, h = height_;
  *counter = counter_;
  return true;
}

void CameraPane::count_clips() { clips_ = media_clip_count(videos_); }

void CameraPane::open() {
  count_clips();
  const int s = state();
  if (s != kCamClosed && s != kCamFailed) return;
  if (capture_.joinable()) {
    capture_stop_ = true;
    capture_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    camera_message_.clear();
    recording_message_.clear();
  }
  capture_stop_ = false;
  state_ = kCamOpening;
  capture_ = std::thread([this, g = ++generation_] { capture_thread(g); });
}

void CameraPane::close() {
  if (!wants_timer()) shutdown();
}

void CameraPane::shutdown() {
  const int s = state();
  if (s == kCamRecording || s == kCamPaused || s == kCamSaving) return;
  capture_stop_ = true;
  wake_.notify_all();
  if (capture_.joinable()) capture_.join();
  if (record_.joinable()) record_.join();
  state_ = kCamClosed;
}

void CameraPane::capture_thread(uint64_t generation) {
  microphone_ = plat::microphone_present();
  std::string name, message;
  std::unique_ptr<plat::CameraCapture> cam = plat::CameraCapture::open(name, message);
  // A newer opening owns the state.
  if (generation != generation_) return;
  if (!cam) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      name_ = name;
      camera_message_ = message;
    }
    state_ = kCamFailed;
    notify();
    return;
  }
  const plat::CameraFormat f = cam->format();
  {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = name;
    format_ = f;
    width_ = f.width, height_ = f.height;
    frame_.assign(size_t(f.width) * size_t(f.height) * 4, '\0');
    counter_ = 0;
  }
  state_ = kCamReady;
  notify();
  const int64_t frame_ns = int64_t(1000000000) * f.rate_den / (f.rate_num > 0 ? f.rate_num : 30);
  std::string buf;
  int64_t told = 0;
  while (!capture_stop_) {
    const int got = cam->pull(kPullMs, buf);
    if (got < 0) {
      if (capture_stop_) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        camera_message_ = "Camera stopped";
        const int s = state();
        lost_ = s == kCamRecording || s == kCamPaused;
      }
      state_ = kCamFailed;
      wake_.notify_all();
      notify();
      break;
    }
    if (got == 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      frame_.swap(buf);
      counter_++;
      if (writer_ && state() == kCamRecording) {
        const int64_t t = clock_.media(camera_now());
        if (t > last_video_) {
          if (!writer_->video(frame_, t, frame_ns))
            recording_message_ = "Recording trouble: a frame could not be written";
          last_video_ = t;
        }
      }
    }
    if (const int64_t now = camera_now(); now - told >= kNotifyNs) {
      told = now;
      notify();
    }
  }
}

void CameraPane::record_start() {
  if (state() != kCamReady) return;
  if (record_.joinable()) {
    if (!record_done_) return;
    record_.join();
  }
  record_stop_ = discard_ = false;
  record_done_ = false;
  // The press shows at once: setting the clip up takes a second or more.
  {
    std::lock_guard<std::mutex> lock(mu_);
    recording_message_.clear();
  }
  starting_ = true;
  record_ = std::thread([this] { record_thread(); });
  notify();
}

void CameraPane::record_pause() {
  std::lock_guard<std::mutex> lock(mu_);
  if (state() == kCamRecording) {
    clock_.pause(camera_now());
    state_ = kCamPaused;
  } else if (state() == kCamPaused) {
    clock_.resume(camera_now());
    state_ = kCamRecording;
  }
}

void CameraPane::record_stop(bool discard) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int s = state();
    if (s != kCamRecording && s != kCamPaused && s != kCamSaving) return;
    if (s == kCamPaused) {
      clock_.resume(camera_now());
      state_ = kCamRecording;
    }
    discard_ = discard;
    record_stop_ = true;
  }
  wake_.notify_all();
}

void CameraPane::record_thread() {
  auto finish = [this](const std::string& message) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      recording_message_ = message;
    }
    record_stop_ = discard_ = false;
    starting_ = false;
    record_done_ = true;
    notify();
  };
  std::error_code ec;
  std::filesystem::create_directories(videos_, ec);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string path = media_clip_path(videos_, local);
  if (path.empty()) return finish("Could not start a recording");
  // The microphone opens first and the clip starts once it gives sound, so that sound and
  // picture begin together: a sound server's first block comes a good part of a second after
  // the stream opens. One that gives none goes, and the clip is made without sound.
  std::unique_ptr<plat::Microphone> mic = microphone_ ? plat::Microphone::open() : nullptr;
  std::string pcm, silent, no_sound;  // the line while recording; what the saved one adds
  if (mic) {
    int got = 0;
    for (const int64_t until = camera_now() + kSilentNs;
         got == 0 && !capture_stop_ && state() == kCamReady && camera_now() < until;)
      got = mic->pull(kPullMs, pcm);
    if (capture_stop_ || state() != kCamReady) return finish("Could not start a recording");
    if (got != 1) {
      mic.reset();
      silent = "Microphone gives no sound: none recorded";
      no_sound = "the microphone gave no sound";
    }
  }
  plat::CameraFormat f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    f = format_;
  }
  std::string message;
  std::unique_ptr<plat::ClipWriter> writer = plat::ClipWriter::open(path, f, mic != nullptr, message);
  if (!writer) return finish(message);
  // Sound from before the clip's start is not the clip's.
  while (mic && mic->pull(0, pcm) == 1) {
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state() != kCamReady) {
      // The camera went while the clip was set up.
      writer.reset();
      std::filesystem::remove(path, ec);
      recording_message_ = "Could not start a recording";
    } else {
      clock_.start(camera_now());
      last_video_ = -1;
      lost_ = false;
      writer_ = writer.get();
      recording_message_ = silent;
      state_ = kCamRecording;
      starting_ = false;
    }
  }
  if (!writer) return finish("Could not start a recording");
  notify();
  int64_t audio_clock = 0, heard = camera_now();
  bool hush = false;  // the clip's sound goes on as silence: its microphone stopped
  const std::string quiet(48000 / 10 * 4, '\0');
  while (!record_stop_ && !capture_stop_ && state() != kCamFailed) {
    if (!mic) {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait_for(lock, std::chrono::milliseconds(50),
                     [&] { return record_stop_ || capture_stop_ || state() == kCamFailed; });
      // Sound that ends early would be taken for a preview and left out by some players, and the
      // muxer waits for it: silence keeps it as long as the picture.
      if (hush && state() == kCamRecording)
        for (const int64_t t = clock_.media(camera_now()); audio_clock < t; audio_clock += 100000000)
          writer->audio(quiet, audio_clock);
      continue;
    }
    const int got = mic->pull(kPullMs, pcm);
    if (got == 1) heard = camera_now();
    if (got < 0 || (got == 0 && camera_now() - heard > kSilentNs)) {
      // A microphone that fails or stops giving sound leaves the clip, which goes on without
      // it: the muxer would wait for its sound for good.
      mic.reset();
      hush = true;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const std::string at = clip_time(audio_clock);
        recording_message_ = "Microphone stopped at " + at + ": no sound from there";
        no_sound = "no sound from " + at + " on";
      }
      notify();
      continue;
    }
    if (got == 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // Sound while paused is dropped.
    if (state() != kCamRecording) continue;
    const int64_t t = clock_.media(camera_now());
    if (audio_clock < t - kLateNs) audio_clock = t;
    writer->audio(pcm, audio_clock);
    audio_clock += int64_t(pcm.size() / 4) * 1000000000 / 48000;
  }
  bool discard = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state() != kCamFailed) state_ = kCamSaving;
    writer_ = nullptr;
    discard = discard_;
  }
  notify();
  const bool ok = writer->finish(15000);
  writer.reset();
  mic.reset();
  std::string result;
  if (discard) {
    std::filesystem::remove(path, ec);
    result = "Recording discarded";
  } else if (!ok) {
    result = "The recording could not be finished";
  } else {
    result = "Saved " + std::filesystem::path(path).filename().string();
    if (!no_sound.empty()) result += "; " + no_sound;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A camera lost during the clip stays failed: Rec would record nothing.
    if (lost_ || state() == kCamFailed) state_ = kCamFailed;
    else state_ = capture_stop_ ? kCamClosed : kCamReady;
    lost_ = false;
  }
  finish(result.substr(0, 299));
}

void CameraPane::on_changed(bool visible) {
  if (record_done_ && record_.joinable()) record_.join();
  if (!visible) {
    const int s = state();
    if (s != kCamClosed && s != kCamRecording && s != kCamPaused && s != kCamSaving) shutdown();
  }
  // New frames tell of themselves the same way: the folder is read again only when the state
  // moved, as a clip comes or goes only with a change of state.
  if (const int s = state(); s != counted_state_) {
    counted_state_ = s;
    count_clips();
  }
}

void CameraPane::quit() {
  if (wants_timer()) record_stop(false);
  if (record_.joinable()) record_.join();
  capture_stop_ = true;
  wake_.notify_all();
  if (capture_.joinable()) capture_.join();
}

}  // namespace panes
