// to_world and from_world on real temporary folders; the box is a table behind the `world` hook.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class WorldTest : public testing::ToolFolder {
 protected:
  void SetUp() override {
    ToolFolder::SetUp();
    if (HasFatalFailure()) return;
    tools->world = [this](bool put, const std::string& path, std::string_view data) -> base::Result<std::string> {
      if (put) {
        if (static_cast<int>(box_.size()) == failAfter_)
          return std::unexpected(base::newError("file_put: full the box is full"));
        box_[path] = std::string(data);
        return std::string();
      }
      auto it = box_.find(path);
      if (it == box_.end()) return std::unexpected(base::newError("file_get: nofile no such file " + path));
      return it->second;
    };
  }
  hostResult toWorld(const std::string& rel, const std::string& boxPath) {
    return tools->toWorld((fs::path(root) / rel).lexically_normal().string(), rel,
                          hostResult{{"tool", "to_world"}, {"path", rel}, {"world_path", boxPath}});
  }
  hostResult fromWorld(const std::string& rel, const std::string& boxPath) {
    return tools->fromWorld((fs::path(root) / rel).string(), rel,
                            hostResult{{"tool", "from_world"}, {"path", rel}, {"world_path", boxPath}});
  }
  std::vector<std::string> boxPaths() const {
    std::vector<std::string> out;
    for (const auto& [p, _] : box_) out.push_back(p);
    return out;
  }

  std::map<std::string, std::string> box_;
  int failAfter_ = -1;
};

TEST_F(WorldTest, FolderSendsOnlyRegularFiles) {
  put("proj/a.txt", "alpha");
  put("proj/sub/b.txt", "bb");
  put("proj/.git/config", "[core]");
  put("proj/.ssh/id_ed25519", "secret");
  put("proj/sub/.env", "KEY=1");
  put("proj/.git-credentials", "https://me:token@git.example");
  put("proj/sub/.npmrc", "//registry/:_authToken=x");
  fs::create_symlink(fs::path(root) / "proj/a.txt", fs::path(root) / "proj/link.txt");
  fs::create_directory_symlink(fs::path(root) / "proj/sub", fs::path(root) / "proj/sublink");

  hostResult r = toWorld("proj", "/work/proj/");
  EXPECT_EQ(
      r,
      (hostResult{
          {"ok", true}, {"path", "proj"}, {"world_path", "/work/proj/"}, {"files", 2}, {"bytes", 7}, {"skipped", 5}}))
      << r.dump();
  EXPECT_EQ(boxPaths(), (std::vector<std::string>{"/work/proj/a.txt", "/work/proj/sub/b.txt"}));
  EXPECT_EQ(box_["/work/proj/sub/b.txt"], "bb");
  EXPECT_EQ(prompts, (std::vector<std::string>{"Copy to Vxm OS: " + root + "/proj -> /work/proj/"}));
}

TEST_F(WorldTest, FolderLimits) {
  for (int i = 0; i < 501; i++) put(fmt::format("many/f{:03}.txt", i), "x");
  hostResult r = toWorld("many", "/work/many");
  EXPECT_EQ(r, (hostResult{{"ok", false},
                           {"error", "folder too large for to_world (500 files, 64 MiB); copy part of it or a tar"},
                           {"files", 500}}))
      << r.dump();
  EXPECT_EQ(box_.size(), 500u);
  EXPECT_TRUE(box_.count("/work/many/f499.txt"));

  // A box error stops the copy; what was copied stays there and is counted.
  box_.clear();
  failAfter_ = 3;
  r = toWorld("many", "/work/many");
  EXPECT_EQ(r, (hostResult{{"ok", false}, {"error", "file_put: full the box is full"}, {"files", 3}})) << r.dump();
}

