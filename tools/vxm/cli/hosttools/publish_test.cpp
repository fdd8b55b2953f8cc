#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/tar.h"
#include "core/settings.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() { path = fs::canonical(plat::makeTempDir(plat::tempDir() + "/publish-").value_or("/nonexistent")).string(); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void put(const std::string& rel, const std::string& data) const {
    fs::create_directories(fs::path(path + "/" + rel).parent_path());
    std::ofstream(path + "/" + rel, std::ios::binary) << data;
  }
  std::string path;
};

struct entry {
  std::string name;
  base::TarType type = base::TarType::file;
  std::string data;
  std::string link;
};

std::vector<std::string> leftOutOf(const pubFiles& set) {
  std::vector<std::string> out;
  for (const auto& k : set.leftOut) out.push_back(k.path + " (" + k.why + ")");
  return out;
}

std::string tarOf(const std::vector<entry>& entries) {
  base::BufferWriter out;
  base::TarWriter w(out, false);
  for (const auto& e : entries) {
    base::TarEntry h;
    h.name = e.name;
    h.type = e.type;
    h.size = e.type == base::TarType::file ? static_cast<int64_t>(e.data.size()) : 0;
    h.link = e.link;
    EXPECT_FALSE(w.add(h));
    if (h.size) EXPECT_FALSE(w.data(e.data));
  }
  EXPECT_FALSE(w.close());
  return out.str();
}

std::vector<std::string> paths(const pubFiles& s) {
  std::vector<std::string> out;
  for (const auto& [p, d] : s.files) out.push_back(p);
  return out;
}

TEST(Publish, PathsAreCleanedAndLimitsHold) {
  struct Case {
    std::string in, clean;
  } cases[] = {{"./a/b", "a/b"}, {"a\\b", "a/b"},  {"a//b/", "a/b"},     {"a/./b/../c", "a/c"}, {"./", "."},
               {"", "."},        {"../x", "../x"}, {"/etc/x", "/etc/x"}, {"/../x", "/x"},       {"a/../..", ".."}};
  for (const auto& c : cases) EXPECT_EQ(pubCleanPath(c.in), c.clean) << c.in;

  pubFiles s;
  EXPECT_EQ(s.add("../x", "").text(), "bad file path \"../x\"");
  EXPECT_EQ(s.add("/etc/passwd", "").text(), "bad file path \"/etc/passwd\"");
  EXPECT_EQ(s.add(".", "").text(), "bad file path \".\"");
  EXPECT_FALSE(s.add("max", std::string(10485760, 'x')));
  EXPECT_EQ(s.add("over", std::string(10485761, 'x')).text(), "over is over 10 MiB");
  EXPECT_FALSE(s.add("b", std::string(10485760, 'x')));
  EXPECT_FALSE(s.add("c", std::string(26214400 - 2 * 10485760, 'x')));  // exactly 25 MiB in all
  EXPECT_EQ(s.add("d", "1").text(), "a publish is at most 25 MiB");

  pubFiles many;
  for (int i = 0; i < 1000; i++) ASSERT_FALSE(many.add("f" + std::to_string(i), ""));
  EXPECT_EQ(many.add("one-more", "").text(), "at most 1000 files in a publish");
  EXPECT_EQ(many.listText(), "f0, f1, f10, f100, f101, f102, ...");
}

TEST(Publish, ASingleFileGetsAPageThatShowsIt) {
  auto html = pubSingle("C:\\x\\Report.HTM", "<b>r</b>");
  ASSERT_TRUE(html);
  EXPECT_EQ(paths(*html), (std::vector<std::string>{"index.html"}));
  EXPECT_EQ(html->files["index.html"], "<b>r</b>");

  auto photo = pubSingle("/tmp/photo.JPG", "\xff\xd8");
  ASSERT_TRUE(photo);
  EXPECT_EQ(paths(*photo), (std::vector<std::string>{"index.html", "photo.JPG"}));
  EXPECT_EQ(photo->files["index.html"],
            "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>photo.JPG</title></head><body>\n<img "
            "src=\"photo.JPG\" alt=\"photo.JPG\">\n</body></html>\n");

  auto text = pubSingle("notes.txt", "a & b <c> 'd' \"e\"");
  ASSERT_TRUE(text);
  EXPECT_NE(text->files["index.html"].find("<pre>a &amp; b &lt;c&gt; &#39;d&#39; &#34;e&#34;</pre>"),
            std::string::npos);
  auto binary = pubSingle("R&D.bin", std::string("a\0b", 3));
  ASSERT_TRUE(binary);
  EXPECT_NE(binary->files["index.html"].find("<title>R&amp;D.bin</title>"), std::string::npos);
  EXPECT_NE(binary->files["index.html"].find("<p><a href=\"R&amp;D.bin\">R&amp;D.bin</a></p>"), std::string::npos);

  // A file that would take the page's own name keeps its bytes under another.
  auto plain = pubSingle("index.html.txt", "x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(paths(*plain), (std::vector<std::string>{"index.html", "index.html.txt"}));
  auto dot = pubSingle("/", "x");
  ASSERT_TRUE(dot);
  EXPECT_EQ(paths(*dot), (std::vector<std::string>{"file", "index.html"}));
}

TEST(Publish, ATarKeepsItsRegularFilesOnly) {
  struct Case {
    std::vector<entry> in;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {{{"./", base::TarType::dir}, {"./a.html", base::TarType::file, "A"}, {"./s/b", base::TarType::file, "B"}},
       {"a.html", "s/b"}},
      {{{"site/", base::TarType::dir},
        {"site/index.html", base::TarType::file, "I"},
        {"site/x/y", base::TarType::file}},
       {"index.html", "x/y"}},
      {{{"a/x", base::TarType::file}, {"b/y", base::TarType::file}}, {"a/x", "b/y"}},
      {{{"s/index.html", base::TarType::file},
        {"s/.git/config", base::TarType::file},
        {"s/.env", base::TarType::file},
        {"s/keys/id_rsa", base::TarType::file},
        {"s/l", base::TarType::symlink, "", "/etc/passwd"},
        {"s/d/", base::TarType::dir}},
       {"index.html"}},
      {{{"d/", base::TarType::dir}, {"l", base::TarType::symlink, "", "x"}}, {}, "the tar holds no files"},
      {{{"../evil", base::TarType::file}}, {}, "bad file path \"../evil\""},
      {{{"/etc/cron", base::TarType::file}}, {}, "bad file path \"/etc/cron\""},
      {{{"big", base::TarType::file, std::string(10485761, 'x')}}, {}, "big is over 10 MiB"},
  };
  judgement judged;
  for (const auto& c : cases) {
    auto got = pubTar(tarOf(c.in), judged);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.err;
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(paths(*got), c.want);
  }
  // What is left out is named with why.
  auto secrets = pubTar(tarOf(cases[3].in), judged);
  ASSERT_TRUE(secrets);
  EXPECT_EQ(leftOutOf(*secrets),
            (std::vector<std::string>{"s/.env (is a file of secrets (.env))", "s/keys/id_rsa (is a private key)"}));
  auto junk = pubTar(std::string(600, 'x'), judged);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text().rfind("not a tar: ", 0), 0u);
}

