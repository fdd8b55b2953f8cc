#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "hosttools/contain.h"
#include "hosttools/hosttools.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/nofollow.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A scratch folder, and the process environment of a test put back afterwards.
struct scratch {
  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  scratch() { root = plat::makeTempDir(plat::tempDir() + "/vxm-labels-").value_or(""); }
  ~scratch() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) plat::setEnv(it->first.c_str(), *it->second);
      else plat::unsetEnv(it->first.c_str());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void set(const std::string& name, const std::string& value) {
    saved.emplace_back(name, plat::hasEnv(name.c_str()) ? std::optional(plat::getEnv(name.c_str())) : std::nullopt);
    plat::setEnv(name.c_str(), value);
  }
  std::string mk(const std::string& rel) {
    fs::create_directories(root + "/" + rel);
    return root + "/" + rel;
  }
  void file(const std::string& rel, const std::string& text) { std::ofstream(root + "/" + rel) << text; }
};

// A path is compared as its normal form, whether it was normal already or not.
TEST(Labels, PathsCompareInTheirNormalForm) {
  struct {
    std::string in, out;
  } cases[] = {
      {"/home/ann/proj", "/home/ann/proj"},
      {" /home/ann/proj/ ", "/home/ann/proj"},
      {"/home//ann/./proj", "/home/ann/proj"},
      {"/home/ann/x/../proj", "/home/ann/proj"},
      {"/home/ann/proj/.", "/home/ann/proj"},
      {"/home/ann/..", "/home"},
      {"/", "/"},
      {"//", "/"},
      {"", ""},
      {"rel/./x", "rel/x"},
      {"/a/.b/..c/...", "/a/.b/..c/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(winNorm(c.in), c.out) << c.in;
}

TEST(Labels, OpenLabelReasons) {
  std::map<std::string, std::string> env{{"HOME", "/home/bob"}, {"XDG_DATA_HOME", "/home/bob/.local/share"}};
  auto getenv = [&](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
  const std::string cfg = "/home/bob/.config/vexmoor";
  struct tc {
    std::string path, why;
  } cases[] = {
      {"/", "/ is a drive's root"},
      {" / ", " /  is a drive's root"},
      {"/home/bob", "/home/bob is the user folder or holds it"},
      {"/home", "/home is the user folder or holds it"},
      {"/home/bob/../bob/", "/home/bob/../bob/ is the user folder or holds it"},
      {"/home/bob/proj", ""},
      {"/home/bob/.local/share/x", "/home/bob/.local/share/x is in %XDG_DATA_HOME%, a system or app-data folder"},
      {"/home/bob/.local", "/home/bob/.local holds %XDG_DATA_HOME%, a system or app-data folder"},
      {"/home/bob/.cache/x", "/home/bob/.cache/x is in ~/.cache, a system or app-data folder"},
      {"/usr/local/tool", "/usr/local/tool is in /usr, a system or app-data folder"},
      {"/tmp/work", ""},
      {"/srv/proj/hidden", "/srv/proj/hidden is in /srv, a system or app-data folder"},
      {"/data/keys", "/data/keys holds Vexmoor's settings and device keys"},
      {"/data/keys/a/b", "/data/keys/a/b is inside Vexmoor's settings and device keys"},
      {"/home/Bob", ""},  // another folder here, not the user folder spelt otherwise
  };
  for (const auto& c : cases) EXPECT_EQ(rcLowLabelWhy(c.path, getenv, cfg, {"/data/keys/a"}), c.why) << c.path;
  // The config folder itself, with no home to stop it first.
  env.clear();
  EXPECT_EQ(rcLowLabelWhy("/cfg/vx", getenv, "/cfg/vx", {}), "/cfg/vx holds Vexmoor's settings and device keys");
  EXPECT_EQ(rcLowLabelWhy("/cfg/vx/sub", getenv, "/cfg/vx", {}),
            "/cfg/vx/sub is inside Vexmoor's settings and device keys");
}

TEST(Labels, RunnerJobFoldersMayBeOpened) {
  std::map<std::string, std::string> env{{"HOME", "/home/bob"}, {"XDG_CACHE_HOME", "/data/cache"}};
  auto getenv = [&](const std::string& n) { return env.count(n) ? env[n] : std::string(); };
  const std::string cfg = "/home/bob/.config/vexmoor";
  struct tc {
    std::string path, why;
  } cases[] = {
      {"/data/cache/vexmoor/runner/ann_app_pc/7", ""},
      {"/data/cache/vexmoor/runner/x", ""},
      {"/home/bob/.cache/vexmoor/runner/ann_app_pc/7", ""},
      {"/data/cache/vexmoor/runner",
       "/data/cache/vexmoor/runner is in %XDG_CACHE_HOME%, a system or app-data "
       "folder"},
      {"/data/cache/vexmoor/runnerx/7",
       "/data/cache/vexmoor/runnerx/7 is in %XDG_CACHE_HOME%, a system or "
       "app-data folder"},
      {"/data/cache/vexmoor/runner/../../x",
       "/data/cache/vexmoor/runner/../../x is in %XDG_CACHE_HOME%, a "
       "system or app-data folder"},
      {"/home/bob/.config/vexmoor/runner/7",
       "/home/bob/.config/vexmoor/runner/7 is in ~/.config, a system or app-data "
       "folder"},
  };
  for (const auto& c : cases) EXPECT_EQ(rcLowLabelWhy(c.path, getenv, cfg, {}), c.why) << c.path;
  // The product's places stay closed even there.
  EXPECT_EQ(rcLowLabelWhy("/data/cache/vexmoor/runner/k/x", getenv, cfg, {"/data/cache/vexmoor/runner/k"}),
            "/data/cache/vexmoor/runner/k/x is inside Vexmoor's settings and device keys");
}

TEST(Labels, DroppedLabelIsGone) {
  scratch s;
  const std::string cfg = s.mk("config");
  std::string a = s.mk("a"), b = s.mk("b");
  ASSERT_FALSE(rcLabelLow(cfg, a));
  ASSERT_FALSE(rcLabelLow(cfg, b));
  ASSERT_FALSE(rcLabelDrop(cfg, a));
  ASSERT_FALSE(rcLabelDrop(cfg, s.root + "/never"));
  auto labels = rcLabelsIn(cfg);
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{b, "open"}}));
  auto ids = rcLabelIdsIn(cfg);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->count(a), 0u);
  EXPECT_EQ(ids->count(b), 1u);
  // A config folder without a registry stays without one.
  std::string other = s.mk("other");
  ASSERT_FALSE(rcLabelDrop(other, a));
  EXPECT_FALSE(fs::exists(other + "/" + std::string(kLabelsFile)));
}

