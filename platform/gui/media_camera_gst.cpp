/*
 * Captures camera frames and microphone sound through GStreamer pipelines and writes both into an
 * H.264 MP4 file. For the camera, the offered formats are gathered, scored and narrowed to one,
 * and the pipeline is built around that choice. Captured data is pulled from an appsink as BGRx
 * pixels or 48 kHz stereo PCM, and a clip takes the same layouts through appsrc elements with the
 * caller's timestamps. The objects returned by the open functions own their pipelines and stop
 * them on destruction. A clip needs finish() before destruction, or its MP4 is left incomplete.
 */
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platgui/media.h"

namespace plat {

namespace {

// The static makes the initialisation run once, even when first calls come from several threads,
// and a failure is remembered. gst_init_check reports failure to the caller where gst_init would
// end the program.
bool gst_ready() {
  static const bool ready = gst_init_check(nullptr, nullptr, nullptr);
  return ready;
}

// Tells whether the plugin providing an element is installed, without making the element. The find
// returns a reference, given back at once; after that the pointer is only compared with null.
bool have(const char* factory) {
  GstElementFactory* f = gst_element_factory_find(factory);
  if (f) gst_object_unref(f);
  return f != nullptr;
}

// The capture devices, lowest number first.
std::vector<int> video_numbers() {
  std::vector<int> out;
  std::error_code ec;
  // With the error code passed in, a /dev that can't be read gives an empty list and no exception.
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string n = e.path().filename().string();
    // The length test leaves out a bare "video", and the digit test leaves out names such as
    // "video-dec0".
    if (n.size() > 5 && n.starts_with("video") && std::all_of(n.begin() + 5, n.end(), ::isdigit))
      out.push_back(atoi(n.c_str() + 5));
  }
  // Sorted as numbers, so video2 comes before video10; directory order is arbitrary.
  std::sort(out.begin(), out.end());
  return out;
}

// Each fixed frame rate of a caps structure's "framerate" field (a value or a list).
void rates_of(const GstStructure* s, std::vector<std::pair<int, int>>& out) {
  // A structure without a frame rate adds nothing to out, and formats_of then yields no format for
  // it.
  const GValue* v = gst_structure_get_value(s, "framerate");
  if (!v) return;
  if (GST_VALUE_HOLDS_FRACTION(v)) {
    out.emplace_back(gst_value_get_fraction_numerator(v), gst_value_get_fraction_denominator(v));
  } else if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); i++) {
      const GValue* r = gst_value_list_get_value(v, i);
      if (GST_VALUE_HOLDS_FRACTION(r))
        out.emplace_back(gst_value_get_fraction_numerator(r), gst_value_get_fraction_denominator(r));
    }
  } else if (GST_VALUE_HOLDS_FRACTION_RANGE(v)) {
    // A range has no single rate to fix, so its upper end stands for it: 1/1 to 30/1 adds 30/1.
    const GValue* hi = gst_value_get_fraction_range_max(v);
    out.emplace_back(gst_value_get_fraction_numerator(hi), gst_value_get_fraction_denominator(hi));
  }
}

// Under the terminal's test configuration, VEXMOOR_TERM_TEST_CAMERA=1 puts a moving test
// picture in the place of the first capture device and a tone in the place of the default
// microphone, so capture and recording run where no camera can be had; "picture" puts the
// picture alone, and the sound server's default source is the microphone as it is for a person.
const char* test_camera() {
  // The result is an empty string, not null, when either variable is missing, so the callers can
  // compare it with strcmp directly.
  const char* cfg = std::getenv("VEXMOOR_TERM_TEST_CONFIG");
  const char* cam = std::getenv("VEXMOOR_TERM_TEST_CAMERA");
  return cfg && *cfg && cam ? cam : "";
}
bool test_sources() { return strcmp(test_camera(), "1") == 0; }
bool test_picture() { return test_sources() || strcmp(test_camera(), "picture") == 0; }
constexpr const char* kTestCameraName = "Test picture";
constexpr const char* kTestCameraCaps =
    "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1;"
    "video/x-raw,format=YUY2,width=1280,height=720,framerate=15/1;"
    "video/x-raw,format=YUY2,width=1920,height=1080,framerate=30/1";

