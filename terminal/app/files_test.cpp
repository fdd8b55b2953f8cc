// The file browser tab program in a real pseudo terminal, its screen read by the screen engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/harness.h"
#include "term/term.h"

namespace {

// Runs the program and a Term of the same 100 by 30 size side by side, so that cursor moves and
// line wraps land on the same cells in both. The tests type keys into the child and read the
// result off the Term.
class FilesPy : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = vxmtest::TestEnv::create();
    ASSERT_TRUE(e) << e.error().text();
    env = std::move(*e);
    std::ofstream(env->home() + "/a.txt") << "alpha\n";
    std::ofstream(env->home() + "/b.txt") << "beta\n";
    auto c = env->startPty("python3", {"-I", "-B", VEXMOOR_FILES_PY, "."}, 100, 30);
    ASSERT_TRUE(c) << c.error().text();
    child = std::move(*c);
    ASSERT_EQ(term_init(&term, 100, 30), 1);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, so there may be no child yet.
    if (child) {
      child->write("q");
      child->wait(std::chrono::seconds(5));
    }
    term_free(&term);
  }

  /// The screen as the engine sees it, after feeding what arrived since the last look.
  std::string screen() {
    std::string out = child->out();
    // out() holds everything since the start, and fed counts the bytes already given to the
    // engine. After 500 bytes and then 620, only the last 120 are fed; feeding the rest again
    // would replay old drawing.
    vt_feed(&term, out.data() + fed, out.size() - fed);
    fed = out.size();
    std::string s;
    for (int y = 0; y < term.rows; y++) {
      for (int x = 0; x < term.cols; x++) {
        uint32_t cp = term.grid[term.alt][y][x].cp;
        // One character for each cell keeps the columns aligned: an empty cell becomes a space,
        // anything beyond ASCII a '?'.
        if (cp < 0x80) s += cp ? static_cast<char>(cp) : ' ';
        else s += '?';
      }
      s += '\n';
    }
    return s;
  }
  // Polls, because the program draws in its own time. Rows are joined with line breaks, so text
  // that wraps at the right edge is not found.
  bool shows(const std::string& text, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  std::unique_ptr<vxmtest::TestEnv> env;
  // Declared after env, so it is destroyed before the environment it runs in.
  std::unique_ptr<vxmtest::Child> child;
  Term term{};
  size_t fed = 0;
};

TEST_F(FilesPy, CopyOffersFreeNamesAndMoveNeverReplaces) {
  ASSERT_TRUE(shows("Trash never permanently deletes")) << screen();
  ASSERT_TRUE(shows("a.txt"));
  child->write("c");
  ASSERT_TRUE(shows("Copy to folder or new filename: a copy.txt")) << screen();
  child->write("\r");
  ASSERT_TRUE(shows("y Proceed")) << screen();
  child->write("y");
  ASSERT_TRUE(shows("Copy complete: ")) << screen();
  EXPECT_TRUE(std::filesystem::exists(env->home() + "/a copy.txt"));

  // "a copy.txt" now exists, so the next free name is offered.
  child->write("c");
  ASSERT_TRUE(shows("Copy to folder or new filename: a copy 2.txt")) << screen();
  // Esc leaves the prompt. Waiting for the normal key line before typing on also keeps Esc and the
  // next key from arriving together, which a terminal program can read as Alt plus that key.
  child->write("\x1b");
  ASSERT_TRUE(shows("n Folder")) << screen();

  // a.txt onto "a copy.txt": refused, nothing changes.
  child->write("m");
  ASSERT_TRUE(shows("Move to folder or new filename: a.txt")) << screen();
  // \x15 is Ctrl+U, which clears the offered name. The literal is split because "\x15a" would read
  // the a as one more hex digit.
  child->write(
      "\x15"
      "a copy.txt\r");
  ASSERT_TRUE(shows("Destination already exists; nothing was replaced")) << screen();
  EXPECT_TRUE(std::filesystem::exists(env->home() + "/a.txt"));
  std::ifstream kept(env->home() + "/a copy.txt");
  std::string first;
  // The target still has its text, so the refused move did not empty it.
  std::getline(kept, first);
  EXPECT_EQ(first, "alpha");
}

TEST_F(FilesPy, TrashMovesIntoTheFreedesktopTrash) {
  ASSERT_TRUE(shows("b.txt"));
  // Moves the selection from a.txt down to b.txt.
  child->write("j");
  child->write("t");
  ASSERT_TRUE(shows("Move to Trash")) << screen();
  child->write("y");
  ASSERT_TRUE(shows("In Trash: b.txt")) << screen();
  std::string trash = env->home() + "/.local/share/Trash";
  EXPECT_FALSE(std::filesystem::exists(env->home() + "/b.txt"));
  // The freedesktop layout keeps the file under files/ and its record under info/, with the same
  // name plus .trashinfo.
  EXPECT_TRUE(std::filesystem::exists(trash + "/files/b.txt"));
  EXPECT_TRUE(std::filesystem::exists(trash + "/info/b.txt.trashinfo"));
}

}  // namespace
