/*
 * Tests finding, comparing and replacing copies of a conversation's transcript, from reading a
 * file's last entry to planning a bring and carrying it out on disk. The ClaudeCopy fixture gives
 * each of its tests a fresh folder to write transcripts in. Planning, naming and time parsing run
 * as plain tables that touch no disk. The full-disk check takes two tests: the outer one mounts a
 * small tmpfs in a private namespace and starts this same binary again there, passing the folder
 * in an environment variable, and the inner one skips itself when that variable is empty.
 */
#include "agents/claudecopy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/text.h"
#include "harness/process.h"
#include "plat/fs.h"
#include "plat/proc.h"
#include "plat/signals.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClaudeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A death test's child runs the test again from its start and is killed before its
    // TearDown: its folder goes inside the parent's, which the parent removes.
    const char* parent = std::getenv("VXM_TEST_CLAUDECOPY_ROOT");
    // gtest sets the flag only in a process it started to run a death test, and that process
    // inherits the variable from the parent. Unless both are there, the folder is made under the
    // system's temporary folder.
    bool child = !GTEST_FLAG_GET(internal_run_death_test).empty() && parent && *parent;
    root = plat::makeTempDir(child ? std::string(parent) + "/child-" : plat::tempDir() + "/claudecopy-").value_or("");
    ASSERT_FALSE(root.empty());
    // Set again for each test of the fixture, so a child started during this test inherits this
    // test's root and not an earlier one's.
    if (!child) plat::setEnv("VXM_TEST_CLAUDECOPY_ROOT", root);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since a root without write permission could not be emptied.
    // With the error code passed, a failure in either call does not throw out of the teardown.
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  void write(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes have been handed over
    // before the code under test opens the file. Binary mode keeps line feeds as they are, which
    // matters for the byte comparisons.
    std::ofstream(path, std::ios::binary) << body;
  }
  // A file that cannot be read yields a marker no test writes, so it never compares equal to an
  // expected body, not even an empty one.
  std::string read(const std::string& path) { return base::readFile(path).value_or("<missing>"); }
  std::string root;
};

// One transcript line with its line feed, so calls can be joined with + into a file. An empty uuid
// leaves the member out altogether instead of writing an empty one.
std::string entry(const std::string& ts, const std::string& uuid = "") {
  std::string l = R"({"type":"user")";
  if (!uuid.empty()) l += R"(,"uuid":")" + uuid + "\"";
  return l + R"(,"timestamp":")" + ts + "\"}\n";
}

// Dereferences without a check, so it may only be given times that parse.
int64_t ns(const char* ts) { return *parseRFC3339Ns(ts); }

