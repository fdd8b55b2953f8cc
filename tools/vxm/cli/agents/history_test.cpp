/*
 * Writes synthetic transcripts to a temporary directory and checks how a record reads them from
 * the end and pages back. The fixture gives each test its own directory and a record already
 * pointed at a file. The cases cover a file that fits in one window, one that needs many pages,
 * and kept events that outlive their file. A last test drives xdTailBound and xdParseWindow
 * directly with small strings whose offsets can be counted by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/transcript.h"
#include "plat/fs.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;

// A Claude transcript of `n` user lines ("msg 0" ...), each padded to about `width` bytes,
// after `filler` bytes of lines that hold no events.
std::string writeTranscript(const std::string& path, int n, size_t width, size_t filler = 0) {
  std::ofstream f(path, std::ios::binary);
  std::string pad = R"({"type":"summary","summary":")" + std::string(200, 'f') + "\"}\n";
  for (size_t done = 0; done < filler; done += pad.size()) f << pad;
  for (int i = 0; i < n; i++) {
    std::string text = "msg " + std::to_string(i);
    std::string line = R"({"type":"user","message":{"content":")" + text + R"("},"pad":")";
    // The 3 is the closing quote, brace and newline, so a line comes out at exactly `width` bytes,
    // or unpadded if its text is already longer.
    size_t rest = width > line.size() + 3 ? width - line.size() - 3 : 0;
    f << line << std::string(rest, 'p') << "\"}\n";
  }
  return path;
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = plat::makeTempDir(plat::tempDir() + "/history-").value_or("");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::shared_ptr<xdAgent> record(const std::string& path) {
    // The provider has to be one that primeTail accepts, or it would return without reading.
    auto r = newXDAgent("claude", "", "", "");
    r->setTranscript(path, false);
    return r;
  }
  std::string dir;
};

TEST_F(History, ASmallTranscriptIsReadWholeAndNumberedFromOne) {
  auto r = record(writeTranscript(dir + "/t.jsonl", 40, 250));
  // 40 lines of 250 bytes are 10000 bytes, well inside the first 32 KiB window, so nothing stays
  // unread and numbering starts at 1.
  ASSERT_LT(fs::file_size(dir + "/t.jsonl"), 32u << 10);
  r->primeTail(50);
  auto evs = r->eventsAfter(0, 0, xdClock::now());
  ASSERT_EQ(evs.size(), 40u);
  EXPECT_EQ(evs.front().Seq, 1);
  EXPECT_EQ(evs.front().Text, "msg 0");
  EXPECT_EQ(r->reader().hist, 0);
  EXPECT_EQ(xdEventJSON(r->histEvent(evs.front().Seq)).dump(), R"({"t":"hist"})");
  EXPECT_EQ(xdEventJSON(r->histEvent(0)).dump(), R"({"t":"hist"})");
  EXPECT_TRUE(r->eventsBefore(1, 50).empty());
  EXPECT_EQ(r->olderCursor(1), 0);
}

TEST_F(History, ALongTranscriptIsReadFromItsEndAndPagedBack) {
  // 3000 events of 500 bytes after 1 MiB without events: the first window holds ~65 events.
  std::string path = writeTranscript(dir + "/t.jsonl", 3000, 500, 1 << 20);
  auto r = record(path);
  r->primeTail(50);
  auto evs = r->eventsAfter(0, 0, xdClock::now());
  ASSERT_GE(evs.size(), 50u);
  // 32768 / 500 is about 65 whole lines; 80 or more would mean that the window grew without need.
  ASSERT_LT(evs.size(), 80u);
  EXPECT_EQ(evs.front().Seq, 1000001);
  EXPECT_EQ(evs.back().Text, "msg 2999");
  int64_t bound = r->reader().hist;
  EXPECT_GT(bound, 0);
  EXPECT_EQ(r->reader().off, static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(xdEventJSON(r->histEvent(1000001)).dump(), R"({"t":"hist","before":1000001})");
  // Once read, a second first read changes nothing.
  r->primeTail(500);
  EXPECT_EQ(r->eventsAfter(0, 0, xdClock::now()).size(), evs.size());

  auto older = r->eventsBefore(1000001, 50);
  ASSERT_EQ(older.size(), 50u);
  EXPECT_EQ(older.back().Seq, 1000000);
  // Fifty events ending at 1000000 start at 1000000 - 49 = 999951. The read behind them holds
  // more, and the rest stay in the record for later pages.
  EXPECT_EQ(older.front().Seq, 999951);
  // Texts count from 0, so this is the index of the oldest event of the first read, and the page
  // before it must end at the index just below.
  int first = 3000 - static_cast<int>(evs.size());
  EXPECT_EQ(older.back().Text, "msg " + std::to_string(first - 1));
  EXPECT_LT(r->reader().hist, bound);
  // Kept events answer without reading: ten of those just read.
  auto ten = r->eventsBefore(999961, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().Seq, 999951);
  // Paging back until the start: every event once, in order, down to "msg 0".
  int64_t cursor = older.front().Seq;
  std::vector<std::string> texts;
  // The remaining events fit in about 15 pages of 200; the cap of 100 ends the test if the cursor
  // ever stops moving.
  for (int pages = 0; cursor > 0 && pages < 100; pages++) {
    auto page = r->eventsBefore(cursor, 200);
    if (page.empty()) break;
    // A page is ordered oldest first. Walking it in reverse keeps texts running from newest to
    // oldest across pages, so "msg 0" must come last.
    for (auto it = page.rbegin(); it != page.rend(); ++it) texts.push_back(it->Text);
    cursor = r->olderCursor(page.front().Seq) ? page.front().Seq : 0;
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "msg 0");
  // The first read, the page of 50 and the later pages must add up to 3000; a lost or repeated
  // event would change the sum.
  EXPECT_EQ(texts.size() + 50 + evs.size(), 3000u);
}

TEST_F(History, KeptEventsAnswerWithoutTheFile) {
  std::string path = writeTranscript(dir + "/t.jsonl", 34, 400);
  auto r = record(path);
  r->refresh(xdClock::now());
  ASSERT_EQ(r->eventsAfter(0, 0, xdClock::now()).size(), 34u);
  // With the file gone, the answers below can only come from the events the record holds.
  fs::remove(path);
  EXPECT_TRUE(r->eventsBefore(0, 10).empty());
  EXPECT_TRUE(r->eventsBefore(1, 10).empty());
  auto some = r->eventsBefore(5, 10);
  // Only numbers 1 to 4 lie before 5, so fewer than the ten asked for come back.
  ASSERT_EQ(some.size(), 4u);
  EXPECT_EQ(some.front().Seq, 1);
  EXPECT_EQ(some.back().Text, "msg 3");
  // The three events before 30 are 27, 28 and 29, and number 27 carries "msg 26".
  EXPECT_EQ(r->eventsBefore(30, 3).front().Text, "msg 26");
  EXPECT_EQ(r->olderCursor(2), 2);
}

TEST(XdWindow, WholeLinesAndTheirBound) {
  std::string dir = plat::makeTempDir(plat::tempDir() + "/window-").value_or("");
  std::string path = dir + "/t.jsonl";
  // The temporary stream closes at the end of this statement, so the 15 bytes are on disk before
  // the calls read them. Lines start at offsets 0, 5 and 10.
  std::ofstream(path) << "aaaa\nbbbb\ncccc\n";
  EXPECT_EQ(xdTailBound(path, 0, "aaaa\n"), std::make_pair(false, int64_t{0}));
  EXPECT_EQ(xdTailBound(path, 5, "bbbb\n"), std::make_pair(false, int64_t{5}));
  // Byte 6 is a `b`, so the window opens inside a line; its newline is at index 2, and 7 + 2 + 1 =
  // 10 is the next line start.
  EXPECT_EQ(xdTailBound(path, 7, "bb\ncccc\n"), std::make_pair(true, int64_t{10}));
  // There is no newline in the window, so the bound is its end: 11 + 3 = 14.
  EXPECT_EQ(xdTailBound(path, 11, "ccc"), std::make_pair(true, int64_t{14}));
  std::string carry;
  int64_t tokens = 0;
  std::string win =
      "{\"type\":\"user\",\"message\":{\"content\":\"cut\"}}\n"
      "{\"type\":\"user\",\"message\":{\"content\":\"one\"},\"isSidechain\" : true}\n"
      "{\"type\":\"user\",\"mess";
  auto evs = xdParseWindow("claude", false, win, true, carry, tokens);
  EXPECT_TRUE(evs.empty());  // the only whole line after the cut one is a subagent's
  EXPECT_EQ(carry, "{\"type\":\"user\",\"mess");
  // The same window read for a subagent's record: the sidechain mark no longer hides the line,
  // while the cut first line is still skipped.
  evs = xdParseWindow("claude", true, win, true, carry, tokens);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Text, "one");
  EXPECT_TRUE(xdParseWindow("claude", false, "no newline", true, carry, tokens).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vxm
