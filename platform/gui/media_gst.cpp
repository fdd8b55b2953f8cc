#include <gio/gio.h>
#include <gst/gst.h>

#include <cstdlib>

#include "platgui/media.h"

namespace plat {

namespace {

bool gst_ready() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr);
  return ready;
}

// The HTTPS source keeps to its own trust store; the roots the rest of the program reads
// (SSL_CERT_FILE) are handed to it.
void on_source_setup(GstElement*, GstElement* source, gpointer) {
  const char* file = std::getenv("SSL_CERT_FILE");
  if (!file || !*file || !g_object_class_find_property(G_OBJECT_GET_CLASS(source), "tls-database")) return;
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(file, &err);
  if (db) {
    g_object_set(source, "tls-database", db, nullptr);
    g_object_unref(db);
  }
  if (err) g_error_free(err);
}

class GstPlayer final : public MediaPlayer {
 public:
  GstPlayer(GstElement* bin, GstElement* sink)
      : bin_(bin), sink_(sink ? GST_ELEMENT(gst_object_ref(sink)) : nullptr), bus_(gst_element_get_bus(bin)) {}
  ~GstPlayer() override {
    gst_element_set_state(bin_, GST_STATE_NULL);
    if (sink_) gst_object_unref(sink_);
    gst_object_unref(bus_);
    gst_object_unref(bin_);
  }
  void play() override { gst_element_set_state(bin_, GST_STATE_PLAYING); }
  void pause() override { gst_element_set_state(bin_, GST_STATE_PAUSED); }
  void seek(double seconds) override {
    gst_element_seek_simple(bin_, GST_FORMAT_TIME, GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT),
                            gint64(seconds * GST_SECOND));
  }
  bool playing() const override {
    GstState state = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(bin_, &state, &pending, 0);
    return state == GST_STATE_PLAYING;
  }
  // Asked every tick too: the sound sink answers what playbin would ask it, without the walk
  // over playbin's elements.
  double position() const override {
    gint64 at = 0;
    const bool known = (sink_ && gst_element_query_position(sink_, GST_FORMAT_TIME, &at)) ||
                       gst_element_query_position(bin_, GST_FORMAT_TIME, &at);
    return known && at >= 0 ? double(at) / GST_SECOND : -1;
  }
  // Asked every tick, and a duration query walks the whole pipeline: it costs the window as
  // much as drawing does while playing. The answer holds until the pipeline says it changed.
  double duration() const override {
    if (duration_ > 0) return duration_;
    gint64 d = 0;
    duration_ = gst_element_query_duration(bin_, GST_FORMAT_TIME, &d) && d > 0 ? double(d) / GST_SECOND : 0;
    return duration_;
  }
  MediaEvent poll(int wait_ms) override {
    const GstClockTime wait = wait_ms > 0 ? GstClockTime(wait_ms) * GST_MSECOND : 0;
    while (GstMessage* m =
               gst_bus_timed_pop_filtered(bus_, wait,
                                          GstMessageType(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_EOS | GST_MESSAGE_ERROR |
                                                         GST_MESSAGE_DURATION_CHANGED))) {
      MediaEvent e = MediaEvent::none;
      switch (GST_MESSAGE_TYPE(m)) {
        case GST_MESSAGE_ASYNC_DONE:
          // Only the first one stands for the item; later ones end seeks and state changes.
          if (!set_) set_ = true, e = MediaEvent::item_set;
          break;
        case GST_MESSAGE_DURATION_CHANGED: duration_ = 0; break;
        case GST_MESSAGE_EOS: e = MediaEvent::ended; break;
        case GST_MESSAGE_ERROR: {
          GError* err = nullptr;
          gst_message_parse_error(m, &err, nullptr);
          error_ = err && err->message ? err->message : "playback failed";
          if (err) g_error_free(err);
          e = MediaEvent::error;
          break;
        }
        default: break;
      }
      gst_message_unref(m);
      if (e != MediaEvent::none) return e;
    }
    return MediaEvent::none;
  }
  std::string error() const override { return error_; }

 private:
  GstElement* bin_;
  GstElement* sink_;  ///< the sound sink, when one could be made
  GstBus* bus_;
  bool set_ = false;
  mutable double duration_ = 0;
  std::string error_;
};

}  // namespace

std::unique_ptr<MediaPlayer> MediaPlayer::open(const std::string& uri, const std::string& client,
                                               std::string& message) {
  GstElement* bin = gst_ready() ? gst_element_factory_make("playbin", nullptr) : nullptr;
  if (!bin) {
    message = kMediaMissing;
    return nullptr;
  }
  // Audio only, into the sound server under the program's name.
  GstElement* sink = gst_element_factory_make("pulsesink", nullptr);
  if (sink) {
    g_object_set(sink, "client-name", client.c_str(), nullptr);
    g_object_set(bin, "audio-sink", sink, nullptr);
  }
  if (GstElement* video = gst_element_factory_make("fakesink", nullptr))
    g_object_set(bin, "video-sink", video, nullptr);
  g_object_set(bin, "uri", uri.c_str(), nullptr);
  g_signal_connect(bin, "source-setup", G_CALLBACK(on_source_setup), nullptr);
  auto player = std::make_unique<GstPlayer>(GST_ELEMENT(gst_object_ref_sink(bin)), sink);
  if (gst_element_set_state(bin, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    message = "Playback unavailable; press Play to retry.";
    return nullptr;
  }
  return player;
}

}  // namespace plat
