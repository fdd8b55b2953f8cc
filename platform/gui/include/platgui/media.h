// Playing one audio stream (a file or an http(s) address) into the sound server, for the
// terminal's music pane; the camera, the microphone and the MP4 writer of its camera pane.
// GStreamer stays behind this header. Each object lives on the thread that made it; the
// player's events are read there with `poll`, so nothing crosses threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plat {

enum class MediaEvent {
  none,
  item_set,  ///< the stream is open and ready: its first preroll
  ended,     ///< the end of the stream
  error,
};

inline constexpr const char* kMediaMissing = "GStreamer isn't installed on this computer.";

class MediaPlayer {
 public:
  /// A paused player of `uri` heard as `client` by the sound server; null with `message` when
  /// GStreamer or its player is missing. HTTPS sources trust SSL_CERT_FILE when it is set.
  static std::unique_ptr<MediaPlayer> open(const std::string& uri, const std::string& client, std::string& message);
  virtual ~MediaPlayer() = default;
  virtual void play() = 0;
  virtual void pause() = 0;
  /// A flushing seek.
  virtual void seek(double seconds) = 0;
  virtual bool playing() const = 0;
  /// Seconds; negative when unknown.
  virtual double position() const = 0;
  /// Seconds; 0 when unknown.
  virtual double duration() const = 0;
  /// The next event, waiting at most `wait_ms` for one.
  virtual MediaEvent poll(int wait_ms = 0) = 0;
  /// The text of the last error.
  virtual std::string error() const = 0;
};

}  // namespace plat

namespace plat {

inline constexpr const char* kCameraMissing = "GStreamer isn't installed on this computer";
inline constexpr const char* kNoCamera = "No camera found";
inline constexpr const char* kCameraRefused =
    "Camera unavailable: another program has the camera, or this user may not open it";
inline constexpr const char* kCameraUnavailable = "Camera unavailable";
inline constexpr const char* kCameraFormat = "Camera format not supported";

/// One format a camera offers.
struct CameraFormat {
  int width = 0, height = 0;
  int rate_num = 0, rate_den = 0;  ///< frames per second as a fraction
};
/// A format's cost: near 1280 x 720 at 24 frames a second or more, nothing wider than 1920.
long camera_format_score(const CameraFormat& f);
/// The lowest score of `formats`, the earlier on a tie; formats with a zero rate or a side over
/// 8192 are skipped. -1 when none is left.
int camera_format_pick(const CameraFormat* formats, int n);

/// The first camera (the lowest /dev/videoN that captures), giving BGRx frames, top row first.
/// Lives on the thread that reads it.
class CameraCapture {
 public:
  /// Null with `message` (one of the texts above) when there is no camera, it cannot be opened
  /// or gives no usable format; `name` is the camera's name when one was found.
  static std::unique_ptr<CameraCapture> open(std::string& name, std::string& message);
  virtual ~CameraCapture() = default;
  virtual CameraFormat format() const = 0;
  /// The next frame (width x height x 4 bytes), waiting at most `wait_ms`: 1 a frame, 0 none
  /// yet, -1 the camera is gone.
  virtual int pull(int wait_ms, std::string& frame) = 0;
};

/// The default sound source of the sound server is a microphone (not the monitor of an output).
bool microphone_present();

/// The default microphone as 16-bit stereo at 48000 Hz.
class Microphone {
 public:
  static std::unique_ptr<Microphone> open();
  virtual ~Microphone() = default;
  /// Samples of at most `wait_ms`: 1 with `pcm` filled, 0 none yet, -1 the source failed.
  virtual int pull(int wait_ms, std::string& pcm) = 0;
};

/// An MP4 file being written from BGRx frames (H.264) and 16-bit stereo 48000 Hz sound (AAC).
/// Time stamps are the caller's, in nanoseconds from the clip's start. Neither stream's write
/// ever waits: the muxer holds one stream back until the other catches up, and a stream that
/// stops coming would otherwise stop the writer of the other (a few seconds of each are kept;
/// past that the oldest is dropped), so a stopped sound source is written on as silence.
class ClipWriter {
 public:
  /// Null with `message` when an encoder or the file cannot be set up.
  static std::unique_ptr<ClipWriter> open(const std::string& path, const CameraFormat& f, bool sound,
                                          std::string& message);
  virtual ~ClipWriter() = default;
  virtual bool video(std::string_view bgrx, int64_t at_ns, int64_t duration_ns) = 0;
  virtual bool audio(std::string_view pcm, int64_t at_ns) = 0;
  /// Ends both streams and waits at most `wait_ms` for the file to be complete.
  virtual bool finish(int wait_ms) = 0;
};
/// The H.264 bit rate of a picture size: 6 bits a pixel a second, at least 2 Mbit/s.
long clip_video_bitrate(int width, int height);

}  // namespace plat
