/*
 * Runs the read, write and edit tools on real files in a test folder, and calls the primitives
 * under them directly where a link or a chosen size has to reach them as it is. Tool calls go
 * through the fixture's `call`, and most results are compared with exact texts, so rewording a
 * message breaks a test here. Questions to the person land in `prompts`, `answer` sets the reply,
 * and `onAsk` changes the disk while a question is open. That hook reaches the gap between the
 * first look at a file and the write, where a stale approval must not count.
 */
#include <filesystem>

#include "files.h"

#include "base/crypto.h"
#include "toolfolder_test.h"

namespace vxm {
namespace {

namespace fs = std::filesystem;
using testing::ToolFolder;
using HostFiles = ToolFolder;

// When lines remain, `next_line` is the one to start from: limit 3 of 5 gives 4. When the end is
// reached it stays on the last line, 5 of 5, and an empty file gives 0 of 0. A last line without a
// line feed still counts as a line and is printed with one, so "a\nb" is 2 lines.
TEST_F(HostFiles, ReadByLines) {
  put("five.txt", "one\ntwo\nthree\nfour\nfive\n");
  put("nolf.txt", "a\nb");
  put("empty.txt", "");
  struct Case {
    std::string path;
    int start, limit;
    std::string output;
    bool truncated;
    int next, lines;
    std::string note;
  } cases[] = {
      {"five.txt", 1, 3, "1: one\n2: two\n3: three\n", true, 4, 5,
       "lines 1-3 of 5 shown; read again with start 4 for the next part"},
      {"five.txt", 4, 200, "4: four\n5: five\n", false, 5, 5, ""},
      {"nolf.txt", 1, 200, "1: a\n2: b\n", false, 2, 2, ""},
      {"empty.txt", 1, 200, "", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = call({{"tool", "read"}, {"path", c.path}, {"start", c.start}, {"limit", c.limit}});
    SCOPED_TRACE(c.path + " " + std::to_string(c.start));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["output"], c.output);
    EXPECT_EQ(r["truncated"], c.truncated);
    EXPECT_EQ(r["next_line"], c.next);
    EXPECT_EQ(r["lines"], c.lines);
    EXPECT_EQ(r.value("note_cut", ""), c.note);
  }
  // Reads inside the working folder ask nobody; a question in any of the cases above would show
  // here.
  EXPECT_TRUE(prompts.empty());
}

TEST_F(HostFiles, LongLineReadInPartsByBytes) {
  tools->outMax = 100;
  // "é" is two bytes: a part never begins or ends inside it.
  std::string line;
  for (int i = 0; i < 100; i++) line += "é";
  put("long.txt", "short\n" + line + "\nend\n");
  auto r = call({{"tool", "read"}, {"path", "long.txt"}, {"start", 2}});
  EXPECT_EQ(r["output"], "");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["note_cut"],
            "line 2 alone is 201 bytes, longer than one result: read it in parts with offset (offset 6 is where it "
            "begins; the file is 211 bytes)");

  // The part runs from 6 to 6 + 100 = 106, which is 50 whole characters, so the cap needs no
  // trimming here.
  r = call({{"tool", "read"}, {"path", "long.txt"}, {"offset", 6}});
  EXPECT_EQ(r["offset"], 6);
  EXPECT_EQ(r["next_offset"], 106);
  EXPECT_EQ(r["bytes"], 211);
  EXPECT_EQ(r["output"], line.substr(0, 100));
  EXPECT_EQ(r["note_cut"], "bytes 6-106 of 211 shown; read again with offset 106 for the next part");

