// The camera pane's parts that need no camera: the clip writer fed frames and sound by the test
// (H.264 and AAC read back by GStreamer's own discoverer), a pause that leaves no gap, the
// microphone of a private sound server, a computer without a camera or without GStreamer, and
// the test picture and tone of the test configuration, or the picture alone.
#include "termpanes/camera_pane.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/process.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "platgui/media.h"
#include "sound_server_test.h"
#include "termpanes/camera_view.h"

namespace {

using namespace std::chrono_literals;

bool has_camera() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
    if (e.path().filename().string().starts_with("video")) return true;
  return false;
}

// The test's sound server, its address in this process's environment.
struct Sound : mediatest::SoundServer {
  bool start() {
    if (!SoundServer::start()) return false;
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    return true;
  }
  ~Sound() { unsetenv("PULSE_SERVER"); }
};

// The status line at the narrowest pane (30 columns, then 28 beside the grip): each message
// shows whole, broken after a whole word; only a text longer than both rows is cut.
TEST(CameraStatus, ALongLineGoesOnInTheRowBelow) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
  } cases[] = {
      {"", {}},
      {"Recording", {"Recording"}},
      {"Saved 2026-12-30 20.42.39.mp4", {"Saved 2026-12-30 20.42.39.mp4"}},
      {"Microphone stopped at 0:03: no sound from there", {"Microphone stopped at 0:03: no", "sound from there"}},
      {"Saved 2026-12-30 20.42.39.mp4; no sound from 0:03 on",
       {"Saved 2026-12-30 20.42.39.mp4;", "no sound from 0:03 on"}},
      {"Saved 2026-12-30 20.42.39.mp4; the microphone gave no sound",
       {"Saved 2026-12-30 20.42.39.mp4;", "the microphone gave no sound"}},
      {"Microphone gives no sound: none recorded", {"Microphone gives no sound:", "none recorded"}},
      {"Starting…", {"Starting…"}},
      {"Kamera gestoppt – kein Ton ab hier, äöü", {"Kamera gestoppt – kein Ton ab", "hier, äöü"}},
      {std::string(35, 'x'), {std::string(30, 'x'), std::string(5, 'x')}},
  };
  for (const auto& c : cases) EXPECT_EQ(panes::camera_status_rows(c.text, 30, 28), c.rows) << c.text;
  // A pane too narrow for a second row keeps one, which the drawing cuts.
  EXPECT_EQ(panes::camera_status_rows("Microphone stopped", 4, 0), std::vector<std::string>{"Microphone stopped"});
}

TEST(CameraFormats, TheScoreKeepsNearHdAtTwentyFourFramesOrMore) {
  using plat::CameraFormat;
  struct Case {
    CameraFormat f;
    long score;
  } cases[] = {{{640, 480, 30, 1}, 880},     {{1280, 720, 15, 1}, 100000}, {{1920, 1080, 30, 1}, 1000},
               {{3840, 2160, 30, 1}, 54000}, {{1280, 720, 47, 2}, 0},      {{1280, 720, 30, 0}, 100000}};
  for (const Case& c : cases)
    EXPECT_EQ(plat::camera_format_score(c.f), c.score) << c.f.width << "x" << c.f.height << "@" << c.f.rate_num;
  const CameraFormat offered[] = {{640, 480, 30, 1}, {1280, 720, 15, 1}, {1920, 1080, 30, 1}};
  EXPECT_EQ(plat::camera_format_pick(offered, 3), 0);
  // A zero rate or a side over 8192 is never taken, however near it lies.
  const CameraFormat odd[] = {{1280, 720, 0, 1}, {9000, 720, 30, 1}, {320, 240, 30, 1}};
  EXPECT_EQ(plat::camera_format_pick(odd, 3), 2);
  EXPECT_EQ(plat::camera_format_pick(odd, 2), -1);
  EXPECT_EQ(plat::clip_video_bitrate(1280, 720), 5529600);
  EXPECT_EQ(plat::clip_video_bitrate(320, 240), 2000000);
}

TEST(RecordingClock, APauseStandsStillAndLeavesNoGap) {
  panes::RecordingClock c;
  c.start(1000);
  EXPECT_EQ(c.media(1500), 500);
  c.pause(2000);
  EXPECT_EQ(c.media(9000), 1000) << "the clock stands while paused";
  c.resume(11000);
  EXPECT_EQ(c.media(11500), 1500);
  c.pause(12000), c.resume(12000);
  EXPECT_EQ(c.media(13000), 3000);
}

