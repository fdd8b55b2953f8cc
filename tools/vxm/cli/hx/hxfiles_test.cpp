/*
 * Checks how files travel inside a chat's messages, in both directions, and how names printed by a
 * command become attachments. The copy tests need no disk: they drive one call object with JSON
 * made by hand and compare the queued entries, the returned bytes or the exact error text. The
 * attachment test builds a real project in a temporary folder, because links, folders and sizes
 * are looked up on disk there. It then reads back the lists that were added to the result.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "hxcmd.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// One copy of 5242880 bytes fits under 8388608 and the second would make 10485760. The refused
// copy must leave just the first in the queue.
TEST(HxWorld, CopiesIntoTheBoxStayWithinEightMegabytes) {
  hxWorldCall w;
  std::string five(5 << 20, 'x');
  ASSERT_TRUE(w(true, "/work/a.bin", five));
  auto second = w(true, "/work/b.bin", five);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "more than 8 MB in one copy into the box; put it in the project with git instead");
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0]["world_path"], "/work/a.bin");
  EXPECT_EQ(w.sent[0]["bytes"], 5 << 20);
  EXPECT_EQ(w.sent[0]["sha256"], base::sha256Hex(five));
}

TEST(HxWorld, CopiesFromTheBoxMustComeWithTheCall) {
  struct tc {
    nlohmann::json call;
    const char* ask;
    const char* err;  // empty: the bytes come back
  };
  const std::string b64 = base::encodeBase64("hello");
  // The cases follow the order of the checks: no data, data for another path, bad base64, a hash
  // that differs, and last a call that passes them all.
  const tc cases[] = {
      {{{"world_path", "/work/a"}},
       "/work/a",
       "not run: the box's copy of /work/a did not come with this call (a page from before 1:1 copies: reload the "
       "chat), so nothing was copied"},
      {{{"world_path", "/work/b"}, {"data_b64", b64}},
       "/work/a",
       "not run: the box's copy of /work/a did not come with this call (a page from before 1:1 copies: reload the "
       "chat), so nothing was copied"},
      {{{"world_path", "/work/a"}, {"data_b64", "!!"}}, "/work/a", "the box's copy of /work/a came damaged"},
      {{{"world_path", "/work/a"}, {"data_b64", b64}, {"sha256", "00"}},
       "/work/a",
       "the box's copy of /work/a changed on the way (sha256 differs)"},
      {{{"world_path", "/work/a"}, {"data_b64", b64}, {"sha256", base::sha256Hex("hello")}}, "/work/a", ""},
  };
  for (const auto& c : cases) {
    // A new object for each case, since the file to hand out is part of the call it is built from.
    hxWorldCall w{c.call};
    auto got = w(false, c.ask, {});
    if (!*c.err) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

TEST(HxAttach, NamedFilesOfTheProjectRideInTheResult) {
  // A failed makeTempDir becomes an empty string, and the assertion then stops the test before a
  // path is built on it.
  std::string dir = plat::makeTempDir(plat::tempDir() + "/hxattach-").value_or("");
  ASSERT_FALSE(dir.empty());
  std::string proj = dir + "/proj";
  fs::create_directories(proj + "/sub");
  // Lies next to the project, not in it, so "../secret.txt" names a file that exists and is
  // refused for its place alone.
  ASSERT_FALSE(base::writeFileAtomic(dir + "/secret.txt", "s"));
  std::string out;
  for (int i = 1; i <= 6; i++) {
    ASSERT_FALSE(base::writeFileAtomic(proj + "/f" + std::to_string(i), "file " + std::to_string(i)));
    out += "[attached f" + std::to_string(i) + "]\n";
  }
  // Covers trailing spaces, an absolute path to a file already named, a name that does not exist
  // and a folder. These five lines leave room for three of the six in out.
  nlohmann::json res = {{"ok", true},
                        {"output", "[attached ../secret.txt]\n[attached f1]  \n[attached " + proj +
                                       "/f1]\n[attached nope]\n[attached sub]\n" + out}};
  hxAttachFiles(proj, res);
  ASSERT_TRUE(res.contains("attached_files"));
  // Eight lines are looked at: f1 (twice, once), then f1..f3 of the list.
  ASSERT_EQ(res["attached_files"].size(), 3u);
  EXPECT_EQ(res["attached_files"][0]["name"], "f1");
  EXPECT_EQ(res["attached_files"][0]["b64"], base::encodeBase64("file 1"));
  EXPECT_EQ(res["attached_files"][0]["sha256"], base::sha256Hex("file 1"));
  nlohmann::json skipped = res["attached_skipped"];
  // Skipped names keep the order of the output. The repeated f1 is not among them, nor are f4 to
  // f6, which were not looked at.
  ASSERT_EQ(skipped.size(), 3u);
  EXPECT_EQ(skipped[0], (nlohmann::json{{"path", "../secret.txt"}, {"why", "outside the chat's project folder"}}));
  EXPECT_EQ(skipped[1]["why"], "not found");
  EXPECT_EQ(skipped[2]["why"], "not a file");

  // Six lines are under the line limit, so here the limit of four files decides: f1 to f4 ride
  // along, f5 and f6 are reported.
  nlohmann::json six = {{"ok", true}, {"output", out}};
  hxAttachFiles(proj, six);
  EXPECT_EQ(six["attached_files"].size(), 4u);
  ASSERT_EQ(six["attached_skipped"].size(), 2u);
  EXPECT_EQ(six["attached_skipped"][1],
            (nlohmann::json{{"path", "f6"}, {"why", "more than 4 files or 8 MB in one answer"}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vxm