  // The offset comes as a string and is still taken as a number. Byte 7 is the second half of a
  // character, so the read steps back to 6 and reports the offset it really used.
  r = call({{"tool", "read"}, {"path", "long.txt"}, {"offset", "7"}});  // inside the first "é"
  EXPECT_EQ(r["offset"], 6);
  // Bytes 209 and 210 are the last two, "d" and the line feed. The part ends at the end of the
  // file, so there is no note to read on.
  r = call({{"tool", "read"}, {"path", "long.txt"}, {"offset", 209}});
  EXPECT_EQ(r["output"], "d\n");
  EXPECT_EQ(r["truncated"], false);
  EXPECT_FALSE(r.contains("note_cut"));
  r = call({{"tool", "read"}, {"path", "long.txt"}, {"offset", 212}});
  EXPECT_EQ(r["error"], "offset 0..211 (the file's size)");
}

TEST_F(HostFiles, OnlyRegularFilesUpTo16MiB) {
  const std::string want =
      "requires a regular file with one link, at most 16 MiB (split a bigger one: tar or split it, copy the parts, "
      "join them with cat)";
  put("big.bin", "");
  // Growing the empty file sets its size without writing 20 MiB of data; the size alone has to
  // trigger the refusal.
  fs::resize_file(root + "/big.bin", 20 * 1024 * 1024);
  fs::create_directory(root + "/folder");
  put("target.txt", "x");
  fs::create_symlink("target.txt", root + "/link.txt");
  for (const char* p : {"big.bin", "folder"}) EXPECT_EQ(call({{"tool", "read"}, {"path", p}})["error"], want) << p;
  // The primitive gets the link's own path, so it is the opening of the file that must refuse a
  // link, whatever a path check before it did.
  auto r = hostReadFile(tools->configFolder(), root + "/link.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), want);
  EXPECT_EQ(hostReadFile(tools->configFolder(), root + "/missing").error().text(), "cannot open file");
  // A folder on the way that became a link after the path was checked is not followed.
  fs::create_directory(outside() + "/elsewhere");
  std::ofstream(outside() + "/elsewhere/target.txt") << "secret";
  fs::create_symlink(outside() + "/elsewhere", root + "/swapped");
  // Here the last name is a regular file and only a folder on the way is a link, so a check of the
  // last name alone would let this read through.
  EXPECT_FALSE(hostReadFile(tools->configFolder(), root + "/swapped/target.txt"));
}

// The old text must occur exactly once, and the count comes before the question: the first three
// calls fail without a prompt. An empty old text fits before each of the 22 bytes and at the end,
// hence 23 times. A missing file counts as 0 occurrences and is not created.
TEST_F(HostFiles, EditReplacesTheOnePlace) {
  put("a.c", "int x = 1;\nint y = 1;\n");
  auto r = call({{"tool", "edit"}, {"path", "a.c"}, {"old", "= 1"}, {"new", "= 2"}});
  EXPECT_EQ(r["error"], "old text must occur exactly once (it occurs 2 times)");
  r = call({{"tool", "edit"}, {"path", "a.c"}, {"old", ""}, {"new", "z"}});
  EXPECT_EQ(r["error"], "old text must occur exactly once (it occurs 23 times)");
  r = call({{"tool", "edit"}, {"path", "new.c"}, {"old", "x"}, {"new", "y"}});
  EXPECT_EQ(r["error"], "old text must occur exactly once (it occurs 0 times)");
  EXPECT_FALSE(exists("new.c"));
  EXPECT_TRUE(prompts.empty());

  r = call({{"tool", "edit"}, {"path", "a.c"}, {"old", "y = 1"}, {"new", "y = 22"}});
  EXPECT_EQ(r, (hostResult{{"ok", true}, {"path", "a.c"}, {"bytes", 23}}));
  EXPECT_EQ(get("a.c"), "int x = 1;\nint y = 22;\n");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], "edit " + root + "/a.c\nold:\ny = 1\nnew:\ny = 22");

  answer = "no";
  r = call({{"tool", "edit"}, {"path", "a.c"}, {"old", "x"}, {"new", "w"}});
  EXPECT_EQ(r["error"], "user denied write");
  answer = "once";
  // The text put in place during the question still holds exactly one "x", so counting again would
  // not notice the change. The edit has to compare the file with what was approved.
  onAsk = [&] { put("a.c", "int x = 3;\n"); };
  r = call({{"tool", "edit"}, {"path", "a.c"}, {"old", "x"}, {"new", "w"}});
  EXPECT_EQ(r["error"], "file changed during approval; read again");
  EXPECT_EQ(get("a.c"), "int x = 3;\n");
}