TEST_F(ClaudeCopy, TheLastEntryIsTheLastLineWithATimestampThatParses) {
  const std::string u = "6F1C9A55-2C1E-4F7E-9A43-1D2B3C4D5E6F";
  struct row {
    std::string name, body;
    std::optional<int64_t> at;
    std::string uuid;
  };
  // Expected times are in UTC: 08:15 at +01:00 is 07:15Z. The uuid is written in upper case and
  // expected in lower case, and a row whose last dated entry has no uuid expects an empty one.
  const row rows[] = {
      {"last line", entry("2026-03-14T08:15:00Z", "short") + entry("2026-03-14T09:00:00.250Z", u),
       ns("2026-03-14T09:00:00.250Z"), base::lower(u)},
      {"a last line without one",
       entry("2026-03-14T08:15:00+01:00", u) + R"({"type":"summary"})"
                                               "\n",
       ns("2026-03-14T07:15:00Z"), base::lower(u)},
      {"an unparsable time is passed over", entry("2026-03-14T08:15:00Z") + entry("2026-13-14T99:15:00Z"),
       ns("2026-03-14T08:15:00Z"), ""},
      {"out of order: the last line wins", entry("2026-05-01T00:00:00Z") + entry("2026-01-01T00:00:00Z"),
       ns("2026-01-01T00:00:00Z"), ""},
      {"no line feed at all", R"({"timestamp":"2026-03-14T08:15:00Z"})", ns("2026-03-14T08:15:00Z"), ""},
      {"no timestamps", "{\"a\":1}\n{\"b\":2}\n", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
  };
  for (const auto& r : rows) {
    write(root + "/t.jsonl", r.body);
    auto got = claudeLastEntry(root + "/t.jsonl");
    // Presence is compared first and ends the test on a mismatch, since the lines below
    // dereference both sides.
    ASSERT_EQ(got.has_value(), r.at.has_value()) << r.name;
    if (!got) continue;
    EXPECT_EQ(got->first, *r.at) << r.name;
    EXPECT_EQ(got->second, r.uuid) << r.name;
  }
  EXPECT_FALSE(claudeLastEntry(root + "/missing.jsonl"));
}

TEST_F(ClaudeCopy, TheSearchForTheLastEntryReachesBack64MiB) {
  std::string filler = "{\"pad\":\"" + std::string(1000, 'x') + "\"}\n";
  std::string pad;
  // A filler line is 1011 bytes, so 67415 of them fit into 65 MiB. The pad ends less than one line
  // short of that, still well past the 64 MiB the search covers.
  for (size_t n = 0; n < (65u << 20) / filler.size(); n++) pad += filler;
  write(root + "/far.jsonl", entry("2026-03-14T08:15:00Z") + pad);
  EXPECT_FALSE(claudeLastEntry(root + "/far.jsonl")) << "65 MiB behind the only entry";
  // The cut at 60 MiB falls inside a filler line, so this file also ends in a broken line without
  // a line feed, which must not stop the search.
  write(root + "/near.jsonl", entry("2026-03-14T08:15:00Z") + pad.substr(0, 60u << 20));
  EXPECT_TRUE(claudeLastEntry(root + "/near.jsonl"));
}

TEST_F(ClaudeCopy, OnlyAPlainFileIsACopy) {
  write(root + "/c/projects/k/s.jsonl", entry("2026-03-14T08:15:00Z"));
  // The link points at a file that does count as a copy, so its refusal below can only come from
  // its being a link.
  fs::create_symlink(root + "/c/projects/k/s.jsonl", root + "/link.jsonl");
  fs::create_directories(root + "/dir.jsonl");
  EXPECT_TRUE(claudeCopyOf(root + "/c/", root + "/c/projects/k/s.jsonl"));
  // The folder was passed with a trailing slash; the root is reported without it, so paths built
  // from it have no double slash.
  EXPECT_EQ(claudeCopyOf(root + "/c/", root + "/c/projects/k/s.jsonl")->Root, root + "/c");
  EXPECT_FALSE(claudeCopyOf(root, root + "/link.jsonl"));
  EXPECT_FALSE(claudeCopyOf(root, root + "/dir.jsonl"));
  EXPECT_FALSE(claudeCopyOf(root, root + "/none.jsonl"));
}

TEST(ClaudeCopyPlan, TheNewestGoesWhereTheRunFolderIsBehind) {
  const std::string run = "/h/.claude", w = "/h/.claude-accounts/w";
  // A time of 0 stands for a copy without any timestamp, as the row with no timestamps uses it.
  auto copy = [](std::string rootDir, std::string key, int64_t last) {
    return claudeCopy{.Root = rootDir, .Path = rootDir + "/projects/" + key + "/S.jsonl", .LastNs = last};
  };
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1773476100));  // 2026-03-14T08:15:00Z
  struct row {
    std::string name;
    std::vector<claudeCopy> copies;
    std::vector<bool> here;
    std::string cwd;
    std::vector<std::string> existing;
    std::vector<std::string> dests;
    bool had;
    int64_t behind;
  };
  // In each row, here tells copy by copy whether it lies in the run folder. A stale run copy is
  // replaced where it lies. In the row with cwd "/b" and run copy under A, the newest copy's key K
  // is also missing from the run folder, so it becomes a second destination. Where the run copy
  // already lies under "-b", that one destination is enough. Behind is the gap between the times,
  // 20 - 10 = 10, and stays 0 when the run folder has no copy.
  const row rows[] = {
      {"run folder behind",
       {copy(run, "K", 10), copy(w, "K", 20)},
       {true, false},
       "",
       {run + "/projects/K/S.jsonl"},
       {run + "/projects/K/S.jsonl"},
       true,
       10},
      {"run folder newest", {copy(run, "K", 30), copy(w, "K", 20)}, {true, false}, "", {}, {}, true, 0},
      {"equal times: nothing", {copy(run, "K", 20), copy(w, "K", 20)}, {true, false}, "", {}, {}, true, 0},
      {"none in the run folder", {copy(w, "K", 20)}, {false}, "", {}, {run + "/projects/K/S.jsonl"}, false, 0},
      {"no timestamps anywhere", {copy(run, "K", 0), copy(w, "K", 0)}, {true, false}, "", {}, {}, true, 0},
      {"older in A, cwd key B lacks one",
       {copy(run, "A", 10), copy(w, "K", 20)},
       {true, false},
       "/b",
       {run + "/projects/A/S.jsonl"},
       {run + "/projects/A/S.jsonl", run + "/projects/K/S.jsonl"},
       true,
       10},
      {"cwd key holds the run copy",
       {copy(run, "-b", 10), copy(w, "K", 20)},
       {true, false},
       "/b",
       {run + "/projects/-b/S.jsonl"},
       {run + "/projects/-b/S.jsonl"},
       true,
       10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Path equality and the row's own list replace the file system, so the plan can be checked for
    // folders that do not exist.
    auto sameFile = [](const std::string& a, const std::string& b) { return a == b; };
    auto exists = [&](const std::string& p) {
      return std::find(r.existing.begin(), r.existing.end(), p) != r.existing.end();
    };
    claudeBringPlan p = claudePlanBring("S", r.cwd, run, r.copies, r.here, sameFile, exists, now);
    EXPECT_EQ(p.dests, r.dests);
    EXPECT_EQ(p.res.Had.has_value(), r.had);
    EXPECT_EQ(p.res.Behind.count(), r.behind);
    // Backups holds names only for destinations that exist, in the order of dests, so it needs its
    // own index. In the row with destinations under A and K only A exists: two destinations, one
    // backup.
    size_t kept = 0;
    for (size_t i = 0; i < p.dests.size(); i++)
      if (p.exists[i]) EXPECT_EQ(p.res.Backups.at(kept++), p.dests[i] + ".vxm-older-20260314T081500Z");
    EXPECT_EQ(p.res.Backups.size(), kept);
  }
}

