// The camera pane's clip writer: 300 frames of 1280 x 720 made here and written through
// plat::ClipWriter (H.264 into MP4, no sound), against gst-launch-1.0 making and encoding the
// same number of frames with the same x264enc settings into mp4mux. Each side's processor time
// (user and system) is the figure: this process's own for ours, the child's for the peer.
// Interleaved rounds, the order turning; medians.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platgui/media.h"

namespace {

// The peer's caps string and the bench-row text spell out 1280x720 on their own, so a change of kW
// or kH has to be made there too. An odd kRounds gives the median a true middle value.
constexpr int kW = 1280, kH = 720, kFrames = 300, kRounds = 5;

// Whole seconds and microseconds are summed apart, then joined: 1.7 s user and 0.6 s system give 1
// + 1300000 / 1e6 = 2.3.
double cpu(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The difference of two RUSAGE_SELF readings covers all threads of this process and the painting
// of the frames, as the peer's figure covers its test source. A negative result means failure.
double ours(const std::string& path) {
  rusage a{}, b{};
  getrusage(RUSAGE_SELF, &a);
  std::string message;
  auto w = plat::ClipWriter::open(path, {kW, kH, 30, 1}, false, message);
  if (!w) {
    fprintf(stderr, "clip writer: %s\n", message.c_str());
    return -1;
  }
  // Four bytes a pixel, 3686400 in all; the fourth byte of each stays zero because the loop writes
  // only three.
  std::string frame(size_t(kW) * kH * 4, '\0');
  for (int i = 0; i < kFrames; i++) {
    // The colour bars of the peer's test source, moving as its do, so both encode alike.
    static constexpr unsigned char kBars[7][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                                                  {191, 0, 191},   {0, 0, 191},   {191, 0, 0}};
    for (int x = 0; x < kW; x++) {
      // The bars move left four pixels a frame. In frame 0, x = 183 gives 1281 / 1280 = bar 1; in
      // frame 1, x = 179 already does. The modulo keeps the index at 6 or below.
      const unsigned char* c = kBars[((x + 4 * i) % kW) * 7 / kW];
      for (int y = 0; y < kH; y++) {
        char* px = frame.data() + (size_t(y) * kW + size_t(x)) * 4;
        px[0] = char(c[0]), px[1] = char(c[1]), px[2] = char(c[2]);
      }
    }
    // Multiplying before dividing keeps rounding from adding up: frame 3 lands on exactly
    // 100000000. The product needs 64 bits, since 3000000000 is already too large for an int.
    if (!w->video(frame, int64_t(i) * 1000000000 / 30, 1000000000 / 30)) return -1;
  }
  if (!w->finish(120000)) return -1;
  w.reset();
  // Read only after finish and reset, so that work done in either is charged to our side.
  getrusage(RUSAGE_SELF, &b);
  return cpu(b) - cpu(a);
}

double peer(const std::string& path) {
  // x264enc takes its bitrate in kilobits per second, hence the division.
  const std::string bitrate = "bitrate=" + std::to_string(plat::clip_video_bitrate(kW, kH) / 1000);
  const std::vector<std::string> args = {"gst-launch-1.0",
                                         "-q",
                                         "videotestsrc",
                                         "num-buffers=" + std::to_string(kFrames),
                                         "pattern=smpte75",
                                         "horizontal-speed=4",
                                         "!",
                                         "video/x-raw,format=BGRx,width=1280,height=720,framerate=30/1",
                                         "!",
                                         "videoconvert",
                                         "!",
                                         "x264enc",
                                         bitrate,
                                         "tune=zerolatency",
                                         "speed-preset=veryfast",
                                         "!",
                                         "mp4mux",
                                         "!",
                                         "filesink",
                                         "location=" + path};
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the non-zero status makes the parent return -1.
    _exit(127);
  }
  int status = 0;
  rusage r{};
  // wait4 reports the usage of this one child, so earlier rounds don't add to it.
  if (pid < 0 || wait4(pid, &status, 0, &r) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return cpu(r);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("vexmoor-clip-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> a, b;
  for (int round = 0; round < kRounds; round++) {
    for (int k = 0; k < 2; k++) {
      // Round 0 runs ours first, round 1 the peer, and so on.
      const bool us = (round + k) % 2 == 0;
      const double t = us ? ours(dir + "/ours.mp4") : peer(dir + "/peer.mp4");
      if (t < 0) {
        printf("clip writer: %s failed\n", us ? "our writer" : "gst-launch-1.0");
        std::filesystem::remove_all(dir);
        return 0;
      }
      (us ? a : b).push_back(t);
    }
  }
  std::filesystem::remove_all(dir);
  const double ma = median(a), mb = median(b);
  printf("clip writer, %d made %dx%d frames: ours %.2f s of processor, gst-launch %.2f s (medians of %d)\n", kFrames,
         kW, kH, ma, mb, kRounds);
  // The ratio is peer over ours, so higher is better for ours: 2.0 s against 1.8 s prints 0.90x.
  printf(
      "bench-row: clip writer, %d made 1280x720 frames, processor time (goal at least 0.87x, i.e. at most 1.15x "
      "gst-launch) | %.2f s | gst-launch x264enc into mp4mux %.2f s | %.2fx\n",
      kFrames, ma, mb, ma > 0 ? mb / ma : 0);
  return 0;
}
