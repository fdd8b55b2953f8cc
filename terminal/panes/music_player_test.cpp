// The music pane playing a real stream through GStreamer into a private sound server per test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"
#include "harness/process.h"
#include "harness/test_env.h"
#include "harness/wait.h"
#include "termpanes/music_pane.h"
#include "sound_server_test.h"

namespace {

using namespace std::chrono_literals;

// A few seconds of tone as an MP3 file.
std::string make_mp3(const vxmtest::TestEnv& env, int seconds) {
  const std::string path = env.root() + "/m_7.mp3";
  auto r = env.run("gst-launch-1.0",
                   {"-q", "audiotestsrc", "num-buffers=" + std::to_string(seconds * 44100 / 1024), "!", "audioconvert",
                    "!", "lamemp3enc", "!", "xingmux", "!", "filesink", "location=" + path},
                   {}, 60s);
  return r.exit.code == 0 ? path : std::string();
}

TEST(MusicPlayer, PlaysSeeksAndEndsIntoTheSoundServer) {
  mediatest::SoundServer sound;
  ASSERT_TRUE(sound.start()) << (sound.server ? sound.server->err() : "");
  const std::string mp3 = make_mp3(*sound.env, 6);
  ASSERT_FALSE(mp3.empty());
  setenv("PULSE_SERVER", ("unix:" + sound.socket).c_str(), 1);

  std::vector<uint32_t> requests;
  panes::MusicPane pane(panes::music_sound_player(), [&](uint32_t id) { requests.push_back(id); });
  panes::MusicItem item;
  item.audio = "file://" + mp3;
  item.title = "Episode 7";
  pane.load();
  pane.catalogue_done(requests.back(), {item});
  pane.seek(0);
  pane.play_pause();
  ASSERT_TRUE(pane.has_player()) << pane.player_message();
  EXPECT_TRUE(pane.buffering());
  auto until = [&](auto ok) {
    return vxmtest::waitCondition(
        [&] {
          pane.pump(50);
          pane.tick();
          return ok();
        },
        60s);
  };
  ASSERT_TRUE(until([&] { return !pane.buffering() && pane.position() > 0.3; })) << pane.player_message();
  // The player's own length of the stream replaces the feed's unknown one.
  EXPECT_TRUE(until([&] { return pane.duration() > 5; }));
  EXPECT_NEAR(pane.duration(), 6, 0.5);
  // The sound server hears the pane under its name.
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] {
        return sound.pactl({"list", "sink-inputs"}).find("Vexmoor Music") != std::string::npos;
      },
      30s));
  pane.seek(4);
  ASSERT_TRUE(until([&] { return pane.position() >= 4; }));
  // Pause holds the clock.
  pane.play_pause();
  EXPECT_FALSE(pane.want_play());
  ASSERT_TRUE(until([&] { return !pane.buffering(); }));
  // Playing on reaches the end, and a single item starts again.
  pane.play_pause();
  ASSERT_TRUE(until([&] { return pane.position() < 2 && pane.want_play(); }));
  pane.stop();
  EXPECT_FALSE(pane.has_player());
  EXPECT_TRUE(vxmtest::waitCondition(
      [&] {
        return sound.pactl({"list", "sink-inputs"}).find("Vexmoor Music") == std::string::npos;
      },
      30s));
  unsetenv("PULSE_SERVER");
}

TEST(MusicPlayer, AStreamThatIsNoMusicSaysPlaybackIsUnavailable) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  const std::string bad = (*env)->root() + "/bad.mp3";
  ASSERT_FALSE(base::writeFileAtomic(bad, std::string(4096, 'x')));
  std::vector<uint32_t> requests;
  panes::MusicPane pane(panes::music_sound_player(), [&](uint32_t id) { requests.push_back(id); });
  panes::MusicItem item;
  item.audio = "file://" + bad;
  item.title = "Broken";
  pane.load();
  pane.catalogue_done(requests.back(), {item});
  pane.play_pause();
  ASSERT_TRUE(vxmtest::waitCondition(
      [&] {
        pane.pump(50);
        return !pane.player_message().empty();
      },
      60s));
  EXPECT_EQ(pane.player_message(), panes::kMusicPlaybackFailed);
  EXPECT_FALSE(pane.want_play());
  EXPECT_FALSE(pane.has_player());
}

// Without GStreamer's plugins the player says GStreamer is missing and Play is switched off. The
// plugin registry is read once per process, so this runs in a child of this test binary with an
// empty plugin path and a registry of its own.
TEST(MusicPlayer, WithoutGStreamerPlayingSaysItIsMissing) {
  if (const char* child = std::getenv("VEXMOOR_TEST_MUSIC_NO_GST"); child && *child) {
    std::vector<uint32_t> requests;
    panes::MusicPane pane(panes::music_sound_player(), [&](uint32_t id) { requests.push_back(id); });
    panes::MusicItem item;
    item.audio = "file:///nothing.mp3";
    item.title = "Episode 1";
    pane.load();
    pane.catalogue_done(requests.back(), {item});
    pane.play_pause();
    EXPECT_EQ(pane.player_message(), "GStreamer isn't installed on this computer.");
    EXPECT_FALSE(pane.want_play());
    EXPECT_FALSE(pane.has_player());
    return;
  }
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  (*env)->set("VEXMOOR_TEST_MUSIC_NO_GST", "1");
  (*env)->set("GST_PLUGIN_SYSTEM_PATH_1_0", "");
  (*env)->set("GST_PLUGIN_SYSTEM_PATH", "");
  (*env)->set("GST_PLUGIN_PATH_1_0", "");
  (*env)->set("GST_PLUGIN_PATH", "");
  (*env)->set("GST_REGISTRY_1_0", (*env)->root() + "/registry.bin");
  (*env)->set("GST_REGISTRY", (*env)->root() + "/registry.bin");
  auto r = (*env)->run(std::filesystem::read_symlink("/proc/self/exe").string(),
                       {"--gtest_filter=MusicPlayer.WithoutGStreamerPlayingSaysItIsMissing"}, {}, 60s);
  EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
