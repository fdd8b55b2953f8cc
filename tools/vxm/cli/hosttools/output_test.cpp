/*
 * Drives hostCutOutput end to end in the ToolFolder fixture, then hostHeadTail and hostCapBuf on
 * their own. The spill tests go by the result object: output_file gives a path relative to root,
 * which is read back and compared with the text that went in. Sizes are picked so that the cut
 * lands at known places, with short numbered lines where line breaks matter and one repeated
 * letter where they must play no part.
 */
#include <filesystem>

#include "files.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using HostOutput = testing::ToolFolder;

// Sorted by name, which is order of age here, since the clock leads each name. The .gitignore in
// the same folder does not count.
std::vector<std::string> spills(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root + "/.vxm-tmp"))
    if (e.path().filename().string().starts_with("out-")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(HostOutput, LongOutputIsCutAndSpilled) {
  std::string text;
  // Each line is 11 bytes, so the last line break within the first 4000 bytes puts the end of the
  // head at 3993, and the tail, which would start at 28000, moves on to 28006.
  for (int i = 0; text.size() < 40000; i++) text += fmt::format("line {:05}\n", i);
  text.resize(40000);
  hostResult r{{"ok", true}};
  hostCutOutput(r, root, "run", text, 40000, 16000, nullptr);
  ASSERT_EQ(r["truncated"], true);
  EXPECT_EQ(r["output_bytes"], 40000);
  std::string file = r["output_file"];
  EXPECT_TRUE(file.starts_with(".vxm-tmp/out-")) << file;
  EXPECT_TRUE(file.ends_with("-run.txt")) << file;
  // 19 is the digit count of the present clock in nanoseconds; pruning by name relies on that
  // count staying equal.
  EXPECT_EQ(file.size(), std::string(".vxm-tmp/out-").size() + 19 + std::string("-run.txt").size());
  EXPECT_EQ(get(file), text);
  EXPECT_EQ(fs::status(root + "/" + file).permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(get(".vxm-tmp/.gitignore"), "# Vexmoor: this chat's commands' temp folder (TMPDIR, TEMP, TMP)\n*\n");

  std::string out = r["output"];
  size_t mark = out.find("\n[... ");
  ASSERT_NE(mark, std::string::npos);
  std::string head = out.substr(0, mark), rest = out.substr(mark + 1);
  size_t endMark = rest.find(" ...]\n");
  std::string tail = rest.substr(endMark + 6);
  EXPECT_LE(head.size(), 4000u);
  EXPECT_GE(head.size(), 2000u);
  EXPECT_LE(tail.size(), 12000u);
  EXPECT_TRUE(text.starts_with(head));
  EXPECT_TRUE(head.ends_with('\n')) << "the head ends at a line break";
  EXPECT_TRUE(text.ends_with(tail));
  EXPECT_TRUE(tail.starts_with("line ")) << "the tail begins at a line";
  EXPECT_EQ(rest.substr(0, endMark + 5), fmt::format("[... {} bytes left out here; the whole output is in {} ...]",
                                                     40000 - head.size() - tail.size(), file));
  EXPECT_EQ(r["note_cut"],
            fmt::format("the output was 40000 bytes; only its start and end are above. The whole output is in {}: "
                        "read it with read (path {}, start and limit in lines) or search it with grep (path {}), "
                        "instead of running the command again.",
                        file, file, file));
  // The model can read the spill back through the read tool.
  EXPECT_EQ(call({{"tool", "read"}, {"path", file}, {"limit", 1}})["output"], "1: line 00000\n");
}

TEST_F(HostOutput, SpillFolderKeepsTheSixteenNewest) {
  std::vector<std::string> made;
  for (int i = 0; i < 17; i++) {
    hostResult r;
    hostCutOutput(r, root, "run", std::string(100, 'x'), 100, 10, nullptr);
    made.push_back(fs::path(r["output_file"].get<std::string>()).filename().string());
  }
  auto left = spills(root);
  EXPECT_EQ(left.size(), 16u);
  // The seventeenth spill pushes out made[0], so the oldest one left is made[1].
  EXPECT_EQ(left.front(), made[1]);
  EXPECT_EQ(left.back(), made[16]);
}

TEST_F(HostOutput, ExactCapAndUnsavedAndHugeOutput) {
  hostResult r;
  // Exactly at the cap nothing is cut, and the whole result is compared, so that a stray truncated
  // or output_file key would fail.
  hostCutOutput(r, root, "run", std::string(16000, 'a'), 16000, 16000, nullptr);
  EXPECT_EQ(r, (hostResult{{"output", std::string(16000, 'a')}}));

  r = {};
  // An empty folder means no spill. Without line breaks the head is 4000 and the tail 12000 bytes,
  // which leaves out 4000 of the 20000.
  hostCutOutput(r, "", "run", std::string(20000, 'a'), 20000, 16000, nullptr);
  EXPECT_NE(r["output"].get<std::string>().find("\n[... 4000 bytes left out here; it was not saved ...]\n"),
            std::string::npos);
  EXPECT_FALSE(r.contains("output_file"));
  EXPECT_FALSE(r.contains("note_cut"));

  // Only the first 8 MiB of a 12 MiB output came back: the note says what the file holds.
  r = {};
  std::string first(8388608, 'z');
  hostCutOutput(r, root, "run", first, 12 * 1024 * 1024, 16000, nullptr);
  EXPECT_EQ(r["output_bytes"], 12 * 1024 * 1024);
  EXPECT_TRUE(r["note_cut"].get<std::string>().ends_with(" That file holds its first 8388608 bytes."));
  EXPECT_EQ(fs::file_size(root + "/" + r["output_file"].get<std::string>()), 8388608u);

  // The transform runs before anything is cut or saved.
  r = {};
  hostCutOutput(r, root, "desk", "secret " + std::string(100, 'b'), 107, 20,
                [](std::string s) { return s.replace(0, 6, "******"); });
  EXPECT_EQ(get(r["output_file"]).substr(0, 7), "****** ");
}

TEST_F(HostOutput, HeadTailKeepsCharactersWhole) {
  std::string text;
  for (int i = 0; i < 50; i++) text += "€";  // three bytes each
  std::string cut = hostHeadTail(text, 40, "");
  size_t mark = cut.find("\n[...");
  EXPECT_EQ(mark, 9u) << "a quarter of 40 is 10, backed up to a character boundary";
  // The tail's share is 40 - 10 = 30 bytes, exactly ten characters, so its start needs no move.
  EXPECT_EQ(cut.substr(cut.find("...]\n") + 5), text.substr(text.size() - 30));
}

TEST(HostCapBuf, KeepsTheFirst16000AndReportsAll) {
  hostCapBuf b;
  EXPECT_EQ(b.Write(std::string(15000, 'a')), 15000u);
  EXPECT_FALSE(b.cut);
  // Only 1000 of these 5000 bytes still fit, yet the return value is the full 5000.
  EXPECT_EQ(b.Write(std::string(5000, 'b')), 5000u);
  EXPECT_TRUE(b.cut);
  EXPECT_EQ(b.b.size(), 16000u);
  EXPECT_FALSE(b.write("more"));
  EXPECT_EQ(b.b.substr(15000), std::string(1000, 'b'));
  hostCapBuf c;
  // One write larger than the whole buffer is cut the same way.
  EXPECT_EQ(c.Write(std::string(20000, 'c')), 20000u);
  EXPECT_EQ(c.b.size(), 16000u);
  EXPECT_TRUE(c.cut);
}

}  // namespace
}  // namespace vxm