// Each fixed-size structure of `caps` once for every frame rate it lists, with that rate alone.
void formats_of(const GstCaps* caps, std::vector<CameraFormat>& formats, std::vector<GstStructure*>& structures) {
  // The two vectors grow in step: structures[i] is the full caps structure behind formats[i],
  // which lets open() go from a picked index back to caps. The copies belong to the caller, who
  // must free them or hand them on. A structure listing 30/1 and 15/1 becomes two entries.
  for (guint i = 0; i < gst_caps_get_size(caps); i++) {
    const GstStructure* s = gst_caps_get_structure(caps, i);
    int w = 0, h = 0;
    // The integer getter fails on a range, so sizes given as a range are passed over along with
    // missing ones.
    if (!gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h)) continue;
    std::vector<std::pair<int, int>> rates;
    rates_of(s, rates);
    for (auto [num, den] : rates) {
      formats.push_back({w, h, num, den});
      GstStructure* copy = gst_structure_copy(s);
      gst_structure_set(copy, "framerate", GST_TYPE_FRACTION, num, den, nullptr);
      structures.push_back(copy);
    }
  }
}

// Takes over the caller's reference to the pipeline and a separate one to the sink, and releases
// both. The format must be the one the sink's caps were built from, since pull() derives the frame
// size from it.
class GstCamera final : public CameraCapture {
 public:
  GstCamera(GstElement* pipe, GstElement* sink, CameraFormat f) : pipe_(pipe), sink_(sink), format_(f) {}
  ~GstCamera() override {
    // GStreamer requires an element to be back in the NULL state before its last reference goes;
    // this also stops the streaming threads and closes the device.
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(pipe_);
  }
  CameraFormat format() const override { return format_; }
  // Returns 1 with a frame, 0 when none came in time or the frame was unusable, and -1 when the
  // stream ended or failed. frame is left as it was unless 1 is returned.
  int pull(int wait_ms, std::string& frame) override {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GstClockTime(wait_ms) * GST_MSECOND);
    // The bus is looked at only when no sample came, so a frame already waiting is still delivered
    // after an error.
    if (!s) return gst_app_sink_is_eos(GST_APP_SINK(sink_)) || failed() ? -1 : 0;
    int got = 0;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo m;
    // BGRx takes 4 bytes a pixel with no row padding: 1280 x 720 gives 3686400 bytes.
    const size_t want = size_t(format_.width) * size_t(format_.height) * 4;
    if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
      // A frame smaller than its format promises is skipped.
      if (m.size >= want) frame.assign(reinterpret_cast<const char*>(m.data), want), got = 1;
      gst_buffer_unmap(b, &m);
    }
    gst_sample_unref(s);
    return got;
  }

 private:
  bool failed() {
    GstBus* bus = gst_element_get_bus(pipe_);
    // Doesn't wait. Popping consumes the message, and messages of other types ahead of it are
    // discarded.
    GstMessage* m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    gst_object_unref(bus);
    if (m) gst_message_unref(m);
    return m != nullptr;
  }
  GstElement* pipe_;
  GstElement* sink_;
  CameraFormat format_;
};

