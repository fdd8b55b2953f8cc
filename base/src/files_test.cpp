/*
 * Kills real writer processes in the middle of atomic replacements and checks what is left on
 * disk. The first test starts the writer program again and again on one file, kills it after a
 * short delay and requires a whole version each time. The second lays out temporary files by hand
 * and checks which of them a replacement removes. Each test works in a TempDir of its own.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "plat/proc.h"
#include "plat/signals.h"

// The writer program builds its versions with this same function, so the test and the process it
// kills agree on every byte.
std::string fileVersion(long n);

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  std::string path;
  TempDir() {
    path = (fs::temp_directory_path() / ("files-test-" + std::to_string(plat::currentPid()))).string();
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A version is whole when its body is the one its first line names.
bool whole(const std::string& text) {
  size_t nl = text.find('\n');
  // An empty first line is refused here because std::stol throws when it finds no digits.
  if (nl == std::string::npos || nl == 0) return false;
  return text == fileVersion(std::stol(text.substr(0, nl)));
}

size_t temps(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().find(".tmp") != std::string::npos;
  return n;
}

TEST(Files, AtomicReplacementKilledAtRandomLeavesOldOrNewNeverTorn) {
  TempDir t;
  std::string file = t.path + "/state.json";
  ASSERT_FALSE(writeFileAtomic(file, fileVersion(0)));
  uint64_t seed = 7;
  // The fixed seed gives the same delays on each run; the shift drops the low bits, which repeat
  // with short periods in such a generator.
  auto next = [&seed] { return (seed = seed * 6364136223846793005ULL + 1442695040888963407ULL) >> 33; };
  long from = 1;
  for (int trial = 0; trial < 200; trial++) {
    plat::SpawnOptions o;
    o.program = FILES_TEST_WRITER;
    o.args = {file, std::to_string(from)};
    o.nullStdio = true;
    plat::Process p;
    ASSERT_FALSE(plat::startChild(o, p));
    std::this_thread::sleep_for(std::chrono::microseconds(next() % 4000));
    plat::killPid(p.pid, plat::sigKill);
    plat::ExitStatus st = plat::waitProcess(p);
    ASSERT_EQ(st.signal, plat::sigKill) << "the writer stopped by itself: " << st.code;
    auto text = readFile(file);
    ASSERT_TRUE(text) << text.error().text();
    ASSERT_TRUE(whole(*text)) << "trial " << trial << ": " << text->size() << " bytes";
    // The next writer starts well ahead of the version found: after version 5 it begins at
    // 1000005.
    from = std::stol(text->substr(0, text->find('\n'))) + 1'000'000;
  }
  // The kills left temporary files of dead writers; the next replacement takes them away.
  ASSERT_FALSE(writeFileAtomic(file, fileVersion(1)));
  EXPECT_EQ(temps(t.path), 0u);
  EXPECT_TRUE(whole(*readFile(file)));
}

TEST(Files, StaleTemporaryFilesOfDeadWritersOnlyAreRemoved) {
  TempDir t;
  std::string file = t.path + "/x";
  // 4194305 is above the highest pid the kernel hands out.
  const char* names[] = {"x.tmp4194305.0", "x.tmp4194305.12", "x.tmp1.0",          "x.tmpabc",
                         "x.tmp4194305.",  "y.tmp4194305.0",  "x.tmp4194305.0.bak"};
  for (const char* n : names) ASSERT_FALSE(writeFileAtomic(t.path + "/" + n + ".src", "old"));
  for (const char* n : names) fs::rename(t.path + "/" + n + ".src", t.path + "/" + n);
  // This process is alive, so a temporary file that bears its pid must stay.
  std::string own = file + ".tmp" + std::to_string(plat::currentPid()) + ".5";
  ASSERT_FALSE(writeFileAtomic(own + ".src", "mine"));
  fs::rename(own + ".src", own);
  ASSERT_FALSE(writeFileAtomic(file, "new"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path)) left.insert(e.path().filename().string());
  // Of the seven names only x.tmp4194305.0 and x.tmp4194305.12 go; the others name a live pid,
  // lack a number, belong to another target or carry a further ending.
  std::set<std::string> want = {"x",
                                "x.tmp1.0",
                                "x.tmpabc",
                                "x.tmp4194305.",
                                "y.tmp4194305.0",
                                "x.tmp4194305.0.bak",
                                fs::path(own).filename().string()};
  EXPECT_EQ(left, want);
}

}  // namespace
}  // namespace base