// Three seconds of frames and sound with two seconds of pause between them, as the pane
// stamps them: the clip holds H.264 in 4:2:0 and AAC and lasts the three seconds.
TEST(ClipWriter, WritesH264AndAacWithoutAGapForAPause) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  const std::string path = (*env)->root() + "/2026-12-14 16.47.47.mp4";
  const plat::CameraFormat f{320, 240, 30, 1};
  std::string message;
  auto w = plat::ClipWriter::open(path, f, true, message);
  ASSERT_TRUE(w) << message;
  panes::RecordingClock clock;
  const int64_t ms = 1000000;
  clock.start(0);
  std::string frame(320 * 240 * 4, '\0');
  std::string pcm(48000 / 30 * 4, '\0');
  int64_t audio_at = 0;
  for (int i = 0; i < 150; i++) {
    const int64_t now = i * 1000 * ms / 30;
    if (i == 45) clock.pause(now);
    if (i == 105) clock.resume(now);
    if (clock.paused()) continue;
    for (size_t p = 0; p < frame.size(); p += 4) frame[p] = frame[p + 1] = frame[p + 2] = char(i * 3);
    ASSERT_TRUE(w->video(frame, clock.media(now), 1000 * ms / 30));
    for (size_t s = 0; s < pcm.size() / 4; s++) {
      const auto v = int16_t(8000 * std::sin(double(audio_at / (1000 * ms / 48000) + int64_t(s)) * 0.06));
      std::memcpy(&pcm[s * 4], &v, 2), std::memcpy(&pcm[s * 4 + 2], &v, 2);
    }
    ASSERT_TRUE(w->audio(pcm, audio_at));
    audio_at += int64_t(pcm.size() / 4) * 1000 * ms / 48000;
  }
  ASSERT_TRUE(w->finish(60000));
  w.reset();
  auto r = (*env)->run("gst-discoverer-1.0", {"-v", path}, {}, 60s);
  ASSERT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("H.264"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("AAC"), std::string::npos) << r.out;
  // 4:2:0, which every player and hardware decoder takes: High (or Main), never High 4:4:4.
  const size_t profile = r.out.find("profile=(string)");
  ASSERT_NE(profile, std::string::npos) << r.out;
  const std::string name = r.out.substr(profile + 16, r.out.find_first_of(",; \n", profile + 16) - profile - 16);
  EXPECT_TRUE(name == "high" || name == "main") << name;
  const size_t at = r.out.find("Duration: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  int h = 0, m = 0;
  double s = 0;
  ASSERT_EQ(sscanf(r.out.c_str() + at + 10, "%d:%d:%lf", &h, &m, &s), 3);
  EXPECT_NEAR(h * 3600 + m * 60 + s, 3.0, 0.3) << "the paused two seconds are not in the clip";
}

// The muxer waits for sound that never comes; twenty seconds of frames, more than is kept for
// it, are still taken at once, as the camera's lock is held while one is written.
TEST(ClipWriter, AFrameIsTakenAtOnceWhileTheSoundIsLate) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  const plat::CameraFormat f{320, 240, 30, 1};
  std::string message;
  auto w = plat::ClipWriter::open((*env)->root() + "/late.mp4", f, true, message);
  ASSERT_TRUE(w) << message;
  std::atomic<int> written{0};
  std::thread frames([&] {
    const std::string frame(320 * 240 * 4, '\x40');
    const int64_t step = 1000000000 / 30;
    for (int i = 0; i < 600; i++, written++) w->video(frame, i * step, step);
  });
  const bool taken = vxmtest::waitCondition([&] { return written == 600; }, 60s);
  EXPECT_TRUE(taken) << "a write waited, after " << written << " frames";
  if (!taken) {
    // The writer stays, its thread held in it.
    frames.detach();
    (void)w.release();
    return;
  }
  frames.join();
}

TEST(CameraPane, WithoutACameraItFailsSayingSoAndFindsTheMicrophone) {
  if (has_camera()) GTEST_SKIP() << "this computer has a video device";
  Sound sound;
  ASSERT_TRUE(sound.start()) << (sound.server ? sound.server->err() : "");
  // The null sink's monitor is no microphone.
  EXPECT_FALSE(plat::microphone_present());
  sound.pactl({"load-module", "module-sine-source", "source_name=mic"});
  sound.pactl({"set-default-source", "mic"});
  EXPECT_TRUE(plat::microphone_present());

  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::atomic<int> changes{0};
  panes::CameraPane pane([&] { changes++; }, (*env)->root() + "/Videos/Vexmoor");
  pane.open();
  ASSERT_TRUE(vxmtest::waitCondition([&] { return pane.state() == panes::kCamFailed; }, 60s));
  EXPECT_EQ(pane.camera_message(), "No camera found");
  EXPECT_TRUE(pane.microphone());
  EXPECT_GE(changes.load(), 1);
  EXPECT_FALSE(pane.wants_timer());
  // Nothing records without a camera.
  pane.record_start();
  EXPECT_EQ(pane.state(), panes::kCamFailed);
  pane.close();
  EXPECT_EQ(pane.state(), panes::kCamClosed);
}