// Owns its pipeline and sink reference in the same way as GstCamera, with the same order of
// release.
class GstMicrophone final : public Microphone {
 public:
  GstMicrophone(GstElement* pipe, GstElement* sink) : pipe_(pipe), sink_(sink) {}
  ~GstMicrophone() override {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(sink_);
    gst_object_unref(pipe_);
  }
  // Hands over one whole buffer, replacing what pcm held, so the length varies from call to call.
  // 0 means the wait ran out, -1 that the stream ended.
  int pull(int wait_ms, std::string& pcm) override {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GstClockTime(wait_ms) * GST_MSECOND);
    if (!s) return gst_app_sink_is_eos(GST_APP_SINK(sink_)) ? -1 : 0;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo m;
    if (b && gst_buffer_map(b, &m, GST_MAP_READ)) {
      pcm.assign(reinterpret_cast<const char*>(m.data), m.size);
      gst_buffer_unmap(b, &m);
    }
    gst_sample_unref(s);
    return 1;
  }

 private:
  GstElement* pipe_;
  GstElement* sink_;
};

// Feeds the pipeline built by ClipWriter::open. asrc_ is null for a clip without sound; the writer
// holds its own references to both sources besides the pipeline's.
class GstClipWriter final : public ClipWriter {
 public:
  GstClipWriter(GstElement* pipe, GstElement* vsrc, GstElement* asrc, size_t frame_bytes)
      : pipe_(pipe), vsrc_(vsrc), asrc_(asrc), frame_bytes_(frame_bytes) {}
  ~GstClipWriter() override {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    gst_object_unref(vsrc_);
    if (asrc_) gst_object_unref(asrc_);
    gst_object_unref(pipe_);
  }
  bool video(std::string_view bgrx, int64_t at_ns, int64_t duration_ns) override {
    // A short frame is refused, because the source's caps promise a full one; bytes beyond the
    // frame are cut off.
    if (bgrx.size() < frame_bytes_) return false;
    return push(vsrc_, bgrx.substr(0, frame_bytes_), at_ns, duration_ns);
  }
  bool audio(std::string_view pcm, int64_t at_ns) override {
    if (!asrc_ || pcm.empty()) return false;
    // 48000 frames of 4 bytes a second.
    return push(asrc_, pcm, at_ns, int64_t(pcm.size() / 4) * GST_SECOND / 48000);
  }
  bool finish(int wait_ms) override {
    // Both sources must end, since the muxer completes the file only after end of stream on all
    // its inputs. Without that the MP4 lacks its index and can't be played.
    gst_app_src_end_of_stream(GST_APP_SRC(vsrc_));
    if (asrc_) gst_app_src_end_of_stream(GST_APP_SRC(asrc_));
    GstBus* bus = gst_element_get_bus(pipe_);
    // The pipeline posts end of stream once the file sink has received it, so that message means
    // the file is complete. A timeout gives null and counts as failure, as does an error.
    GstMessage* m = gst_bus_timed_pop_filtered(bus, GstClockTime(wait_ms) * GST_MSECOND,
                                               GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    const bool ok = m && GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS;
    if (m) gst_message_unref(m);
    gst_object_unref(bus);
    // Stops the pipeline and closes the file whatever the outcome, so nothing can be written after
    // finish().
    gst_element_set_state(pipe_, GST_STATE_NULL);
    return ok;
  }

 private:
  static bool push(GstElement* src, std::string_view data, int64_t at_ns, int64_t duration_ns) {
    // The data is copied, so the caller may reuse its memory as soon as this returns. The push
    // takes ownership of the buffer, also when it fails, so there is no unref here.
    GstBuffer* b = gst_buffer_new_allocate(nullptr, data.size(), nullptr);
    gst_buffer_fill(b, 0, data.data(), data.size());
    // Clamped because a negative value would turn into a huge unsigned time.
    GST_BUFFER_PTS(b) = GstClockTime(std::max<int64_t>(at_ns, 0));
    GST_BUFFER_DURATION(b) = GstClockTime(std::max<int64_t>(duration_ns, 0));
    return gst_app_src_push_buffer(GST_APP_SRC(src), b) == GST_FLOW_OK;
  }
  GstElement* pipe_;
  GstElement* vsrc_;
  GstElement* asrc_;
  size_t frame_bytes_;
};

// The bin takes over the new element's floating reference, so the returned pointer is borrowed and
// releasing the bin frees the element. Null means that the element could not be made.
GstElement* make(const char* factory, GstElement* bin) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e) gst_bin_add(GST_BIN(bin), e);
  return e;
}

}  // namespace

