/*
 * Checks how the videos folder is read from settings text, how the environment picks the settings
 * and the fallback, and how clips are named and counted. The first test passes text and home
 * directly to user_dirs_videos. The second works in a temporary root and points HOME and
 * XDG_CONFIG_HOME there, so its steps build on each other: folders and clips made earlier decide
 * what later calls return.
 */
#include "termpanes/media_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness/test_env.h"

namespace {

// An empty result means that no line gave a usable folder. The cases cover comments, CRLF ends,
// indentation, trailing slashes, escapes and repeated settings.
TEST(MediaFiles, TheVideosFolderOfUserDirs) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", "/h/Filme"},
      {"# c\nXDG_MUSIC_DIR=\"$HOME/M\"\r\n  XDG_VIDEOS_DIR=\"/srv/v/\"  # ok\n", "/srv/v"},
      {"XDG_VIDEOS_DIR=\"$HOME\"", "/h"},
      {"XDG_VIDEOS_DIR=\"Videos\"", ""},
      {"XDG_VIDEOS_DIR=\"$HOMEx/V\"", ""},
      {"XDG_VIDEOS_DIR=\"/a\\\"b\"", "/a\"b"},
      {"XDG_VIDEOS_DIR=\"/open", ""},
      {"XDG_VIDEOS_DIR=/bare", ""},
      {"XDG_VIDEOS_DIR=\"/a\tb\"", ""},
      {"XDG_VIDEOS_DIR=\"/first\"\nXDG_VIDEOS_DIR=\"/second\"\n", "/second"},
      {"XDG_VIDEOS_DIR=\"/first\"\nXDG_VIDEOS_DIR=\"rel\"\n", "/first"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(panes::user_dirs_videos(c.text, "/h"), c.want) << c.text;
  // A relative home would make the whole path relative, so the setting is dropped.
  EXPECT_EQ(panes::user_dirs_videos("XDG_VIDEOS_DIR=\"$HOME/V\"", "rel"), "") << "a relative home";
}

TEST(MediaFiles, FolderFromTheEnvironmentAndClipNames) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  const std::string root = (*env)->root();
  const char* names[] = {"HOME", "XDG_CONFIG_HOME"};
  // Both variables belong to the whole process, so their values are kept here and put back before
  // the clip checks.
  std::string saved[2];
  for (int i = 0; i < 2; i++)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
  // The cfg folder does not exist yet, so this shows the fallback to Videos.
  EXPECT_EQ(panes::media_videos_dir(), root + "/Videos/Vexmoor");
  std::filesystem::create_directories(root + "/cfg");
  // The temporary stream closes at the end of the statement, so the setting is on disk before the
  // next call reads it.
  std::ofstream(root + "/cfg/user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Clips\"\n";
  EXPECT_EQ(panes::media_videos_dir(), root + "/Clips/Vexmoor");
  for (int i = 0; i < 2; i++)
    if (saved[i].empty()) unsetenv(names[i]);
    else setenv(names[i], saved[i].c_str(), 1);

  // A second clip in the same second gets a number instead of writing over the first.
  const std::string folder = root + "/clips";
  std::filesystem::create_directories(folder);
  std::tm when{};
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  when.tm_year = 126, when.tm_mon = 11, when.tm_mday = 14, when.tm_hour = 16, when.tm_min = 47, when.tm_sec = 7;
  const std::string first = panes::media_clip_path(folder, when);
  EXPECT_EQ(first, folder + "/2026-12-14 16.47.07.mp4");
  std::ofstream(first) << "x";
  EXPECT_EQ(panes::media_clip_path(folder, when), folder + "/2026-12-14 16.47.07 (2).mp4");
  std::ofstream(folder + "/2026-12-14 16.47.07 (2).mp4") << "x";
  EXPECT_EQ(panes::media_clip_path(folder, when), folder + "/2026-12-14 16.47.07 (3).mp4");
  std::ofstream(folder + "/notes.txt") << "x";
  std::filesystem::create_directories(folder + "/dir.mp4");
  // Only the two .mp4 files count: notes.txt has another extension, and dir.mp4 is a folder.
  EXPECT_EQ(panes::media_clip_count(folder), 2);
  EXPECT_EQ(panes::media_clip_count(root + "/none"), 0);
}

}  // namespace