// The sender's byte count and hash are compared with the text before anything touches the disk,
// and a mismatch leaves no file behind.
TEST_F(HostFiles, WriteChecksWhatArrived) {
  std::string text(998, 'a');
  auto r = call({{"tool", "write"}, {"path", "w.txt"}, {"text", text}, {"text_bytes", 1000}, {"text_sha256", "00"}});
  EXPECT_EQ(
      r["error"],
      "the text arrived cut or changed (1000 bytes were sent, 998 arrived; its sha256 differs from the sender's); "
      "nothing was written. Send it again, or in parts of a few hundred lines with \"append\": true");
  EXPECT_FALSE(exists("w.txt"));
  EXPECT_EQ(call({{"tool", "write"}, {"path", "w.txt"}})["error"], "write needs text");

  // The hash is accepted in upper case too, and a `text_bytes` of 9.7 counts as 9, the length of
  // the text.
  std::string upper = base::sha256Hex("hi\nthere\n");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = call({{"tool", "write"},
            {"path", "notes/today.md"},
            {"text", "hi\nthere\n"},
            {"text_bytes", 9.7},
            {"text_sha256", upper}});
  EXPECT_EQ(r, (hostResult{{"ok", true},
                           {"path", "notes/today.md"},
                           {"bytes", 9},
                           {"written", 9},
                           {"lines", 2},
                           {"sha256", base::sha256Hex("hi\nthere\n")}}));
  EXPECT_EQ(get("notes/today.md"), "hi\nthere\n");
  EXPECT_EQ(fs::status(root + "/notes/today.md").permissions() & fs::perms::mask, fs::perms(0644));
  EXPECT_EQ(prompts.back(), "write " + root + "/notes/today.md\ntext:\nhi\nthere\n");

  // A whole-file write keeps the mode of the file it replaces and leaves no temporary file.
  fs::permissions(root + "/notes/today.md", fs::perms(0600));
  // The question shows the first 4000 bytes of a long text and then its full size, so the person
  // sees that something was left out.
  r = call({{"tool", "write"}, {"path", "notes/today.md"}, {"text", std::string(5000, 'b')}});
  EXPECT_EQ(r["bytes"], 5000);
  EXPECT_EQ(fs::status(root + "/notes/today.md").permissions() & fs::perms::mask, fs::perms(0600));
  EXPECT_EQ(prompts.back(),
            "write " + root + "/notes/today.md\ntext:\n" + std::string(4000, 'b') + "\n... (5000 bytes in all)");
  for (const auto& e : fs::directory_iterator(root + "/notes"))
    EXPECT_EQ(e.path().filename().string().find(".vxm-"), std::string::npos) << e.path();
}

// `bytes`, `lines` and `sha256` describe the whole file after the append, 10 + 5 = 15 bytes, while
// `written` counts only the added part. Appending to a file that does not exist creates it.
TEST_F(HostFiles, AppendAddsAndProves) {
  put("log.txt", "0123456789");
  auto r = call({{"tool", "write"}, {"path", "log.txt"}, {"text", "abcde"}, {"append", true}});
  EXPECT_EQ(r, (hostResult{{"ok", true},
                           {"path", "log.txt"},
                           {"bytes", 15},
                           {"written", 5},
                           {"lines", 0},
                           {"sha256", base::sha256Hex("0123456789abcde")},
                           {"appended", true}}));
  EXPECT_EQ(prompts.back(), "append to " + root + "/log.txt\ntext:\nabcde");
  r = call({{"tool", "write"}, {"path", "fresh.txt"}, {"text", "new\n"}, {"append", true}});
  EXPECT_EQ(r["bytes"], 4);
  EXPECT_EQ(r["appended"], true);
  EXPECT_EQ(get("fresh.txt"), "new\n");

  // The size is checked again on the opened file: a file that changed gets nothing added.
  EXPECT_EQ(hostAppendFile(tools->configFolder(), root + "/log.txt", "zz", 10).text(),
            "file changed during approval; read again");
  // The approved size was 10 but the file has 15 bytes by now, so "zz" must not be in it.
  EXPECT_EQ(get("log.txt"), "0123456789abcde");
}