// Lower is better. Within the size limit of camera_format_pick the distance from 1280 x 720 is at
// most 6912 + 7472 = 14384, so the width penalty outweighs any distance, and the rate penalty
// outweighs both together.
long camera_format_score(const CameraFormat& f) {
  long score = 0;
  // The limit lets 24000/1001 (about 23.98) pass as full speed. The zero test comes first to keep
  // the division valid.
  if (f.rate_den == 0 || double(f.rate_num) / f.rate_den < 23.5) score += 100000;
  // For the test camera, 640 x 480 at 30 scores 640 + 240 = 880, 1920 x 1080 at 30 scores 640 +
  // 360 = 1000, and 1280 x 720 at 15 scores 100000, so the smallest wins.
  score += std::labs(long(f.width) - 1280) + std::labs(long(f.height) - 720);
  if (f.width > 1920) score += 50000;
  return score;
}

// Returns an index into formats, or -1 when the list is empty or has no usable entry.
int camera_format_pick(const CameraFormat* formats, int n) {
  int best = -1;
  long best_score = 0;
  for (int i = 0; i < n; i++) {
    const CameraFormat& f = formats[i];
    // The size limit also bounds the frame: 8192 x 8192 x 4 bytes is 268435456, which still fits
    // an int.
    if (f.rate_num <= 0 || f.rate_den <= 0 || f.width <= 0 || f.height <= 0 || f.width > 8192 || f.height > 8192)
      continue;
    const long s = camera_format_score(f);
    // The strict comparison keeps the earlier entry on a tie.
    if (best < 0 || s < best_score) best = i, best_score = s;
  }
  return best;
}

// In bits a second: 6 for each pixel of a frame, but at least 2000000. 1280 x 720 gives 5529600,
// while 640 x 480 would give 1843200 and is raised to the floor. The cast widens before the
// multiplication.
long clip_video_bitrate(int width, int height) { return std::max(long(width) * height * 6, 2000000L); }