TEST(Labels, ChatFolderIsOpenedOnlyWhenSafe) {
  scratch s;
  const std::string cfg = s.root + "/config";
  s.set("HOME", s.mk("home"));
  s.set("VXM_CONTAIN_HIDE", "");
  std::string proj = fs::canonical(s.mk("proj")).string();
  fs::create_directory_symlink(proj, s.root + "/link");
  fs::create_directory_symlink("/usr", s.root + "/proj/usr");

  auto [notice, err] = rcLabelLowChat(cfg, s.root + "/link");
  EXPECT_FALSE(err);
  EXPECT_EQ(notice, "this folder was not opened to the chat's commands (" + s.root +
                        "/link is a link or junction to another folder), so they write only where they could "
                        "before; give the chat a project folder of its own");
  auto missing = rcLabelLowChat(cfg, s.root + "/nope");
  EXPECT_NE(missing.first.find(s.root + "/nope could not be resolved to its real folder: "), std::string::npos);
  // A folder under a link whose real place is a system folder.
  auto under = rcLabelLowChat(cfg, s.root + "/proj/usr/lib");
  EXPECT_NE(under.first.find(s.root + "/proj/usr/lib is really /usr/lib: /usr/lib is in /usr"), std::string::npos)
      << under.first;
  auto cfgNote = rcLabelLowChat(cfg, s.mk("config/sub"));
  EXPECT_NE(cfgNote.first.find("is inside Vexmoor's settings and device keys"), std::string::npos);

  auto ok = rcLabelLowChat(cfg, proj);
  EXPECT_EQ(ok.first, "");
  EXPECT_FALSE(ok.second);
  auto labels = rcLabelsIn(s.root + "/config");
  ASSERT_TRUE(labels) << labels.error().text();
  EXPECT_EQ(*labels, (std::map<std::string, std::string>{{proj, "open"}}));
  // Protecting it later replaces the label; the registry is private to the person.
  ASSERT_FALSE(rcLabelDir(cfg, proj));
  EXPECT_EQ((*rcLabelsIn(s.root + "/config"))[proj], "protect");
  plat::FileInfo fi;
  ASSERT_FALSE(plat::statPath(s.root + "/config/" + std::string(kLabelsFile), false, fi));
  EXPECT_EQ(fi.mode, 0600u);
  s.file("config/" + std::string(kLabelsFile), "{not json");
  EXPECT_FALSE(rcLabelsIn(s.root + "/config"));
  EXPECT_TRUE(rcLabelLow(cfg, proj));  // a broken registry is not overwritten
}

// A label records the folder it was given to; a folder made anew in its place is recorded again
// when it is labelled again, a link in its place is recorded as nothing.
TEST(Labels, LabelsRecordTheFolder) {
  scratch s;
  std::string cfg = s.mk("config"), proj = s.mk("proj");
  auto idOf = [](const std::string& p) {
    plat::FileInfo fi;
    EXPECT_FALSE(plat::statPath(p, false, fi));
    return std::pair<uint64_t, uint64_t>{fi.dev, fi.ino};
  };
  ASSERT_FALSE(rcLabelLow(cfg, proj));
  auto first = idOf(proj);
  EXPECT_EQ((*rcLabelIdsIn(cfg))[proj], first);
  fs::rename(proj, s.root + "/old");
  s.mk("proj");
  ASSERT_FALSE(rcLabelLow(cfg, proj));
  EXPECT_EQ((*rcLabelIdsIn(cfg))[proj], idOf(proj));
  EXPECT_NE(idOf(proj), first);
  fs::remove(proj);
  fs::create_directory_symlink(s.root + "/old", proj);
  ASSERT_FALSE(rcLabelLow(cfg, proj));
  EXPECT_EQ(rcLabelIdsIn(cfg)->count(proj), 0u);
  EXPECT_EQ((*rcLabelsIn(cfg))[proj], "open");
}