TEST(ClaudeCopyText, DurationsAndBackupNames) {
  struct row {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Below an hour, 59.4 s rounds down to 59 s and 59.6 s rounds up to a full minute, while 59 min
  // 50 s drops its seconds. From an hour on two units are shown, even when the second is 0.
  const row rows[] = {{45s, "45s"},         {59400ms, "59s"}, {59600ms, "1m0s"}, {59min + 50s, "59m"},
                      {2h + 5min, "2h 5m"}, {2h, "2h 0m"},    {49h, "2d 1h"}};
  for (const auto& r : rows) EXPECT_EQ(claudeDur(r.d), r.want) << r.want;
  EXPECT_EQ(claudeBackupName("/x/S.jsonl", std::chrono::system_clock::time_point(std::chrono::seconds(1773476100))),
            "/x/S.jsonl.vxm-older-20260314T081500Z");
}

// A transcript's line may carry any year; only the times 64-bit nanoseconds hold parse.
TEST(ClaudeCopyText, TimesOutsideWhatNanosecondsHoldAreRefused) {
  struct row {
    const char* ts;
    bool ok;
  };
  // The largest signed 64-bit count is 9223372036854775807 ns, which falls at 23:47:16.854775807
  // on 2262-04-11; one nanosecond more is refused. The smallest falls at 00:12:43.145224192 on
  // 1677-09-21, so second 43 is out and second 44 is in.
  const row rows[] = {{"1012-01-02T07:01:00Z", false},
                      {"9999-12-31T23:59:59.999999999Z", false},
                      {"1677-09-21T00:12:44Z", true},
                      {"1677-09-21T00:12:43Z", false},
                      {"2262-04-11T23:47:16.854775808Z", false},
                      {"2262-04-11T23:47:17Z", false},
                      {"2262-04-11T23:47:16.854775807Z", true},
                      {"1970-01-01T00:00:00Z", true}};
  for (const auto& r : rows) EXPECT_EQ(parseRFC3339Ns(r.ts).has_value(), r.ok) << r.ts;
  EXPECT_EQ(parseRFC3339Ns("1970-01-01T00:00:01.5+00:00"), 1500000000);
}

// After any step, whatever happens next: one whole conversation under the name, and the old
// bytes under the name or the backup.
void expectWhole(const std::string& dest, const std::string& backup, const std::string& oldBody,
                 const std::string& newBody, const std::string& step) {
  auto now = base::readFile(dest);
  ASSERT_TRUE(now) << step;
  EXPECT_TRUE(*now == oldBody || *now == newBody) << step;
  // While the name still has the old bytes no backup is needed yet. A missing backup reads as
  // empty and cannot match, because the old body is not empty.
  bool oldKept = *now == oldBody || base::readFile(backup).value_or("") == oldBody;
  EXPECT_TRUE(oldKept) << step;
}

TEST_F(ClaudeCopy, AReplacementKilledAtAnyStepLosesNothing) {
  // In this style the child starts the binary afresh and runs the test from its beginning,
  // including SetUp.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string oldBody = entry("2026-03-14T08:00:00Z") + std::string(100000, 'o') + "\n";
  const std::string newBody = entry("2026-03-14T09:00:00Z") + std::string(200000, 'n') + "\n";
  const bringStep steps[] = {bringStep::tempWritten, bringStep::tempSynced, bringStep::oldKept, bringStep::newIn};
  int n = 0;
  for (bringStep at : steps) {
    std::string dir = root + "/run" + std::to_string(n);
    std::string src = dir + "/w/S.jsonl", dest = dir + "/c/S.jsonl", backup = dest + ".vxm-older-X";
    write(src, newBody);
    write(dest, oldBody);
    EXPECT_EXIT(
        {
          (void)claudeReplaceKeeping(src, dest, backup, [&](bringStep s) {
            // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy up. If the
            // step is never reached, the child exits with 0 instead and the expected signal is
            // missing.
            if (s == at) plat::killPid(plat::currentPid(), plat::sigKill);
          });
          std::exit(0);
        },
        ::testing::KilledBySignal(plat::sigKill), "");
    expectWhole(dest, backup, oldBody, newBody, "killed at step " + std::to_string(n));
    // A later bring over the leftovers still ends with the new copy and the old one kept.
    fs::remove(backup);
    ASSERT_FALSE(claudeReplaceKeeping(src, dest, backup));
    EXPECT_EQ(read(dest), newBody);
    if (at != bringStep::newIn) EXPECT_EQ(read(backup), oldBody);
    n++;
  }
  // Uninterrupted, the steps come in order and leave no temporary file.
  std::vector<bringStep> seen;
  std::string dest = root + "/once/S.jsonl";
  write(dest, oldBody);
  write(root + "/src.jsonl", newBody);
  ASSERT_FALSE(claudeReplaceKeeping(root + "/src.jsonl", dest, dest + ".old", [&](bringStep s) { seen.push_back(s); }));
  // The list of steps doubles as the expected order: a step that is skipped, repeated or swapped
  // fails here.
  EXPECT_EQ(seen, std::vector<bringStep>(std::begin(steps), std::end(steps)));
  EXPECT_EQ(read(dest + ".old"), oldBody);
  // The two entries are the new copy and its backup.
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/once"), fs::directory_iterator()), 2);
}

TEST_F(ClaudeCopy, AFolderThatCannotTakeTheCopyLeavesTheConversationAsItWas) {
  const std::string body = entry("2026-03-14T09:00:00Z");
  write(root + "/src.jsonl", body);
  // "projects" is a file, so no folder can be made below it.
  write(root + "/c/projects", "x");
  base::Error err = claudeReplaceKeeping(root + "/src.jsonl", root + "/c/projects/K/S.jsonl", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(read(root + "/c/projects"), "x");
}

// Run inside a private mount namespace by the test below, with a 1 MiB tmpfs at FULL_DIR.
TEST_F(ClaudeCopy, FullDiskInner) {
  std::string dir = plat::getEnv("VXM_TEST_FULL_DIR");
  // An ordinary run of the whole suite has no small disk to offer, so the test passes over itself.
  if (dir.empty()) GTEST_SKIP() << "run by AFullDiskLeavesTheConversationAsItWas";
  std::string src = root + "/big.jsonl", dest = dir + "/projects/K/S.jsonl";
  // The source is over 2 MiB and lies outside the 1 MiB tmpfs, while the four old bytes fit: only
  // the new copy can run out of room.
  write(src, entry("2026-03-14T09:00:00Z") + std::string(2u << 20, 'n') + "\n");
  write(dest, "old\n");
  base::Error err = claudeReplaceKeeping(src, dest, dest + ".vxm-older-X");
  ASSERT_TRUE(err);
  // The text ties the failure to writing, not to an earlier step such as making the folder.
  EXPECT_NE(err.text().find("write"), std::string::npos) << err.text();
  EXPECT_EQ(read(dest), "old\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/projects/K"), fs::directory_iterator()), 1)
      << "no temporary file stays behind";
}