TEST(Publish, AFolderLeavesOutLinksSpecialsGitAndSecrets) {
  Folder f;
  f.put("index.html", "i");
  f.put("css/site.css", "c");
  f.put(".git/HEAD", "h");
  f.put(".env", "e");
  f.put(".ssh/config", "s");
  // A name that only sometimes holds a secret goes by what it holds.
  f.put("deep/credentials.json", "{\"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" + std::string(64, 'Q') + "\"}");
  f.put("src/credentials.json", "{\"fields\": [\"user\", \"password\"]}");
  fs::create_symlink(f.path + "/index.html", f.path + "/link.html");
  fs::create_directory_symlink(f.path + "/css", f.path + "/css2");
  hostTools none;
  judgement judged;
  auto set = none.pubDir(f.path, judged);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(paths(*set), (std::vector<std::string>{"css/site.css", "index.html", "src/credentials.json"}));
  EXPECT_EQ(leftOutOf(*set),
            (std::vector<std::string>{".env (is a file of secrets (.env))", ".ssh/ (is an ssh key or setting)",
                                      "css2 (is a link, which a page does not follow)",
                                      "deep/credentials.json (holds a private key)",
                                      "link.html (is a link, which a page does not follow)"}));

  // Too big for a page is said even when it is too big to read at all.
  Folder big;
  big.put("huge.bin", std::string(16777217, 'x'));
  auto over = none.pubDir(big.path, judged);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "huge.bin is over 10 MiB");
  Folder empty;
  empty.put(".git/HEAD", "x");
  EXPECT_EQ(none.pubDir(empty.path, judged).error().text(), "the folder holds no files to publish");
}

TEST(Publish, TheToolChecksItsArgumentsBeforeReadingAnything) {
  Folder f;
  auto made = newHostTools(f.path, settingsFromEnv());
  ASSERT_TRUE(made);
  hostTools& t = **made;
  int reads = 0, sends = 0;
  t.world = [&](bool, const std::string&, std::string_view) -> base::Result<std::string> {
    reads++;
    return std::string("x");
  };
  t.publish = [&](const base::Context&, const std::string&,
                  const std::map<std::string, std::string>&) -> base::Result<nlohmann::json> {
    sends++;
    return nlohmann::json{{"url", "u"}};
  };
  struct Case {
    hostResult args;
    std::string err;
  } cases[] = {
      {{{"name", std::string(65, 'a')}, {"path", "x"}},
       "name: 1-64 of a-z, 0-9, '.', '_' and '-', starting and ending with a letter or digit"},
      {{{"name", "-site"}, {"path", "x"}},
       "name: 1-64 of a-z, 0-9, '.', '_' and '-', starting and ending with a letter or digit"},
      {{{"name", "site"}}, "give one of path (a computer file or folder) or world_path (a Vxm OS file or .tar)"},
      {{{"name", "site"}, {"path", "x"}, {"world_path", "/x"}},
       "give one of path (a computer file or folder) or world_path (a Vxm OS file or .tar)"},
      {{{"name", "site"}, {"world_path", "work/site.tar"}}, "world_path must be absolute, such as /work/site.tar"},
      {{{"name", "site"}, {"path", "../x"}}, "path outside working directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.publishTool(base::Context::background(), c.args)["error"], c.err);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(sends, 0);
  EXPECT_TRUE(pageNameOK(std::string(64, 'a')));
  EXPECT_TRUE(pageNameOK("a.b_c-d"));
}

}  // namespace
}  // namespace vxm
