/*
 * Checks that opening a path refuses symbolic links wherever they stand in it, and that a folder
 * listing reports links as links. Each test builds its files in its own temporary folder, which is
 * removed when the test ends. The first test runs one table of paths through both openers, so a
 * difference between them shows up as a failure naming the opener and the path. The other two
 * compare a whole listing with what was created.
 */
#include "plat/nofollow.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "nofollow_internal.h"
#include "plat/fs.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "nofollow-XXXXXX").string();
    path = ::mkdtemp(t.data());
    // The temporary folder may itself be reached through a link. The openers refuse links in every
    // part of a path, so without the real path the cases meant to open would fail with ELOOP.
    path = fs::canonical(path).string();
  }
  ~TempDir() { fs::remove_all(path); }
};

// Both ways of opening must agree on every case: openat2 where the kernel has it, and the walk
// a kernel without it gets.
TEST(NoFollow, OpeningAndItsFallbackWalkRefuseEveryLink) {
  TempDir t;
  const std::string& d = t.path;
  fs::create_directories(d + "/dir/sub");
  { std::ofstream(d + "/dir/file") << "data"; }
  fs::create_symlink(d + "/dir", d + "/linkdir");
  fs::create_symlink(d + "/dir/file", d + "/dir/linkfile");
  fs::create_symlink(d + "/nowhere", d + "/dir/dangling");
  struct Case {
    std::string path;
    int flags;
    int err;  // 0: opens
  } cases[] = {
      {d + "/dir/file", oflags::read, 0},
      {d + "//dir/./sub/../file", oflags::read, 0},
      {d + "/dir", oflags::read | oflags::directory, 0},
      {d + "/linkdir/file", oflags::read, ELOOP},
      {d + "/dir/linkfile", oflags::read, ELOOP},
      {d + "/dir/dangling", oflags::write | oflags::create, ELOOP},
      {d + "/dir/missing", oflags::read, ENOENT},
      {d + "/dir/missing/x", oflags::read, ENOENT},
      {d + "/dir/file/x", oflags::read, ENOTDIR},
      {d + "/dir/new", oflags::write | oflags::create | oflags::exclusive, 0},
  };
  using opener = std::function<SysResult<Fd>(const std::string&, int, unsigned)>;
  for (auto [name, open] : {std::pair<const char*, opener>{"openNoLinks", openNoLinks},
                            std::pair<const char*, opener>{"the walk", openNoLinksByWalk}}) {
    for (const auto& c : cases) {
      // The exclusive create succeeds only where nothing exists yet; without this the second
      // opener would meet the file the first one made and get EEXIST.
      fs::remove(d + "/dir/new");
      auto fd = open(c.path, c.flags, 0600);
      if (c.err == 0) {
        ASSERT_TRUE(fd) << name << " " << c.path << ": " << fd.error().text();
        FileInfo fi;
        EXPECT_FALSE(statFd(fd->get(), fi));
        EXPECT_NE(fi.type, FileType::symlink);
      } else {
        ASSERT_FALSE(fd) << name << " " << c.path;
        EXPECT_TRUE(fd.error().is(c.err)) << name << " " << c.path << ": " << fd.error().text();
      }
    }
  }
  EXPECT_FALSE(fs::exists(d + "/nowhere"));  // the dangling link's target was never made
}

TEST(NoFollow, OpenAtAndListDirSeeLinksAsLinks) {
  TempDir t;
  fs::create_directories(t.path + "/a");
  fs::create_symlink(t.path + "/a", t.path + "/l");
  auto dir = openFd(t.path, oflags::read | oflags::directory);
  ASSERT_TRUE(dir);
  // The link leads to a real folder, so only the refusal to follow it can make this fail.
  auto link = openAt(dir->get(), "l", oflags::read);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().is(errLoop));
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(t.path, entries));
  std::map<std::string, FileType> seen;
  for (auto& e : entries) seen[e.name] = e.type;
  // Comparing the whole map also fails on extra names, so "." and ".." must not be listed.
  EXPECT_EQ(seen, (std::map<std::string, FileType>{{"a", FileType::directory}, {"l", FileType::symlink}}));
}

// A folder whose names take many reads of the kernel's listing gives each of them once.
TEST(NoFollow, ListDirGivesEveryEntryOfALargeFolderOnce) {
  TempDir t;
  std::set<std::string> made;
  // The names are 44 to 46 characters long, about 27 KB of text in all.
  for (int i = 0; i < 600; i++) {
    std::string name = "entry-with-a-long-name-to-fill-the-listing-" + std::to_string(i);
    std::ofstream(t.path + "/" + name) << "x";
    made.insert(name);
  }
  std::vector<DirEntry> entries;
  ASSERT_FALSE(listDir(t.path, entries));
  std::set<std::string> seen;
  for (auto& e : entries) {
    EXPECT_EQ(e.type, FileType::regular) << e.name;
    // The set comparison below cannot show a name listed twice; the failed insert does.
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
  }
  EXPECT_EQ(seen, made);
}

}  // namespace
}  // namespace plat