TEST_F(WorldTest, FileCopyAndItsErrors) {
  put("a.c", "int x;");
  EXPECT_EQ(toWorld("a.c", "/work/a.c"),
            (hostResult{{"ok", true}, {"path", "a.c"}, {"world_path", "/work/a.c"}, {"bytes", 6}}));
  EXPECT_EQ(box_["/work/a.c"], "int x;");

  hostResult missing = toWorld("gone.c", "/work/gone.c");
  EXPECT_EQ(missing["error"],
            "gone.c does not exist on this computer. to_world copies a computer file INTO Vxm OS; to "
            "copy a Vxm OS file (such as /work/gone.c) to the computer, use from_world with "
            "world_path /work/gone.c");

  std::ofstream(fs::path(root) / "big.bin").put('x');
  fs::resize_file(fs::path(root) / "big.bin", (16 << 20) + 1);
  hostResult big = toWorld("big.bin", "/work/big.bin");
  EXPECT_EQ(big["ok"], false);
  EXPECT_EQ(big["error"], hostErr(hostReadFile(tools->configFolder(), root + "/big.bin").error())["error"]);
  EXPECT_FALSE(box_.count("/work/big.bin"));
}

TEST_F(WorldTest, RefusalsComeFirst) {
  struct {
    std::string boxPath;
    bool hook;
    std::string answer;
    std::string error;
    bool asked;
  } cases[] = {
      {"work/app.c", true, "once", "world_path must be absolute, such as /work/app.c", false},
      {std::string("/work/a\0b", 9), true, "once", "world_path must be absolute, such as /work/app.c", false},
      {"", true, "once", "world_path must be absolute, such as /work/app.c", false},
      {"/work/a.c", false, "once", "world transfer unavailable", false},
      {"/work/a.c", true, "no", "user denied write", true},
  };
  put("a.c", "int x;");
  box_["/work/a.c"] = "int y;";
  auto hook = tools->world;
  for (const auto& c : cases) {
    for (bool to : {true, false}) {
      prompts.clear();
      answer = c.answer;
      tools->world = c.hook ? hook : hostWorld();
      hostResult r = to ? toWorld("a.c", c.boxPath) : fromWorld("a.c", c.boxPath);
      EXPECT_EQ(r, (hostResult{{"ok", false}, {"error", c.error}})) << c.boxPath << " " << to;
      EXPECT_EQ(prompts.size(), c.asked ? 1u : 0u);
    }
  }
  EXPECT_EQ(box_["/work/a.c"], "int y;");
  auto text = base::readFile(root + "/a.c");
  EXPECT_EQ(text.value_or(""), "int x;");
}

TEST_F(WorldTest, FromWorld) {
  box_["/work/out/report.md"] = "# done\n";
  hostResult r = fromWorld("docs/new/report.md", "/work/out/report.md");
  EXPECT_EQ(r, (hostResult{
                   {"ok", true}, {"path", "docs/new/report.md"}, {"world_path", "/work/out/report.md"}, {"bytes", 7}}));
  EXPECT_EQ(base::readFile(root + "/docs/new/report.md").value_or(""), "# done\n");
  EXPECT_EQ(prompts,
            (std::vector<std::string>{"Copy from Vxm OS: /work/out/report.md -> " + root + "/docs/new/report.md"}));

  hostResult missing = fromWorld("x.txt", "/work/x.txt");
  EXPECT_EQ(missing, (hostResult{{"ok", false}, {"error", "file_get: nofile no such file /work/x.txt"}}));
}

TEST_F(WorldTest, BoxProgramsStayOnTheBox) {
  box_["/work/bin/app"] = "#!vxm-exec 1\nunit main.c\n";
  box_["/img/keep/tool"] = "#!vxm-image base 3\n";
  box_["/work/bin/almost"] = "#!vxm-exec 2\n";
  hostResult exec = fromWorld("app", "/work/bin/app");
  EXPECT_EQ(exec["error"],
            "/work/bin/app is a program Vxm OS cc made (a #!vxm-exec record of its source units, not "
            "an ELF or Mach-O binary): it runs only inside Vxm OS and is not a program this computer "
            "can run. For a program here, copy its source with from_world and build it on this "
            "computer with run (its own cc, gcc or make); in Vxm OS, run it as /work/bin/app");
  hostResult image = fromWorld("out/tool", "/img/keep/tool");
  EXPECT_EQ(image["ok"], false);
  EXPECT_TRUE(base::hasPrefix(image["error"].get<std::string>(),
                              "/img/keep/tool is a Vxm OS kept image's file (#!vxm-image, not a native binary): "));
  EXPECT_FALSE(fs::exists(fs::path(root) / "app"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "out"));
  EXPECT_EQ(fromWorld("almost", "/work/bin/almost")["ok"], true);
}

}  // namespace
}  // namespace vxm
