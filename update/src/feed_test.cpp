// A check against the devservice's download site: its own key, its feed with ETags, the
// files it publishes, and the answers a test makes it give.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "harness/harness.h"
#include "update/vu.h"

namespace {

namespace fs = std::filesystem;

// Runs the real check code against a local devservice, carrying one configuration and its state
// file through the whole sequence: no feed, a wrongly signed feed, a good build, an unchanged feed
// and a failed download. Each step starts from the state the one before it left, so their order
// matters.
std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(UpdateFeed, FromTheDevserviceFeedToAStagedBuild) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env) << env.error().text();
  auto svc = (*env)->startDevService();
  ASSERT_TRUE(svc) << svc.error().text();
  auto key = (*svc)->get("/_dev/update/key");
  ASSERT_TRUE(key && key->status == 200);
  const std::string pub = base::jsonParse(key->body)->at("pub");

  const std::string prog = (*env)->root() + "/bin";
  fs::create_directories(prog);
  const std::string target = prog + "/vexmoor";
  std::ofstream(target) << "\x7f"
                           "ELF 1.0.0";
  vu_config c;
  vu_setup s;
  s.product = "term";
  s.version = "1.0.0";
  s.key_hex = pub;
  s.target = target;
  s.feed = (*svc)->url() + "/dl/update-term.txt";
  vu_configure(c, s);
  ASSERT_TRUE(c.enabled) << c.off;
  auto check = [&] { vu_check_now(c, base::Context::background()); };

  check();
  EXPECT_EQ(vu_state_load(c).last_error, "feed: 404");
  // The signature line has the right shape, 4 characters of "sig " plus 128 digits, so the newline
  // falls at offset 132 and the check gets past the format tests to the signature itself.
  ASSERT_TRUE((*svc)->post("/_dev/update/raw", R"({"product":"term","text":"sig )" + std::string(128, '0') +
                                                   R"(\nproduct term\nversion 9\nserial 1\n"})"));
  check();
  EXPECT_EQ(vu_state_load(c).last_error, "bad signature");

  const std::string build = (*env)->root() + "/new-vexmoor";
  // At just over 200000 bytes the build is larger than three 64 KiB pieces (196608), so the digest
  // has to be carried across several reads.
  std::ofstream(build) << "\x7f"
                          "ELF 9.9.9 "
                       << std::string(200000, 'n');
  nlohmann::json pubreq = {{"product", "term"},
                           {"version", "9.9.9"},
                           {"notes", "a newer build"},
                           {"files", {{{"name", "@self"}, {"path", build}}}}};
  auto published = (*svc)->post("/_dev/update/publish", pubreq.dump());
  ASSERT_TRUE(published && published->status == 200) << (published ? published->body : published.error().text());
  const std::string etag = base::jsonParse(published->body)->at("etag");
  check();
  vu_state st = vu_state_load(c);
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(st.avail, "9.9.9");
  EXPECT_EQ(st.etag, etag);
  EXPECT_EQ(vu_progress_get(c).notes, "a newer build");
  // "@self" is staged under the target's base name, with its bytes unchanged.
  EXPECT_EQ(read_all(vu_path(c, "staged/9.9.9/vexmoor")), read_all(build));

  // Nothing new: the second fetch sends the ETag and gets a 304.
  check();
  auto log = (*svc)->log();
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  // The version is already in avail, so the check stops before any download and the feed request
  // is the last one logged.
  const nlohmann::json& last = log->back();
  EXPECT_EQ(last["path"], "/dl/update-term.txt");
  EXPECT_EQ(last["headers"].value("if-none-match", ""), etag);
  EXPECT_EQ(last["headers"].value("user-agent", ""), "vexmoor-update/1");
  EXPECT_EQ(vu_state_load(c).etag, etag);

  // A file that the site will not hand out fails the staging of a newer version.
  ASSERT_TRUE((*svc)->post("/_dev/update/feed", R"({"product":"term","files_status":503})"));
  // 9.9.10 must rank above 9.9.9 for staging to begin, which a plain text comparison would get the
  // wrong way round.
  pubreq["version"] = "9.9.10";
  ASSERT_TRUE((*svc)->post("/_dev/update/publish", pubreq.dump()));
  check();
  st = vu_state_load(c);
  EXPECT_EQ(st.last_error, "download failed: @self");
  // Staging 9.9.10 removed the 9.9.9 build before its download failed, so nothing may be offered
  // for install.
  EXPECT_EQ(st.avail, "");
  EXPECT_EQ(st.fail_v, "9.9.10");
}

}  // namespace