// Finds a device, reads its formats, picks one and starts a pipeline fixed to it. On failure the
// result is null and message says why; name may already hold the camera's name by then.
std::unique_ptr<CameraCapture> CameraCapture::open(std::string& name, std::string& message) {
  name.clear();
  const bool test = test_picture();
  if (!gst_ready() || !have(test ? "videotestsrc" : "v4l2src") || !have("appsink") || !have("videoconvert")) {
    message = kCameraMissing;
    return nullptr;
  }
  std::string device;
  bool refused = false;
  std::vector<CameraFormat> formats;
  std::vector<GstStructure*> structures;
  if (test) {
    // What a small camera offers: the picker has a choice to make.
    GstCaps* caps = gst_caps_from_string(kTestCameraCaps);
    formats_of(caps, formats, structures);
    gst_caps_unref(caps);
    name = kTestCameraName;
  } else {
    for (int n : video_numbers()) {
      const std::string path = "/dev/video" + std::to_string(n);
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        // Remembers that a device exists but can't be opened, so that the final message can tell a
        // refused camera from an absent one. The search goes on, as a later device may still work.
        refused = refused || errno == EACCES || errno == EBUSY || errno == EPERM;
        continue;
      }
      v4l2_capability cap{};
      // One camera can have several nodes. capabilities describes the whole device and device_caps
      // this node alone, so the latter is used where the driver fills it in; otherwise a metadata
      // node could pass for a capture node.
      const bool capture =
          ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 &&
          ((cap.capabilities & V4L2_CAP_DEVICE_CAPS ? cap.device_caps : cap.capabilities) & V4L2_CAP_VIDEO_CAPTURE);
      ::close(fd);
      if (!capture) continue;
      device = path;
      // The card name is a 32-byte field, and strnlen keeps the read inside it even without a
      // terminator.
      name.assign(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), 32));
      break;
    }
    if (device.empty()) {
      message = refused ? kCameraRefused : kNoCamera;
      return nullptr;
    }
    // The formats the camera offers, read in the ready state.
    GstElement* probe = gst_element_factory_make("v4l2src", nullptr);
    if (!probe) {
      message = kCameraMissing;
      return nullptr;
    }
    g_object_set(probe, "device", device.c_str(), nullptr);
    // The ready state opens the device, so the query answers with what this camera offers and not
    // with all that the element supports.
    if (gst_element_set_state(probe, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      GstPad* pad = gst_element_get_static_pad(probe, "src");
      GstCaps* caps = pad ? gst_pad_query_caps(pad, nullptr) : nullptr;
      if (caps) formats_of(caps, formats, structures), gst_caps_unref(caps);
      if (pad) gst_object_unref(pad);
    } else {
      refused = true;
    }
    // Closes the device again before the pipeline's own v4l2src opens it.
    gst_element_set_state(probe, GST_STATE_NULL);
    gst_object_unref(probe);
  }
  const int pick = camera_format_pick(formats.data(), int(formats.size()));
  if (pick < 0) {
    // No caps have taken the structures over yet, so they are freed here.
    for (GstStructure* s : structures) gst_structure_free(s);
    message = refused ? kCameraRefused : kCameraFormat;
    return nullptr;
  }
  GstCaps* chosen = gst_caps_new_empty();
  // The caps take ownership of the picked structure, which is why the loop below frees all but
  // that one.
  gst_caps_append_structure(chosen, structures[size_t(pick)]);
  for (size_t i = 0; i < structures.size(); i++)
    if (int(i) != pick) gst_structure_free(structures[i]);
  const CameraFormat f = formats[size_t(pick)];

  GstElement* pipe = gst_pipeline_new("camera");
  GstElement* src = make(test ? "videotestsrc" : "v4l2src", pipe);
  GstElement* filter = make("capsfilter", pipe);
  // The camera may deliver raw or compressed frames such as JPEG; decodebin copes with both, so
  // the choice of format needn't care.
  GstElement* decode = make("decodebin", pipe);
  GstElement* convert = make("videoconvert", pipe);
  GstElement* sink = make("appsink", pipe);
  if (!src || !filter || !decode || !convert || !sink) {
    gst_caps_unref(chosen);
    gst_object_unref(pipe);
    message = kCameraMissing;
    return nullptr;
  }
  // The test picture moves as a camera's does, and its bars tell left from right.
  if (test) {
    g_object_set(src, "is-live", TRUE, "horizontal-speed", 4, nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "pattern", "smpte75");
  } else {
    g_object_set(src, "device", device.c_str(), nullptr);
  }
  g_object_set(filter, "caps", chosen, nullptr);
  gst_caps_unref(chosen);
  // Fixing the size as well as the pixel layout makes the frames match what GstCamera::pull
  // expects.
  GstCaps* out = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, f.width,
                                     "height", G_TYPE_INT, f.height, nullptr);
  // The newest frame wins: one kept, older ones dropped.
  g_object_set(sink, "caps", out, "max-buffers", 1, "drop", TRUE, "sync", FALSE, nullptr);
  gst_caps_unref(out);
  gst_element_link_many(src, filter, decode, nullptr);
  gst_element_link(convert, sink);
  // decodebin gets its output pad only once it knows the stream type, so the last link is made
  // from this callback. A further pad is left unlinked when the converter is taken.
  g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer to) {
                     GstPad* sinkpad = gst_element_get_static_pad(GST_ELEMENT(to), "sink");
                     if (!gst_pad_is_linked(sinkpad)) gst_pad_link(pad, sinkpad);
                     gst_object_unref(sinkpad);
                   }),
                   convert);
  // The pipeline holds the other reference; this one is for GstCamera, whose destructor releases
  // it.
  gst_object_ref(sink);
  if (gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    message = kCameraUnavailable;
    return nullptr;
  }
  return std::make_unique<GstCamera>(pipe, sink, f);
}

