/*
 * Builds a small msys install in a scratch folder and checks that commands are redirected into a
 * private copy of it. The redirection test passes a stub in place of the mirror, so no files are
 * copied there; the build tests create real mirrors under the install's data folder and read the
 * result back from disk. Within a test the steps build on each other, since a later call reuses or
 * replaces what an earlier one left.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "msys.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// An install laid out as Git for Windows lays out its own, in a scratch folder.
struct install {
  // The root contains a space so that the escaping in the mount table is put to use. The data
  // folder lies beside the root under `top`, so removing `top` clears both.
  std::string top, root, data;
  install() {
    top = plat::makeTempDir(plat::tempDir() + "/vxm-msys-").value_or("");
    root = top + "/Program Files/Git";
    data = top + "/data";
    // Each file contains its own relative path as text.
    for (const char* f :
         {"usr/bin/msys-2.0.dll", "usr/bin/bash.exe", "usr/lib/libx", "bin/sh.exe", "cmd/git.exe",
          "mingw64/bin/git.exe", "mingw64/share/doc", "etc/profile.d/a.sh", "dev/null", "tmp/t", "README.txt"})
      put(f, f);
    put("etc/fstab", "none / cygdrive binary 0 0\n");
    // A subfolder inside a program folder, there to show that it is not taken into the mirror.
    fs::create_directories(root + "/usr/bin/sub");
  }
  ~install() {
    std::error_code ec;
    fs::remove_all(top, ec);
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << text;
  }
  // Does not follow links, so a dangling link would count as present, unlike in `exists` below.
  bool has(const std::string& path) const {
    plat::FileInfo fi;
    return !plat::statPath(path, false, fi);
  }
};

bool exists(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, true, fi) && fi.type != plat::FileType::directory;
}

TEST(Msys, MovesProgramAndSearchPathIntoTheMirror) {
  install in;
  std::vector<std::string> asked;
  auto mirror = [&](const std::string& r) {
    asked.push_back(r);
    return std::string("/m/1");
  };
  // The four PATH elements cover a program folder, a folder outside the install, the root itself
  // and a flavour's folder. GIT_EXEC_PATH is already set and must survive, so just
  // GIT_TEMPLATE_DIR is added.
  std::vector<std::string> env{"HOME=/h",
                               "PATH=" + in.root + "/cmd:/usr/bin:" + in.root + ":" + in.root + "/mingw64/bin",
                               "GIT_EXEC_PATH=/mine"};
  auto [out, prog] = msysMove(env, in.root + "/usr/bin/bash.exe", mirror, exists);
  EXPECT_EQ(prog, "/m/1/usr/bin/bash.exe");
  // The root itself is no program folder of the install and stays.
  EXPECT_EQ(out, (std::vector<std::string>{"HOME=/h", "PATH=/m/1/cmd:/usr/bin:" + in.root + ":/m/1/mingw64/bin",
                                           "GIT_EXEC_PATH=/mine",
                                           "GIT_TEMPLATE_DIR=" + in.root + "/mingw64/share/git-core/templates"}));
  // The program and two PATH elements lie in the same install, yet the stub is asked once.
  EXPECT_EQ(asked, std::vector<std::string>{in.root});  // one mirror per root and run

  // A bare program name stays; a failed mirror moves nothing and adds no git folders.
  auto [out2, prog2] = msysMove(
      {"PATH=" + in.root + "/usr/bin"}, "bash", [](const std::string&) { return ""; }, exists);
  EXPECT_EQ(prog2, "bash");
  EXPECT_EQ(out2, std::vector<std::string>{"PATH=" + in.root + "/usr/bin"});
  // Without a flavour holding git, no git variables.
  fs::remove(in.root + "/mingw64/bin/git.exe");
  auto [out3, prog3] = msysMove({"PATH=" + in.root + "/bin"}, "sh", mirror, exists);
  EXPECT_EQ(out3, std::vector<std::string>{"PATH=/m/1/bin"});
}

TEST(Msys, RootsAndProgramFolders) {
  install in;
  for (const char* f : {"/usr/bin", "/bin", "/cmd", "/mingw64/bin"})
    EXPECT_EQ(msysRootOf(in.root + f, exists), in.root) << f;
  EXPECT_EQ(msysRootOf(in.root, exists), "");
  EXPECT_EQ(msysRootOf("relative/usr/bin", exists), "");
  // Git is reported for "mingw64/bin" alone, so "clang64/bin" fails for want of git although its
  // form is right. "a/b/bin" fails for its depth and "BIN" for its case.
  auto git = [](const std::string& f) { return f == "mingw64/bin"; };
  for (const char* f : {"bin", "cmd", "usr/bin", "mingw64/bin"}) EXPECT_TRUE(msysRealDir(f, git)) << f;
  for (const char* f : {"usr/lib", "clang64/bin", "a/b/bin", "etc", "BIN"}) EXPECT_FALSE(msysRealDir(f, git)) << f;
  EXPECT_EQ(underFold("/a/b/c", "/a/b/"), (std::pair<std::string, bool>{"/c", true}));
  EXPECT_EQ(underFold("/a/b", "/a/b"), (std::pair<std::string, bool>{"", true}));
  EXPECT_FALSE(underFold("/a/bc", "/a/b").second);
  EXPECT_EQ(winDirOf("/a/b/"), "/a");
  EXPECT_EQ(winDirOf("/a"), "");
}

TEST(Msys, BuildsReusesAndReplacesMirrors) {
  install in;
  std::string m = msysMirrorIn(in.root, in.data);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(fs::path(m).parent_path().string(), in.data + "/Vexmoor/msys-low");
  // 12 digits for the path, the "-" and 8 digits for the runtime make 21.
  EXPECT_EQ(fs::path(m).filename().string().size(), 21u);
  for (const char* f : {"usr/bin/bash.exe", "usr/bin/msys-2.0.dll", "bin/sh.exe", "cmd/git.exe", "mingw64/bin/git.exe",
                        "etc/profile.d/a.sh"})
    EXPECT_TRUE(in.has(m + "/" + f)) << f;
  for (const char* f : {"usr/lib", "usr/bin/sub", "mingw64/share", "dev", "tmp", "README.txt"})
    EXPECT_FALSE(in.has(m + "/" + f)) << f;
  EXPECT_EQ(*base::readFile(m + "/.vxm-ok"), in.root + "\n");
  std::string table = *base::readFile(m + "/etc/fstab");
  std::string r = in.top + "/Program\\040Files/Git";
  // The first newline ends the install's own line, and the second is the one put before the mark.
  EXPECT_EQ(table.substr(0, table.find("# vxm msys-low")), "none / cygdrive binary 0 0\n\n");
  for (const auto& line : {r + "/mingw64/share /mingw64/share ntfs binary,posix=0,noacl,user 0 0\n",
                           r + "/usr/lib /usr/lib ntfs binary,posix=0,noacl,user 0 0\n"})
    EXPECT_NE(table.find(line), std::string::npos) << line;
  // The install's own table is never changed through a link.
  EXPECT_EQ(*base::readFile(in.root + "/etc/fstab"), "none / cygdrive binary 0 0\n");

  EXPECT_EQ(msysMirrorIn(in.root, in.data), m);  // finished: reused as it is
  // The new text has 15 bytes and the old one 20, so the name changes through the size even if
  // both files carry the same time.
  in.put("usr/bin/msys-2.0.dll", "a newer runtime");
  std::string m2 = msysMirrorIn(in.root, in.data);
  ASSERT_FALSE(m2.empty());
  EXPECT_NE(m2, m);
  // The shared 13 characters are the path's part of the name, by which the older mirror is found
  // and removed.
  EXPECT_EQ(fs::path(m2).filename().string().substr(0, 13), fs::path(m).filename().string().substr(0, 13));
  EXPECT_FALSE(in.has(m));  // the older mirror of the same install is gone

  EXPECT_EQ(msysMirrorIn(in.root, ""), "");  // no data folder: no mirror
}

TEST(Msys, MarkedTablesAndMissingEtc) {
  install in;
  // The mark is already in the install's table, so the mirror's table must equal it, with no
  // mounts added.
  in.put("etc/fstab", "# vxm msys-low (already)\n/x /y ntfs 0 0\n");
  std::string m = msysMirrorIn(in.root, in.data);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(*base::readFile(m + "/etc/fstab"), "# vxm msys-low (already)\n/x /y ntfs 0 0\n");

  install bare;
  // Without an `etc` in the install the build creates no such folder in the mirror, and writing
  // the mount table there fails. The result is an empty path.
  fs::remove_all(bare.root + "/etc");
  EXPECT_EQ(msysMirrorIn(bare.root, bare.data), "");
  // The failed build must not leave the marker, or the next call would take the partial folder for
  // a finished mirror.
  EXPECT_FALSE(bare.has(bare.data + "/Vexmoor/msys-low/" + msysMirrorName(bare.root) + "/.vxm-ok"));
}

}  // namespace
}  // namespace vxm