TEST_F(HostFiles, WriteRefusesChangesAndOddTargets) {
  put("a.txt", "before");
  // "before" and "other!" are both 6 bytes, so a check of the size alone would miss this change.
  onAsk = [&] { put("a.txt", "other!"); };
  auto r = call({{"tool", "write"}, {"path", "a.txt"}, {"text", "mine"}});
  EXPECT_EQ(r["error"], "file changed during approval; read again");
  EXPECT_EQ(get("a.txt"), "other!");
  onAsk = [&] { put("b.txt", "appeared"); };
  r = call({{"tool", "write"}, {"path", "b.txt"}, {"text", "mine"}});
  EXPECT_EQ(r["error"], "file changed during approval; read again");
  EXPECT_EQ(get("b.txt"), "appeared");
  // Without this reset, the hook would write b.txt again at each later question.
  onAsk = nullptr;
  answer = "no";
  EXPECT_EQ(call({{"tool", "write"}, {"path", "c.txt"}, {"text", "x"}})["error"], "user denied write");
  EXPECT_FALSE(exists("c.txt"));
  answer = "once";

  fs::create_directory(root + "/dir");
  EXPECT_EQ(hostWriteFile(tools->configFolder(), root + "/dir", "x").text(), "requires a regular file with one link");
  put("real.txt", "real");
  fs::create_symlink("real.txt", root + "/alias.txt");
  EXPECT_EQ(hostWriteFile(tools->configFolder(), root + "/alias.txt", "x").text(),
            "requires a regular file with one link");
  // The approved size 4 is the true size of real.txt, so the refusal can only come from the link.
  EXPECT_EQ(hostAppendFile(tools->configFolder(), root + "/alias.txt", "x", 4).text(),
            "requires a regular file with one link");
  EXPECT_EQ(get("real.txt"), "real");
  // A folder swapped for a link to somewhere else is not written through.
  fs::create_directory(outside() + "/out");
  fs::create_symlink(outside() + "/out", root + "/sub");
  EXPECT_EQ(hostWriteFile(tools->configFolder(), root + "/sub/x.txt", "x").text(),
            "cannot create temporary file in destination directory");
  EXPECT_FALSE(fs::exists(outside() + "/out/x.txt"));
  // No temporary file may be left in the outside folder either, so the refusal has to come before
  // one is created there.
  EXPECT_TRUE(fs::is_empty(outside() + "/out"));
}

// `lines` counts line feeds, so "a\nb\nc" gives 2 here, where the read tool would number 3 lines.
// An error that converts to false means success: the bytes from offset 2 are "b\nc", and the size
// given is that of the whole file, 5.
TEST_F(HostFiles, SumsAndChecks) {
  put("s.txt", "a\nb\nc");
  auto s = hostFileSum(tools->configFolder(), root + "/s.txt");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size, 5);
  EXPECT_EQ(s->lines, 2);
  EXPECT_EQ(s->hex, base::sha256Hex("a\nb\nc"));
  EXPECT_EQ(base::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(hostCheckFile(root + "/s.txt", 2, 5, base::sha256Hex("b\nc")));
  // The hash is right for these bytes and only the size is off, so the size has its own message.
  EXPECT_EQ(hostCheckFile(root + "/s.txt", 2, 6, base::sha256Hex("b\nc")).text(), "5 bytes on disk, 6 expected");
  EXPECT_EQ(hostCheckFile(root + "/s.txt", 0, 5, base::sha256Hex("b\nc")).text(),
            "the bytes on disk differ from the text sent");
  put("big", "");
  fs::resize_file(root + "/big", 64 * 1024 * 1024 + 1);
  EXPECT_EQ(hostFileSum(tools->configFolder(), root + "/big").error().text(),
            "the file is 67108865 bytes, over the 64 MiB a write can handle");
  // The limit holds for the file being replaced, not only for the new text: one byte over a file
  // of 64 MiB + 1 is refused.
  auto r = call({{"tool", "write"}, {"path", "big"}, {"text", "x"}});
  EXPECT_EQ(r["error"], "the file is 67108865 bytes, over the 64 MiB a write can handle");
}

}  // namespace
}  // namespace vxm