// Looks for a default sound source without opening it, so a microphone found here may still fail
// to open.
bool microphone_present() {
  if (!gst_ready()) return false;
  if (test_sources()) return have("audiotestsrc");
  GstDeviceMonitor* mon = gst_device_monitor_new();
  gst_device_monitor_add_filter(mon, "Audio/Source", nullptr);
  bool found = false;
  // The providers outlive the monitor, and a probe alone keeps the default source they first
  // saw; a started monitor asks the sound server again.
  const bool started = gst_device_monitor_start(mon);
  GList* devices = gst_device_monitor_get_devices(mon);
  if (started) gst_device_monitor_stop(mon);
  for (GList* l = devices; l; l = l->next) {
    GstStructure* props = gst_device_get_properties(GST_DEVICE(l->data));
    gboolean is_default = FALSE;
    // The string belongs to props, so props must outlive the comparison below.
    const char* klass = props ? gst_structure_get_string(props, "device.class") : nullptr;
    if (props) gst_structure_get_boolean(props, "is-default", &is_default);
    // The default source, unless it only listens to an output.
    if (is_default && !(klass && strcmp(klass, "monitor") == 0)) found = true;
    if (props) gst_structure_free(props);
  }
  g_list_free_full(devices, gst_object_unref);
  gst_object_unref(mon);
  return found;
}

std::unique_ptr<Microphone> Microphone::open() {
  const bool test = test_sources();
  if (!gst_ready() || !have(test ? "audiotestsrc" : "pulsesrc") || !have("appsink")) return nullptr;
  GError* err = nullptr;
  // The conversions fix the output at 4 bytes a frame (two 16-bit channels), the layout
  // ClipWriter::audio expects whatever the source delivers.
  const std::string line =
      std::string(test ? "audiotestsrc is-live=true wave=sine freq=440" : "pulsesrc client-name=\"Vexmoor Camera\"") +
      " ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(line.c_str(), &err);
  if (err) g_error_free(err);
  if (!pipe) return nullptr;
  // The lookup returns a new reference, which passes to GstMicrophone or is released on failure.
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  if (!sink || gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipe, GST_STATE_NULL);
    if (sink) gst_object_unref(sink);
    gst_object_unref(pipe);
    return nullptr;
  }
  return std::make_unique<GstMicrophone>(pipe, sink);
}