// The test picture and tone stand in for the camera and the microphone only under the test
// configuration: the camera's own pick of formats, pulls and frames, the tone as 16-bit stereo.
TEST(CameraPane, TheTestSourcesStandInOnlyUnderTheTestConfiguration) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  setenv("VEXMOOR_TERM_TEST_CAMERA", "1", 1);
  unsetenv("VEXMOOR_TERM_TEST_CONFIG");
  std::string name, message;
  if (!has_camera()) {
    EXPECT_FALSE(plat::CameraCapture::open(name, message));
    EXPECT_EQ(message, "No camera found");
  }
  setenv("VEXMOOR_TERM_TEST_CONFIG", ((*env)->root() + "/cfg").c_str(), 1);
  auto cam = plat::CameraCapture::open(name, message);
  ASSERT_TRUE(cam) << message;
  EXPECT_EQ(name, "Test picture");
  // 640 x 480 at 30 wins over 1280 x 720 at 15 and 1920 x 1080 at 30.
  const plat::CameraFormat f = cam->format();
  EXPECT_EQ((std::vector<int>{f.width, f.height, f.rate_num, f.rate_den}), (std::vector<int>{640, 480, 30, 1}));
  std::string frame;
  ASSERT_TRUE(vxmtest::waitCondition([&] { return cam->pull(100, frame) == 1; }, 60s));
  EXPECT_EQ(frame.size(), size_t(640 * 480 * 4));
  EXPECT_TRUE(plat::microphone_present());
  auto mic = plat::Microphone::open();
  ASSERT_TRUE(mic);
  std::string pcm;
  ASSERT_TRUE(vxmtest::waitCondition([&] { return mic->pull(100, pcm) == 1 && !pcm.empty(); }, 60s));
  EXPECT_EQ(pcm.size() % 4, 0u);
  unsetenv("VEXMOOR_TERM_TEST_CAMERA");
  unsetenv("VEXMOOR_TERM_TEST_CONFIG");
}

// The test picture alone: the microphone is the sound server's default source, as a person's is.
TEST(CameraPane, TheTestPictureAloneLeavesTheMicrophoneToTheSoundServer) {
  Sound sound;
  ASSERT_TRUE(sound.start()) << (sound.server ? sound.server->err() : "");
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  setenv("VEXMOOR_TERM_TEST_CAMERA", "picture", 1);
  setenv("VEXMOOR_TERM_TEST_CONFIG", ((*env)->root() + "/cfg").c_str(), 1);
  std::string name, message;
  auto cam = plat::CameraCapture::open(name, message);
  ASSERT_TRUE(cam) << message;
  EXPECT_EQ(name, "Test picture");
  // The null sink's monitor is no microphone; a source over it is.
  EXPECT_FALSE(plat::microphone_present());
  sound.pactl({"load-module", "module-remap-source", "master=quiet.monitor", "source_name=mic"});
  sound.pactl({"set-default-source", "mic"});
  EXPECT_TRUE(plat::microphone_present());
  auto mic = plat::Microphone::open();
  ASSERT_TRUE(mic);
  std::string pcm;
  ASSERT_TRUE(vxmtest::waitCondition([&] { return mic->pull(100, pcm) == 1 && !pcm.empty(); }, 60s));
  EXPECT_NE(sound.pactl({"list", "source-outputs"}).find("Vexmoor Camera"), std::string::npos);
  mic.reset();
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] {
        return sound.pactl({"list", "source-outputs"}).find("Vexmoor Camera") == std::string::npos;
      },
      30s));
  unsetenv("VEXMOOR_TERM_TEST_CAMERA");
  unsetenv("VEXMOOR_TERM_TEST_CONFIG");
}

// The plugin registry is read once per process: a child of this test binary with an empty
// plugin path and a registry of its own.
TEST(CameraPane, WithoutGStreamerItSaysGStreamerIsMissing) {
  if (const char* child = std::getenv("VEXMOOR_TEST_CAMERA_NO_GST"); child && *child) {
    std::string name, message;
    EXPECT_FALSE(plat::CameraCapture::open(name, message));
    EXPECT_EQ(message, "GStreamer isn't installed on this computer");
    std::string why;
    EXPECT_FALSE(plat::ClipWriter::open("/nonexistent/x.mp4", {320, 240, 30, 1}, false, why));
    EXPECT_EQ(why, "Could not start a recording (no H.264 encoder?)");
    return;
  }
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_TEST_CAMERA_NO_GST", "1");
  for (const char* n :
       {"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_PATH"})
    (*env)->set(n, "");
  (*env)->set("GST_REGISTRY_1_0", (*env)->root() + "/registry.bin");
  (*env)->set("GST_REGISTRY", (*env)->root() + "/registry.bin");
  auto r = (*env)->run(std::filesystem::read_symlink("/proc/self/exe").string(),
                       {"--gtest_filter=CameraPane.WithoutGStreamerItSaysGStreamerIsMissing"}, {}, 60s);
  EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