TEST_F(ClaudeCopy, AFullDiskLeavesTheConversationAsItWas) {
  std::string unshare = plat::lookPath("unshare");
  if (unshare.empty()) GTEST_SKIP() << "no unshare here";
  std::string mnt = root + "/mnt";
  fs::create_directories(mnt);
  // The second sh fills $0, so the mount point is $1 and this binary $2. The mount is seen only
  // inside the new namespace and goes away with it. Through exec the test binary takes the shell's
  // place, and its exit code becomes the command's.
  vxmtest::Command cmd{.program = unshare,
                       .args = {"-rm", "sh", "-c",
                                "mount -t tmpfs -o size=1m none \"$1\" || exit 77; VXM_TEST_FULL_DIR=\"$1\" exec "
                                "\"$2\" --gtest_filter=ClaudeCopy.FullDiskInner",
                                "sh", mnt, plat::executablePath()},
                       .env = plat::environment()};
  auto r = vxmtest::run(cmd, {}, std::chrono::seconds(60));
  // Without user namespaces or tmpfs the inner run never starts: nothing can be said here.
  if (r.exit.code == 77 || r.out.find("Running 1 test") == std::string::npos)
    GTEST_SKIP() << "no private tmpfs can be mounted here: " << r.err;
  EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
  // A skipped test also exits with 0, so the count of passed tests is what proves that the inner
  // test ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(ClaudeCopy, AUuidIsFoundAcrossTheBlockBoundary) {
  const std::string uuid = "6f1c9a55-2c1e-4f7e-9a43-1d2b3c4d5e6f";
  const std::string member = "\"uuid\":\"" + uuid + "\"";
  // The x run is 1 MiB less cut, so the first cut bytes of the 45-byte member lie before the 1 MiB
  // mark. Cuts of 1, 22 and 44 split it after its first byte, near the middle and before its last
  // byte.
  for (size_t cut : {size_t{1}, member.size() / 2, member.size() - 1}) {
    std::string body(size_t{1} << 20, 'x');
    body.resize(body.size() - cut);
    write(root + "/t.jsonl", body + member + "\n");
    EXPECT_TRUE(claudeHasUUID(root + "/t.jsonl", uuid)) << cut;
  }
  EXPECT_FALSE(claudeHasUUID(root + "/t.jsonl", "00000000-2c1e-4f7e-9a43-1d2b3c4d5e6f"));
  // An empty uuid asks for nothing in particular and counts as found in a file that exists.
  EXPECT_TRUE(claudeHasUUID(root + "/t.jsonl", ""));
  EXPECT_FALSE(claudeHasUUID(root + "/none.jsonl", uuid));
}

}  // namespace
}  // namespace vxm
