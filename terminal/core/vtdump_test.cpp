// vt-dump driven as a real child process: the checks a reviewer runs by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/proc.h"

namespace {

// code stays -1 when the child could not be started, which none of the expected exit codes 0, 2
// and 3 can match.
struct DumpRun {
  int code = -1;
  std::string out;
};

class VtDumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = plat::makeTempDir(plat::tempDir() + "/vtdump-test").value_or("");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // Returns the full path so that a call can stand inside an argument list. The stream closes on
  // return, so the data is in the file before the child starts; binary mode keeps CR and LF bytes
  // as given.
  std::string write(const std::string& name, const std::string& data) const {
    std::ofstream f(path(name), std::ios::binary);
    f << data;
    return path(name);
  }
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  bool exists(const std::string& name) const { return std::ifstream(path(name)).good(); }

  // Starts the child with its output on pipes, feeds it the input if there is one, reads both
  // pipes to their end and only then waits for the exit code.
  DumpRun run(const std::vector<std::string>& args, const std::string* input = nullptr) const {
    plat::Pipe in, out, err;
    if (input) EXPECT_FALSE(plat::makePipe(in));
    EXPECT_FALSE(plat::makePipe(out));
    EXPECT_FALSE(plat::makePipe(err));
    plat::SpawnOptions o;
    o.program = VT_DUMP_BIN;
    o.args = args;
    o.stdoutFd = out.write.get();
    o.stderrFd = err.write.get();  // usage messages are not part of the test's output
    if (input) o.stdinFd = in.read.get();
    plat::Process p;
    DumpRun r;
    if (plat::startChild(o, p)) return r;
    // The parent has to drop its own write ends: a pipe reports its end once no writer is left,
    // and the read loops below would otherwise wait for ever.
    out.write.reset();
    err.write.reset();
    if (input) {
      // Small inputs fit the pipe, so writing before reading cannot block.
      in.read.reset();
      plat::writeAll(in.write.get(), *input);
      // Closing the write end tells the child that its standard input is over.
      in.write.reset();
    }
    char buf[65536];
    for (;;) {
      auto n = plat::readSome(out.read.get(), buf);
      if (n.n <= 0) break;
      r.out.append(buf, static_cast<size_t>(n.n));
    }
    while (plat::readSome(err.read.get(), buf).n > 0) {
    }
    r.code = plat::waitProcess(p).code;
    return r;
  }
  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }
  // Drops the last character, taken to be the final newline, and keeps what follows the newline
  // before it. With no earlier newline, npos + 1 wraps to 0 and the whole text is returned.
  static std::string last_line(const std::string& s) {
    std::string t = s.substr(0, s.size() - 1);
    return t.substr(t.rfind('\n') + 1);
  }

  std::string dir_;
};

TEST_F(VtDumpTest, RepeatAndDeviceAnswers) {
  // The repeat sequence adds three x to the one printed. Four queries follow but three answers are
  // expected: the last one, with parameter 1, must stay silent.
  auto in = write("in", "x\033[3b\033[c\033[>c\033[>q\033[>1q");
  DumpRun r = run({"--replies", path("r"), "80", "24", in});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(first_line(r.out), "xxxx");
  EXPECT_EQ(read("r"), "\033[?62;22c\033[>0;10;1c\033P>|Vexmoor(0.1.0)\033\\");
}

TEST_F(VtDumpTest, ReadsStandardInput) {
  std::string input = "x\033[3b\033[c";
  DumpRun r = run({"--replies", path("r"), "80", "24"}, &input);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(first_line(r.out), "xxxx");
  EXPECT_EQ(read("r"), "\033[?62;22c");
}

TEST_F(VtDumpTest, ModeReportsAndOriginCursor) {
  // In the mode reports 1 means set, 2 reset and 0 unknown. With margins 5 to 24 and origin mode
  // on, position 1;1 is the fifth screen row: the report counts from the margin, the dump from
  // zero at the top, hence 1;1 and "4 0".
  auto in = write("in", "\033[?2026$p\033[?2026h\033[?2026$p\033[?1048$p\033[?12$p\033[5;24r\033[?6h\033[1;1H\033[6n");
  DumpRun r = run({"--replies", path("r"), "80", "24", in});
  EXPECT_EQ(read("r"), "\033[?2026;2$y\033[?2026;1$y\033[?1048;0$y\033[?12;2$y\033[1;1R");
  EXPECT_EQ(last_line(r.out), "cursor 4 0");
}

TEST_F(VtDumpTest, ByteAtATime) {
  // Fed one byte at a time, a two-byte letter still comes out whole, the overlong pair C0 80 gives
  // one replacement character, and C2 85, a control character, prints nothing.
  struct {
    std::string bytes, line;
  } cases[] = {{"\303\251", "\303\251"}, {"\300\200", "\357\277\275"}, {"\302\205", ""}};
  for (auto& c : cases) {
    DumpRun r = run({"--chunk", "1", "80", "24", write("in", c.bytes)});
    EXPECT_EQ(first_line(r.out), c.line) << c.bytes;
  }
  std::string big = "\033]0;" + std::string(5 << 20, 'q') + "\a\033[c";
  // The query behind the 5 MiB title is answered only if the parser finds the end of that string.
  DumpRun r = run({"--chunk", "1", "--replies", path("r"), "80", "24", write("big", big)});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read("r"), "\033[?62;22c");
}

