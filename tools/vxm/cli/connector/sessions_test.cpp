// The pieces of the sessions services that read outside input or shape what the relay holds:
// the list line, a viewer's frames, the daemon's answers, a job's stream and the output pump.
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/json.h"
#include "connector/sessions.h"
#include "deskhost/host.h"
#include "remote/channel.h"

namespace vxm {
namespace {

using namespace std::chrono_literals;

rcSessionInfo row(const std::string& id, const std::string& state, int64_t last, const std::string& title = "t") {
  rcSessionInfo r;
  r.ID = id;
  r.Kind = "pty";
  r.State = state;
  r.Last = last;
  r.Title = title;
  return r;
}

std::string framed(std::initializer_list<std::pair<char, std::string>> frames) {
  base::BufferWriter w;
  for (const auto& [t, p] : frames) EXPECT_FALSE(writeTyped(w, t, p));
  return w.str();
}

TEST(ListLine, CountsCutsAndOrders) {
  // Only moved sessions: nothing to show.
  auto moved = rcListBuild({row("p1", "moved", 1), row("p2", "moved", 2)}, true, 9);
  EXPECT_EQ(base::jsonEncode(moved), R"({"t":"sessions","agents":true,"live":0,"total":0,"at":9})");

  // 35 sessions: 30 rows, the live ones first; "gone" counts in the total only.
  std::vector<rcSessionInfo> many;
  for (int i = 0; i < 35; i++) many.push_back(row("p" + std::to_string(i), i % 5 == 0 ? "running" : "gone", i));
  auto line = rcListBuild(many, false, 0);
  EXPECT_EQ(line["total"], 35);
  EXPECT_EQ(line["live"], 7);
  ASSERT_EQ(line["rows"].size(), 30u);
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(line["rows"][i]["state"], "live");
  EXPECT_EQ(line["rows"][7]["state"], "ended");

  // Long titles are cut, and the line never passes its bound.
  std::vector<rcSessionInfo> wide;
  for (int i = 0; i < 30; i++) {
    wide.push_back(row("w" + std::to_string(i), "running", i, std::string(100, 'x')));
    wide.back().Sid = std::string(500, 's');
  }
  auto big = rcListBuild(wide, false, 0);
  EXPECT_EQ(big["rows"][0]["title"], std::string(79, 'x') + "\xE2\x80\xA6");
  EXPECT_LE(base::jsonEncode(big).size(), kListBytes);
  EXPECT_LT(big["rows"].size(), 30u);
  EXPECT_EQ(big["total"], 30);
}

TEST(ListLine, ParentLoopsEnd) {
  auto a = row("a", "running", 1), b = row("b", "running", 2), c = row("c", "running", 3);
  a.Parent = "c";
  b.Parent = "a";
  c.Parent = "b";
  auto line = rcListBuild({a, b, c}, false, 0);
  ASSERT_EQ(line["rows"].size(), 3u);
  // Each row is an ancestor of the other two, counted once each.
  for (const auto& r : line["rows"]) EXPECT_EQ(r["kids"], 2) << r.dump();
  // A stored link (by kind and session id) counts too.
  auto d = row("d", "running", 4);
  d.Sid = "s1";
  auto stored = rcListBuild({d}, false, 0, {{"pty:s2", "pty:s1"}, {"pty:s3", "pty:s2"}});
  EXPECT_EQ(stored["rows"][0]["kids"], 2);
}

TEST(ListLine, TextIsMadeOneLineAndCut) {
  EXPECT_EQ(rcCutText("  a \t\n b  ", 79), "a b");
  EXPECT_EQ(rcCutText(std::string(80, 'y'), 79), std::string(80, 'y'));
  // Code points, not bytes.
  std::string e = "\xC3\xA9";
  std::string many;
  for (int i = 0; i < 81; i++) many += e;
  std::string want;
  for (int i = 0; i < 79; i++) want += e;
  EXPECT_EQ(rcCutText(many, 79), want + "\xE2\x80\xA6");
}

struct recordingSink final : rcTermSink {
  std::string keys;
  int interrupts = 0;
  std::vector<std::pair<int, int>> sizes;
  void typed(std::string b) override { keys += b; }
  void interrupt() override { interrupts++; }
  void sized(int r, int c) override { sizes.emplace_back(r, c); }
};

TEST(TermFrames, TakeWhatTheyCanAndPassOverTheRest) {
  std::string big(1 << 20, 'k');
  base::StringReader r(framed({{'w', R"({"ROWS":999,"cols":999})"},
                               {'w', R"({"Rows":1000,"Cols":80})"},
                               {'w', R"({"Rows":0,"Cols":80})"},
                               {'w', R"({"Rows":"30","Cols":80})"},
                               {'w', "[30,80]"},
                               {'w', "{"},
                               {'q', "what"},
                               {'d', "ls\r"},
                               {'i', "ignored"},
                               {'d', big},
                               {'w', R"({"rows":1,"cols":1})"}}) +
                       std::string("d\x7f\xff\xff\xff"));
  recordingSink s;
  EXPECT_EQ(rcTermFrames(r, s), static_cast<int64_t>(3 + big.size()));
  EXPECT_EQ(s.sizes, (std::vector<std::pair<int, int>>{{999, 999}, {1, 1}}));
  EXPECT_EQ(s.interrupts, 1);
  EXPECT_EQ(s.keys, "ls\r" + big);
}

// The daemon's side of the conversation, already written.
std::vector<rcSessionInfo> listFrom(const std::string& answers, std::string* sent = nullptr) {
  base::StringReader r(answers);
  base::BufferWriter w;
  auto rows = vxmdListFrom(r, w);
  if (sent) *sent = w.str();
  return rows;
}

TEST(VxmdList, RowsAsFarAsTheAnswersGo) {
  std::string sent;
  auto rows = listFrom(
      "OK\nOK n=3\nS id=a title=one state=running last=12 attached=2\nS id=b title= name=main last=x\n", &sent);
  EXPECT_EQ(sent, "HELLO proto=1 client=vxm-remote\nLIST\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, "a");
  EXPECT_EQ(rows[0].Kind, "vxmd");
  EXPECT_EQ(rows[0].Title, "one");
  EXPECT_EQ(rows[0].Last, 12);
  EXPECT_EQ(rows[0].Attached, 2);
  EXPECT_EQ(rows[1].Title, "main");
  EXPECT_EQ(rows[1].Last, 0);

  struct {
    const char* name;
    std::string answers;
  } none[] = {
      {"hello refused", "ERR code=x\nOK n=1\nS id=a\n"},
      {"list refused", "OK\nNO n=1\nS id=a\n"},
      {"too many", "OK\nOK n=1001\nS id=a\n"},
      {"nothing", ""},
  };
  for (const auto& c : none) EXPECT_TRUE(listFrom(c.answers).empty()) << c.name;
  // A frame over 1 MiB ends the list where it stands.
  auto cut = listFrom("OK\nOK n=2\nS id=a\nS id=b len=2000000\n" + std::string(2000000, 'p'));
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].ID, "a");
}

TEST(JobStream, KeepsTheNewestAndCountsAll) {
  std::vector<std::pair<char, std::string>> seen;
  base::StringReader r(framed({{'o', "hello "}, {'e', "err"}, {'z', "other"}, {'o', "!"}, {'x', "3"}}));
  auto res = runJobStream(r, 1, [&](char t, std::string_view b) { seen.emplace_back(t, std::string(b)); });
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.code, 3);
  EXPECT_EQ(res.kept, "!");
  EXPECT_TRUE(res.cut);
  EXPECT_EQ(res.total, 10);
  EXPECT_EQ(seen.size(), 3u);

  base::StringReader lost(framed({{'o', "part"}}));
  auto gone = runJobStream(lost, 100);
  EXPECT_EQ(gone.code, -1);
  EXPECT_EQ(gone.kept, "part");
  EXPECT_FALSE(gone.cut);
  EXPECT_EQ(gone.err.text(), "the connection to the device was lost before the job finished");

  base::StringReader odd(framed({{'x', "three"}}));
  EXPECT_EQ(runJobStream(odd, 10).code, 0);
}

TEST(OutputPump, NoGatheringPassesAFrame) {
  base::Chan<std::string> ch(512);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(ch.trySend(std::string(20000, static_cast<char>('a' + i % 26))));
  ch.close();
  size_t total = 0;
  std::vector<size_t> sizes;
  EXPECT_FALSE(xdPump(ch, [&](std::string_view b) {
    sizes.push_back(b.size());
    total += b.size();
    return base::Error();
  }));
  EXPECT_EQ(total, 40u * 20000);
  for (size_t n : sizes) EXPECT_LE(n, 65536u);
}

}  // namespace
}  // namespace vxm
