// The floor of the camera pane's frames-drawn bench (bench/camera_frames.py): a bare live
// videotestsrc into an appsink, in the format the pane's test camera is read in (640 x 480 at
// 30 frames a second, BGRx), its frames pulled for SECONDS and counted.
//
// usage: camera_floor SECONDS
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 10;
  if (!gst_init_check(nullptr, nullptr, nullptr) || seconds <= 0) return 2;
  GError* err = nullptr;
  GstElement* pipe = gst_parse_launch(
      "videotestsrc is-live=true pattern=smpte75 horizontal-speed=4 ! "
      "video/x-raw,format=BGRx,width=640,height=480,framerate=30/1 ! "
      "appsink name=out max-buffers=1 drop=true sync=false",
      &err);
  if (!pipe) {
    fprintf(stderr, "camera_floor: %s\n", err ? err->message : "no pipeline");
    return 2;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // The first frame starts the count, as the pane's count starts once frames flow.
  GstSample* first = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND);
  if (!first) return 3;
  gst_sample_unref(first);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long frames = 0;
  double took = 0;
  while ((took = std::chrono::duration<double>(Clock::now() - start).count()) < seconds) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
    if (!s) continue;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo m;
    if (b && gst_buffer_map(b, &m, GST_MAP_READ)) gst_buffer_unmap(b, &m), frames++;
    gst_sample_unref(s);
  }
  printf("frames %ld seconds %.3f\n", frames, took);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return 0;
}