TEST_F(VtDumpTest, ColourHandshakeAndClipboard) {
  DumpRun r = run({"--replies", path("r"), "--clipboard", path("c"), "80", "24",
                   write("in", "\033]11;?\033\\\033]7710;?\a\033]52;c;aGk=\a")});
  EXPECT_EQ(read("r"), "\033]11;rgb:2828/2828/2828\033\\\033]7710;v=1;caps=gfx,status,sessions;cell=8:16\033\\");
  EXPECT_EQ(read("c"), "hi");
  // A clipboard query is no write, so the file must not even be created.
  run({"--clipboard", path("c2"), "80", "24", write("in2", "\033]52;c;?\a")});
  EXPECT_FALSE(exists("c2"));
}

TEST_F(VtDumpTest, KittyAnswersAndCursor) {
  DumpRun r = run({"--replies", path("r"), "80", "24", write("in", "\033_Ga=T,f=24,s=2,v=1,i=5;AAAA////\033\\")});
  EXPECT_EQ(read("r"), "\033_Gi=5;OK\033\\");
  EXPECT_EQ(last_line(r.out), "cursor 0 1");
  run({"--replies", path("r"), "80", "24", write("in", "\033_Ga=t,t=f,i=3;AAAA\033\\")});
  EXPECT_EQ(read("r"), "\033_Gi=3;EINVAL:only t=d (direct) is supported\033\\");
  r = run({"--replies", path("r"), "80", "24", write("in", "\033_Ga=T,f=24,s=2,v=1,i=5,r=99999999;AAAA////\033\\")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(read("r"), "\033_Gi=5;OK\033\\");
  EXPECT_EQ(last_line(r.out), "cursor 23 1");
}

TEST_F(VtDumpTest, ResizeKeepsTheCursorCharacter) {
  DumpRun r = run({"--resize", "100x24", "80", "24", write("in", std::string(80, 'a'))});
  EXPECT_EQ(last_line(r.out), "cursor 0 80");
  // Named, not temporaries: g++ 12 warns falsely on `std::string(n, c) + "..."`.
  const std::string as(200, 'a');
  // Row 2, column 71 is character 1 * 80 + 70 = 150 of the run. At 50 columns that is row 3,
  // column 0; back at 80 it is row 1, column 70 again.
  auto in = write("in2", as + "\033[2;71H");
  r = run({"--resize", "50x24", "80", "24", in});
  EXPECT_EQ(last_line(r.out), "cursor 3 0");
  EXPECT_EQ(first_line(r.out), as);
  r = run({"--resize", "50x24", "--resize", "80x24", "80", "24", in});
  EXPECT_EQ(last_line(r.out), "cursor 1 70");
  EXPECT_EQ(first_line(r.out), as);
}

TEST_F(VtDumpTest, RoundTripFixtures) {
  for (const char* f : {"wrap200.vt", "pending.vt", "althist.vt", "tabs.vt", "region.vt", "ls.vt", "less.vt",
                        "curses.vt", "sgr.vt", "cjk.vt", "wrap.vt"}) {
    std::string file = TERM_TESTDATA;
    file += '/';
    file += f;
    DumpRun r = run({"--roundtrip", "--snapshot", path("snap"), "80", "24", file});
    EXPECT_EQ(r.code, 0) << f;
    EXPECT_EQ(last_line(r.out), "identical") << f;
    EXPECT_FALSE(read("snap").empty()) << f;
  }
}

TEST_F(VtDumpTest, RoundTripAndTextOfReportedScreens) {
  // In the second case the wide character does not fit the last column and wraps. Scrolling left
  // by one cuts it in half, so its row becomes a blank and "xyz"; joined to "bcd" and two blanks,
  // that makes three spaces. In the first, "1" has scrolled off the screen, so the text starts in
  // the history.
  struct Case {
    const char* cols;
    const char* rows;
    std::string bytes;
    std::string first;  // the text's first line
  } cases[] = {
      {"10", "3", "1\r\n2\r\n3\r\n4\r\n5\r\n\033[H\033[44mAAAAAAAAAAAA\033[m", "1"},
      {"5", "2", "abcd\xe4\xb8\xadxyz\033[ @", "bcd   xyz"},
      {"20", "3", "e\xcc\x81 a\xcc\x88\n", "e\xcc\x81 a\xcc\x88"},
  };
  for (const auto& c : cases) {
    DumpRun r = run({"--roundtrip", c.cols, c.rows, write("in", c.bytes)});
    EXPECT_EQ(r.code, 0) << c.bytes;
    EXPECT_EQ(last_line(r.out), "identical") << c.bytes;
    EXPECT_EQ(first_line(r.out), c.first) << c.bytes;
  }
}

TEST_F(VtDumpTest, UsageErrors) {
  // Sizes just outside the accepted ranges, a missing row count and an unknown option exit with 2;
  // an input file that does not exist exits with 3.
  for (auto args : std::vector<std::vector<std::string>>{{"1", "24"},
                                                         {"1001", "24"},
                                                         {"80", "0"},
                                                         {"80", "501"},
                                                         {"80"},
                                                         {"--resize", "1x5", "80", "24"},
                                                         {"--bogus", "80", "24"}}) {
    EXPECT_EQ(run(args).code, 2) << args[0];
  }
  EXPECT_EQ(run({"80", "24", path("missing")}).code, 3);
}

}  // namespace