// The one list of the product's places: the sandbox hides them and the open label stays out.
TEST(Labels, ProductPlacesAreOneList) {
  scratch s;
  std::string cfg = s.mk("config"), home = s.mk("home"), run = s.mk("run");
  for (const char* v : {"VEXMOOR_DESK_DIR", "VEXMOOR_ZEZAZE_DIR", "VEXMOOR_XD_DIR", "XDG_DATA_HOME"}) s.set(v, "");
  s.set("HOME", home);
  s.set("XDG_RUNTIME_DIR", run);
  s.set("VEXMOOR_TERM_RUNTIME_DIR", s.root + "/term");
  s.set("VXM_CONTAIN_HIDE", s.root + "/extra");
  const std::string pipes = run + "/vexmoor-term-" + std::to_string(plat::ownUid());
  fs::create_directories(pipes + "-t0badf00d");
  fs::create_directories(pipes + "0");  // another user's name
  std::vector<std::string> places = rcProductPlaces(cfg);
  std::string data = home + "/.local/share";
  EXPECT_NE(std::find(places.begin(), places.end(), pipes), places.end());
  EXPECT_NE(std::find(places.begin(), places.end(), pipes + "-t0badf00d"), places.end());
  EXPECT_EQ(std::find(places.begin(), places.end(), pipes + "0"), places.end());
  for (const auto& want :
       {cfg + "/remote", s.root + "/extra", cfg, data + "/vexmoor", home + "/.config/vexmoor/zezaze", cfg + "/zezaze",
        home + "/.config/vexmoor/xd", cfg + "/xd", s.root + "/term", data + "/vexmoor-protect", run})
    EXPECT_NE(std::find(places.begin(), places.end(), want), places.end()) << want;
  EXPECT_EQ(places.front(), cfg + "/remote");  // the protected folders come first

  // The chat folder is never one of them, nor inside one, nor holding one.
  struct tc {
    std::string dir, why;
  } cases[] = {
      {s.mk("run/proj"), "is inside Vexmoor's settings and device keys"},
      {s.mk("term/x"), "is inside Vexmoor's settings and device keys"},
      {s.mk("tree"), ""},
      {s.mk("home/.local/share/vexmoor-protect"), "is in ~/.local, a system or app-data folder"},
  };
  for (const auto& c : cases) {
    auto [notice, err] = rcLabelLowChat(cfg, c.dir);
    EXPECT_FALSE(err);
    if (c.why.empty()) EXPECT_EQ(notice, "") << c.dir;
    else EXPECT_NE(notice.find(c.why), std::string::npos) << c.dir << ": " << notice;
  }
}

TEST(Labels, ProtectedFoldersAndEnrolment) {
  scratch s;
  std::string cfg = s.mk("config");
  s.set("VXM_CONTAIN_HIDE", "relative/dir:" + s.root + "/extra/:" + "");
  EXPECT_EQ(rcContainedDirs(cfg), (std::vector<std::string>{cfg + "/remote", s.root + "/extra"}));

  EXPECT_FALSE(rcEnrolledIn(cfg));  // no "remote" folder
  s.mk("config/remote/ab12cd34");
  EXPECT_FALSE(rcEnrolledIn(cfg));  // a device folder without keys
  s.file("config/remote/ab12cd34/sealed.bin", "sealed");
  EXPECT_TRUE(rcEnrolledIn(cfg));
  s.file("config/remote/sealed.bin", "x");  // not in a device folder: does not count alone
  EXPECT_TRUE(rcEnrolledIn(cfg));
  EXPECT_FALSE(rcEnrolledIn(s.root + "/elsewhere"));

  struct tc {
    std::string path;
    bool protectedPath;
  } cases[] = {
      {cfg + "/remote", true},
      {cfg + "/remote/ab12cd34/sealed.bin", true},
      {cfg + "/remote/../remote/x", true},
      {cfg + "/remotely", false},
      {cfg, false},
      {s.root + "/extra/deep/file", true},
      {"relative/dir/x", false},
      {cfg + "/REMOTE/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rcProtectedPath(cfg, c.path), c.protectedPath) << c.path;

  // A hard link to a key file is caught under any name; a copy is not.
  fs::create_hard_link(cfg + "/remote/ab12cd34/sealed.bin", s.root + "/linked");
  fs::copy_file(cfg + "/remote/ab12cd34/sealed.bin", s.root + "/copied");
  plat::FileInfo linked, copied;
  ASSERT_FALSE(plat::statPath(s.root + "/linked", false, linked));
  ASSERT_FALSE(plat::statPath(s.root + "/copied", false, copied));
  EXPECT_TRUE(rcProtectedFile(cfg, linked.dev, linked.ino));
  EXPECT_FALSE(rcProtectedFile(cfg, copied.dev, copied.ino));
}

}  // namespace
}  // namespace vxm