// Builds two branches into one muxer: BGRx frames through the H.264 encoder and, when sound is
// wanted, PCM through the AAC encoder. On failure it returns null with a message.
std::unique_ptr<ClipWriter> ClipWriter::open(const std::string& path, const CameraFormat& f, bool sound,
                                             std::string& message) {
  static constexpr const char* kNoEncoder = "Could not start a recording (no H.264 encoder?)";
  if (!gst_ready() || !have("appsrc") || !have("x264enc") || !have("mp4mux") || f.width <= 0 || f.height <= 0 ||
      f.rate_num <= 0 || f.rate_den <= 0) {
    message = kNoEncoder;
    return nullptr;
  }
  // A missing AAC encoder doesn't stop the recording: the clip is made without sound, and audio()
  // then returns false.
  sound = sound && have("avenc_aac");
  GstElement* pipe = gst_pipeline_new("clip");
  GstElement* vsrc = make("appsrc", pipe);
  GstElement* vconv = make("videoconvert", pipe);
  // The encoder would take the frames' full colour and write High 4:4:4, which few players
  // and no hardware decoder take: 4:2:0 makes it the High profile every player plays.
  GstElement* vformat = make("capsfilter", pipe);
  GstElement* venc = make("x264enc", pipe);
  // The muxer interleaves by time and waits for both streams: while one is late the other's
  // encoded part waits before it, ten seconds at most. Past that the sources drop their oldest
  // rather than make the caller wait: a frame is written under the camera's lock, and a push
  // that waited there for sound would stop the window and the sound alike.
  GstElement* vwait = make("queue", pipe);
  GstElement* mux = make("mp4mux", pipe);
  GstElement* file = make("filesink", pipe);
  if (!vsrc || !vconv || !vformat || !venc || !vwait || !mux || !file) {
    gst_object_unref(pipe);
    message = kNoEncoder;
    return nullptr;
  }
  GstCaps* vcaps =
      gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width", G_TYPE_INT, f.width, "height",
                          G_TYPE_INT, f.height, "framerate", GST_TYPE_FRACTION, f.rate_num, f.rate_den, nullptr);
  // The source holds at most eight frames, 29491200 bytes at 1280 x 720. Time format is needed
  // because the buffers carry timestamps in nanoseconds.
  g_object_set(vsrc, "caps", vcaps, "format", GST_FORMAT_TIME, "is-live", FALSE, "block", FALSE, "max-bytes",
               guint64(f.width) * guint64(f.height) * 4 * 8, nullptr);
  gst_util_set_object_arg(G_OBJECT(vsrc), "leaky-type", "downstream");
  gst_caps_unref(vcaps);
  GstCaps* planar = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
  g_object_set(vformat, "caps", planar, nullptr);
  gst_caps_unref(planar);
  // x264enc counts kbit/s.
  g_object_set(venc, "bitrate", guint(clip_video_bitrate(f.width, f.height) / 1000), "tune", 0x4 /* zerolatency */,
               "speed-preset", 3 /* veryfast */, nullptr);
  g_object_set(file, "location", path.c_str(), nullptr);
  auto wait_before_mux = [](GstElement* q) {
    // Zero turns off the count and byte limits, which would otherwise fill a queue long before ten
    // seconds.
    g_object_set(q, "max-size-time", guint64(10) * GST_SECOND, "max-size-buffers", 0u, "max-size-bytes", 0u, nullptr);
  };
  wait_before_mux(vwait);
  bool linked = gst_element_link_many(vsrc, vconv, vformat, venc, vwait, mux, file, nullptr);
  GstElement* asrc = nullptr;
  if (sound) {
    asrc = make("appsrc", pipe);
    GstElement* aconv = make("audioconvert", pipe);
    GstElement* aenc = make("avenc_aac", pipe);
    GstElement* await = make("queue", pipe);
    if (asrc && aconv && aenc && await) {
      wait_before_mux(await);
      GstCaps* acaps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT, 48000,
                                           "channels", G_TYPE_INT, 2, "layout", G_TYPE_STRING, "interleaved", nullptr);
      // Four seconds of sound.
      g_object_set(asrc, "caps", acaps, "format", GST_FORMAT_TIME, "block", FALSE, "max-bytes", guint64(48000 * 4 * 4),
                   nullptr);
      gst_util_set_object_arg(G_OBJECT(asrc), "leaky-type", "downstream");
      gst_caps_unref(acaps);
      // 24000 bytes a second.
      g_object_set(aenc, "bitrate", 192000, nullptr);
      // Linking to the muxer again requests a second input pad from it, this one for sound.
      linked = linked && gst_element_link_many(asrc, aconv, aenc, await, mux, nullptr);
    } else {
      linked = false;
    }
  }
  // A failed link skips the start, and linked then selects the message below.
  if (!linked || gst_element_set_state(pipe, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
    std::error_code ec;
    // Starting the file sink creates the file, so a failed start mustn't leave a stub behind. The
    // error code keeps a missing file from throwing.
    std::filesystem::remove(path, ec);
    message = linked ? "Could not start a recording" : kNoEncoder;
    return nullptr;
  }
  // These references are the writer's own, released in its destructor apart from the pipeline's.
  gst_object_ref(vsrc);
  if (asrc) gst_object_ref(asrc);
  return std::make_unique<GstClipWriter>(pipe, vsrc, asrc, size_t(f.width) * size_t(f.height) * 4);
}

}  // namespace plat
