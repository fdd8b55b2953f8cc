#include <filesystem>
#include <optional>

#include "files.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

class HostSearch : public testing::ToolFolder {
 protected:
  void SetUp() override {
    ToolFolder::SetUp();
    put("README.md", "Hello world\nhello again\n");
    put("docs/guide.md", "guide: Hello\r\n");
    put("docs/bin.dat", std::string("Hello\0zero", 10));
    put(".git/HEAD.md", "Hello from git\n");
    put(".vxm-tmp/out-1-run.md", "Hello spilled\n");
    put(".ssh/id_rsa", "Hello key\n");
    put("src/a.c", "int main() { return 0; } /* * */\n");
    put("src/.env", "Hello=1\n");
    fs::create_symlink(root + "/docs", root + "/docs-link");
    fs::create_symlink(root + "/README.md", root + "/readme-link.md");
  }
  hostResult search(const std::string& tool, hostResult args) {
    args["tool"] = tool;
    return call(args);
  }
};

TEST_F(HostSearch, ListShowsOneFolderAndSkipsCredentials) {
  auto r = search("list", {});
  EXPECT_EQ(r["output"], ".git/\n.vxm-tmp/\nREADME.md\ndocs/\nsrc/\n");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["credential_skipped"], 1);
  EXPECT_EQ(r["note"],
            "1 credential file(s) or folder(s) not searched or listed: .ssh. The file tools refuse them; if the task "
            "needs one changed, say so and ask the user");
  r = search("list", {{"path", "src"}});
  EXPECT_EQ(r["output"], "src/a.c\n");
  EXPECT_EQ(r["credential_skipped"], 1);
  EXPECT_EQ(search("list", {{"path", "docs/guide.md"}})["output"], "docs/guide.md\n");
  EXPECT_TRUE(search("list", {{"path", "nope"}})["error"].get<std::string>().ends_with(": no such file or directory"));
}

TEST_F(HostSearch, GlobFindsFilesBelowTheFolder) {
  struct Case {
    std::string pattern, path, want;
  } cases[] = {
      {"*.md", ".", "README.md\ndocs/guide.md\n"},
      {"docs/*.md", ".", "docs/guide.md\n"},
      {"**/guide.md", ".", "docs/guide.md\n"},
      {"*.md", "docs", "docs/guide.md\n"},
      {"*.[ch]", ".", "src/a.c\n"},
      {"[", ".", ""},
  };
  for (const auto& c : cases) {
    auto r = search("glob", {{"pattern", c.pattern}, {"path", c.path}});
    EXPECT_EQ(r["output"], c.want) << c.pattern;
  }
  auto r = search("glob", {});
  EXPECT_EQ(r["output"], "README.md\ndocs/bin.dat\ndocs/guide.md\nsrc/a.c\n");
  EXPECT_EQ(r["credential_skipped"], 2);
  EXPECT_NE(r["note"].get<std::string>().find(": .ssh, src/.env."), std::string::npos) << r["note"];
}

TEST_F(HostSearch, GrepFindsPlainTextCaseSensitively) {
  auto r = search("grep", {{"pattern", "Hello"}});
  EXPECT_EQ(r["output"], "README.md:1:Hello world\ndocs/guide.md:1:guide: Hello\\x0d\n");
  EXPECT_EQ(r["credential_skipped"], 2);
  EXPECT_EQ(search("grep", {{"pattern", "hello"}})["output"], "README.md:2:hello again\n");
  EXPECT_EQ(search("grep", {})["output"], "src/a.c:1:int main() { return 0; } /* * */\n");
  EXPECT_EQ(search("grep", {{"pattern", "again"}, {"path", "README.md"}})["output"], "README.md:2:hello again\n");
  EXPECT_EQ(search("grep", {{"pattern", ""}})["error"], "grep needs pattern");
}

TEST_F(HostSearch, OutputAndVisitLimitsCut) {
  std::string many;
  for (int i = 0; i < 400; i++) many += "match line\n";
  put("many.txt", many);
  tools->outMax = 1000;
  auto r = search("grep", {{"pattern", "match"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output"].get<std::string>().size(), 1000u);
  EXPECT_EQ(r["note_cut"], "cut at 1000 bytes: give a narrower path or pattern for the rest");

  tools->outMax = 0;
  for (int d = 0; d < 10; d++) {
    fs::create_directories(fmt::format("{}/tree/d{}", root, d));
    for (int f = 0; f < 1000; f++) std::ofstream(fmt::format("{}/tree/d{}/f{:04}.txt", root, d, f));
  }
  r = search("glob", {{"pattern", "nothing-matches"}, {"path", "tree"}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output"], "");
}

TEST(HostGlob, ShellStyleMatching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "x/y/a.txt", true},
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "src/x/a.txt", false},
      {"**/*.txt", "a.txt", true},
      {"**/*.txt", "x/y/a.txt", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[a-", "a", false},
      {"a\\", "a", false},
      {"x/**/y", "x/a/b/y", false},
      {"*", "dir/", true},
      {"*.c", "", false},
      {"*", "", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostGlob(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

// The chat's folder is a home's ~/.config (kept in a dotfiles folder behind a link): read, grep,
// glob and list keep the same files from sight, by where they really lie and what they hold.
class HostSearchConfig : public HostSearch {
 protected:
  void SetUp() override {
    HostSearch::SetUp();
    const char* had = std::getenv("HOME");
    home = had ? std::optional<std::string>(had) : std::nullopt;
    fs::create_directories(outside() + "/h");
    fs::create_directory_symlink(root, outside() + "/h/.config");
    plat::setEnv("HOME", outside() + "/h");
    put("gh/hosts.yml", "github.com:\n  oauth_token: Hello\n");
    put("gcloud/credentials.db", "Hello\n");
    put("app/settings.ini", "Hello\n");
    put("app/deploy.txt", "Hello -----BEGIN EC PRIVATE KEY-----\n" + std::string(64, 'Q') + "\n");
  }
  void TearDown() override {
    if (home) plat::setEnv("HOME", *home);
    else plat::unsetEnv("HOME");
    HostSearch::TearDown();
  }
  std::optional<std::string> home;
};

TEST_F(HostSearchConfig, ReadGrepGlobAndListRefuseTheSameFiles) {
  const std::vector<std::string> refused = {"gh/hosts.yml", "gcloud/credentials.db", "app/deploy.txt"};
  for (const auto& rel : refused) {
    auto r = call({{"tool", "read"}, {"path", rel}});
    EXPECT_EQ(r["error"], "credential file refused; requires an explicit user request for this file") << rel;
  }
  auto ok = call({{"tool", "read"}, {"path", "app/settings.ini"}});
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  for (const char* tool : {"grep", "glob"}) {
    auto r = search(tool, {{"pattern", std::string(tool) == "grep" ? "Hello" : "*"}, {"path", "."}});
    const std::string out = r["output"], note = r["note"];
    EXPECT_NE(out.find("app/settings.ini"), std::string::npos) << tool << ": " << out;
    for (const auto& rel : refused) {
      EXPECT_EQ(out.find(rel), std::string::npos) << tool << ": " << out;
      const std::string named = rel.starts_with("app/") ? rel : rel.substr(0, rel.find('/'));
      EXPECT_NE(note.find(named), std::string::npos) << tool << ": " << note;
    }
  }
  auto listed = search("list", {{"path", "app"}});
  EXPECT_EQ(listed["output"], "app/settings.ini\n");
  EXPECT_EQ(listed["credential_skipped"], 1);
}

}  // namespace
}  // namespace vxm
