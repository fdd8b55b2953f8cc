// Playing one audio stream (a file or an http(s) address) into the sound server, for the
// terminal's music pane. GStreamer stays behind this header. The player lives on the thread
// that made it; its events are read there with `poll`, so nothing crosses threads.
#pragma once

#include <memory>
#include <string>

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
