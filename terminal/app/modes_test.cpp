// The command-line modes that inspect the screen engine without a window, run as the built
// program: the battery of checks, the parser and reflow benchmarks, the replay and the copy dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "harness/harness.h"

namespace {

std::string write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The battery is the acceptance run of the screen engine and the chrome: every check must pass,
// with and without the readback setting, and a failure shows its FAIL lines.
TEST(VexmoorUnit, EveryCheckPasses) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env) << env.error().text();
  (*env)->set("VEXMOOR_TERM_TEST_CONFIG", (*env)->root() + "/tcfg");
  for (bool readback : {false, true}) {
    if (readback) (*env)->set("VEXMOOR_TERM_ALLOW_READBACK", "1");
    const std::string out = (*env)->root() + (readback ? "/unit-readback.txt" : "/unit.txt");
    auto r = (*env)->run(VEXMOOR_BIN, {"--unit", out}, {}, std::chrono::seconds(120));
    auto text = base::readFile(out);
    ASSERT_TRUE(text) << r.err;
    std::string failures;
    for (const std::string& l : vxmtest::lines(*text))
      if (l.rfind("FAIL", 0) == 0 || l.rfind("     ", 0) == 0 || l.rfind("  ", 0) == 0) failures += l + "\n";
    EXPECT_EQ(r.exit.code, 0) << failures;
    EXPECT_EQ(failures, "");
    auto lines = vxmtest::lines(*text);
    ASSERT_EQ(lines.size(), 87u) << *text;
    EXPECT_EQ(lines.front(), "ok   drop  /home/you/notes.txt");
    EXPECT_EQ(lines[86], "0 failed");
    for (size_t i = 0; i + 1 < lines.size(); i++) EXPECT_EQ(lines[i].rfind("ok   ", 0), 0u) << lines[i];
    EXPECT_EQ(r.out + r.err, "") << "the battery writes nothing to the console";
  }
  // An unwritable result file: nothing runs and nothing is made.
  for (const std::string& bad : {(*env)->root() + "/no/such/folder/unit.txt", (*env)->root()}) {
    auto r = (*env)->run(VEXMOOR_BIN, {"--unit", bad});
    EXPECT_EQ(r.exit.code, 3) << bad;
    EXPECT_EQ(r.out + r.err, "");
  }
  EXPECT_FALSE(exists((*env)->root() + "/no"));
  // A path too long for the mode is refused, never cut to another file's name: one of short
  // names in folders that exist, so the file system itself would take it.
  std::string deep = (*env)->root();
  while (deep.size() < 790) deep += "/d";
  std::filesystem::create_directories(deep);
  const std::string tooLong = deep + "/unit.txt";
  ASSERT_GT(tooLong.size(), 779u);
  ASSERT_TRUE(std::ofstream(deep + "/writable").good());
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--unit", tooLong}).exit.code, 3);
  EXPECT_FALSE(exists(tooLong));
  // Up to 779 bytes a path is taken whole; one byte more is refused.
  std::string near = (*env)->root();
  while (near.size() < 700) near += "/n";
  std::filesystem::create_directories(near);
  for (size_t length : {778u, 779u, 780u}) {
    const std::string path = near + "/" + std::string(length - near.size() - 5, 'u') + ".txt";
    ASSERT_EQ(path.size(), length);
    auto r = (*env)->run(VEXMOOR_BIN, {"--unit", path}, {}, std::chrono::seconds(120));
    const bool taken = length <= 779;
    EXPECT_EQ(r.exit.code, taken ? 0 : 3) << length;
    EXPECT_EQ(exists(path), taken) << length;
    auto written = vxmtest::lines(base::readFile(path).value_or(""));
    if (taken) EXPECT_TRUE(!written.empty() && written.back() == "0 failed") << length;
  }
}

// Any file may come in: binary bytes, nothing at all, a folder.
TEST(VexmoorModes, AnyInput) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::string noise;
  uint32_t x = 7;
  for (int i = 0; i < 300000; i++) {
    x = x * 1103515245u + 12345u;
    noise += char(x >> 24);
  }
  const std::string bin = write_file((*env)->root() + "/noise.bin", noise);
  const std::string empty = write_file((*env)->root() + "/empty.txt", "");
  const std::string folder = (*env)->root();
  const std::string out = (*env)->root() + "/out.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--replay", out, "80", "24", bin, empty, folder}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit.code, 0) << r.err;
  auto l = vxmtest::lines(*base::readFile(out));
  ASSERT_EQ(l.size(), 25u + 25u + 2u);
  EXPECT_EQ(l[25], "=== " + empty);
  for (int i = 26; i < 50; i++) EXPECT_EQ(l[size_t(i)], "");
  EXPECT_EQ(l[51], "(cannot open)");
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", out, "80", "24", bin}, {}, std::chrono::seconds(60)).exit.code, 0);
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", out, "80", "24", empty}).exit.code, 0);
  // Only the empty screen's rows.
  std::string rows;
  for (int i = 0; i < 23; i++) rows += "\r\n";
  EXPECT_EQ(*base::readFile(out), "--- plain\n" + rows + "\n--- clean\n" + rows + "\n");
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", out, "80", "24", folder}).exit.code, 3);
  for (const std::string& in : {bin, empty}) {
    ASSERT_EQ((*env)->run(VEXMOOR_BIN, {"--bench", out, "80", "24", in}, {}, std::chrono::seconds(60)).exit.code, 0);
    l = vxmtest::lines(*base::readFile(out));
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[5].find("nan"), std::string::npos) << l[5];
    EXPECT_EQ(l[5].find("inf"), std::string::npos) << l[5];
  }
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--bench", out, "80", "24", folder}).exit.code, 3);
}

TEST(VexmoorModes, ParserBench) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::string input;
  for (int i = 0; i < 4000; i++) input += "\033[32mline " + std::to_string(i) + "\033[0m with some text\r\n";
  const std::string in = write_file((*env)->root() + "/in.txt", input);
  const std::string out = (*env)->root() + "/bench.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--bench", out, "80", "24", in}, {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto text = base::readFile(out);
  ASSERT_TRUE(text);
  auto l = vxmtest::lines(*text);
  ASSERT_EQ(l.size(), 6u) << *text;
  std::vector<double> ms;
  for (int i = 0; i < 5; i++) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[size_t(i)], m, std::regex("run " + std::to_string(i) + ": ([0-9.]+) ms")))
        << l[size_t(i)];
    ms.push_back(std::stod(m[1]));
  }
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(l[5], m, std::regex("([0-9.]+) MB in ([0-9.]+) ms best of 5 \\(run ([0-4])\\): ([0-9.]+) MB/s")))
      << l[5];
  const int best = std::stoi(m[3]);
  for (double t : ms) EXPECT_LE(ms[size_t(best)], t);
  EXPECT_EQ(m[2].str(), l[size_t(best)].substr(l[size_t(best)].find(": ") + 2, m[2].length()));
  char mb[32];
  snprintf(mb, sizeof mb, "%.1f", double(input.size()) / 1e6);
  EXPECT_EQ(m[1].str(), mb);
  if (std::stod(m[2]) > 0)
    EXPECT_NEAR(std::stod(m[4]), double(input.size()) / 1000 / std::stod(m[2]), std::stod(m[4]) * 0.1 + 0.1);

  // Bad settings and files: exit 3, no report line.
  for (const char* chunk : {"0", "-4"}) {
    (*env)->set("VEXMOOR_TERM_BENCH_CHUNK", chunk);
    const std::string o = (*env)->root() + "/chunk" + chunk + ".txt";
    EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--bench", o, "80", "24", in}).exit.code, 3) << chunk;
    auto t = base::readFile(o);
    EXPECT_TRUE(!t || t->empty()) << chunk;
  }
  (*env)->unset("VEXMOOR_TERM_BENCH_CHUNK");
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--bench", out, "80", "24", (*env)->root() + "/missing"}).exit.code, 3);
  const std::string nowhere = (*env)->root() + "/no/such/bench.txt";
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--bench", nowhere, "80", "24", in}).exit.code, 3);
  EXPECT_FALSE(exists(nowhere));
}

// The reflow benchmark's text: line k is its six-digit number and a space behind a colour, then
// g letters (g from the fill's generator); the columns each line takes, oldest first.
std::vector<int> reflow_bench_widths() {
  std::vector<int> out;
  uint32_t x = 1;
  for (int k = 0; k < 20055; k++) {
    x = x * 1103515245u + 12345u;
    out.push_back(7 + int((x / 65536) % 400));
  }
  return out;
}

// The history a terminal of `rows` rows keeps of `lines` laid out `width` columns wide, when
// every resize rewraps the whole history (no tail first): the ring's 20000 rows, the oldest
// lines (or the first rows of the oldest) dropped; the cursor's empty row ends the screen.
int full_reflow_history(std::vector<int>& lines, int width, int rows) {
  auto rows_of = [width](int n) { return std::max(1, (n + width - 1) / width); };
  auto total = [&] {
    long t = 1;
    for (int n : lines) t += rows_of(n);
    return t;
  };
  long excess = total() - (20000 + rows);
  size_t drop = 0;
  for (; excess > 0 && drop < lines.size(); drop++) {
    const int r = rows_of(lines[drop]);
    if (r > excess) {
      lines[drop] -= int(excess) * width;
      break;
    }
    excess -= r;
  }
  lines.erase(lines.begin(), lines.begin() + long(drop));
  return int(std::min<long>(total() - rows, 20000));
}

// Every sweep count the benchmark runs: its steps, and the history it leaves. The ring holds
// rows, so the fill already overflows it at 178 columns; the height dip alone pushes 35 rows out
// of the full ring; a narrowing reflows the newest part at once and drops what that part's
// wrapping pushes over, far less than a full rewrap of the history would drop, and the later
// sweeps lose nothing more.
TEST(VexmoorModes, ReflowBenchAtEverySweepCount) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::vector<int> text = reflow_bench_widths();
  ASSERT_EQ(full_reflow_history(text, 178, 55), 20000);
  std::vector<int> narrowed = text;
  for (int w = 176; w >= 100; w -= 2) full_reflow_history(narrowed, w, 55);
  const int rewrapped = full_reflow_history(narrowed, 178, 55);
  struct Case {
    const char* cycles;  // null: unset
    int width_steps;
  } cases[] = {{nullptr, 79}, {"0", 0}, {"1", 79}, {"3", 237}, {"two", 0}};
  int after_sweeps = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cycles ? c.cycles : "(unset)");
    if (c.cycles) (*env)->set("VEXMOOR_TERM_BENCH_CYCLES", c.cycles);
    else (*env)->unset("VEXMOOR_TERM_BENCH_CYCLES");
    const std::string out = (*env)->root() + "/reflow.txt";
    auto r = (*env)->run(VEXMOOR_BIN, {"--reflow-bench", out}, {}, std::chrono::seconds(240));
    ASSERT_EQ(r.exit.code, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto report = base::readFile(out);
    ASSERT_TRUE(report);
    auto l = vxmtest::lines(*report);
    ASSERT_EQ(l.size(), 4u) << *report;
    EXPECT_EQ(l[0], "history 20000 lines at 178x55");
    if (c.width_steps)
      EXPECT_EQ(l[1].rfind("width steps:  " + std::to_string(c.width_steps) + ", avg ", 0), 0u) << l[1];
    else EXPECT_EQ(l[1], "width steps:  0, avg 0.00 ms, max 0.00 ms");
    EXPECT_EQ(l[2].rfind("height steps: 71, avg ", 0), 0u) << l[2];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l[3], m, std::regex("after: history ([0-9]+) lines at 178x55"))) << l[3];
    const int after = std::stoi(m[1]);
    if (!c.width_steps) {
      EXPECT_EQ(after, 20000 - 35);
    } else {
      EXPECT_LT(after, 20000 - 35);
      EXPECT_GT(after, rewrapped);
      if (after_sweeps >= 0) EXPECT_EQ(after, after_sweeps);
      after_sweeps = after;
    }
  }
  (*env)->unset("VEXMOOR_TERM_BENCH_CYCLES");
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--reflow-bench", (*env)->root() + "/no/such/r.txt"}).exit.code, 3);
}

TEST(VexmoorModes, ReplayShowsTheScreen) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  std::string lf, crlf;
  for (int i = 0; i < 14; i++) {
    std::string row = "row " + std::to_string(i) + " \033[1m日本\033[0m";
    lf += row + "\n";
    crlf += row + "\r\n";
  }
  lf += "\033[?1049h\033[Hfull screen\n";  // a program's own screen shows as it left it
  crlf += "\033[?1049h\033[Hfull screen\r\n";
  const std::string a = write_file((*env)->root() + "/lf.txt", lf);
  const std::string b = write_file((*env)->root() + "/crlf.txt", crlf);
  const std::string out = (*env)->root() + "/replay.txt";
  const std::string missing = (*env)->root() + "/missing.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--replay", out, "30", "10", a, missing, b});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto text = base::readFile(out);
  ASSERT_TRUE(text);
  auto l = vxmtest::lines(*text);
  ASSERT_EQ(l.size(), 1u + 10 + 2 + 1 + 10) << *text;
  EXPECT_EQ(l[0], "=== " + a);
  EXPECT_EQ(l[1], "full screen");
  EXPECT_EQ(l[11], "=== " + missing);
  EXPECT_EQ(l[12], "(cannot open)");
  EXPECT_EQ(l[13], "=== " + b);
  for (int i = 0; i < 10; i++) EXPECT_EQ(l[size_t(1 + i)], l[size_t(14 + i)]) << i;

  // Without the program's own screen: the last rows, wide characters whole.
  const std::string c = write_file((*env)->root() + "/plain.txt", lf.substr(0, lf.find("\033[?1049h")));
  ASSERT_EQ((*env)->run(VEXMOOR_BIN, {"--replay", out, "30", "10", c}).exit.code, 0);
  l = vxmtest::lines(*base::readFile(out));
  ASSERT_EQ(l.size(), 11u);
  EXPECT_EQ(l[1], "row 5 日本");
  EXPECT_EQ(l[9], "row 13 日本");
  EXPECT_EQ(l[10], "");

  // Sizes that do not read are the smallest terminal; no file at all is an empty report.
  ASSERT_EQ((*env)->run(VEXMOOR_BIN, {"--replay", out, "x", "-3", c}).exit.code, 0);
  l = vxmtest::lines(*base::readFile(out));
  EXPECT_EQ(l.size(), 2u) << *base::readFile(out);
  ASSERT_EQ((*env)->run(VEXMOOR_BIN, {"--replay", out, "80", "24"}).exit.code, 0);
  EXPECT_EQ(*base::readFile(out), "");
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--replay", (*env)->root() + "/no/such/r.txt", "80", "24", c}).exit.code, 3);
}

TEST(VexmoorModes, CopyDump) {
  auto env = vxmtest::TestEnv::create();
  ASSERT_TRUE(env);
  const std::string in = write_file((*env)->root() + "/in.txt",
                                    "\033[31mred\033[0m words\r\n"
                                    "a line long enough to wrap at twenty\r\n"
                                    "see \033]8;;https://example.com/x\033\\the link\033]8;;\033\\ here\r\n");
  const std::string out = (*env)->root() + "/copy.txt";
  auto r = (*env)->run(VEXMOOR_BIN, {"--copy", out, "20", "6", in});
  ASSERT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto text = base::readFile(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\033'), std::string::npos) << *text;
  EXPECT_EQ(text->rfind("--- plain\nred words\r\na line long enough to wrap at twenty\r\nsee the link here\r\n", 0), 0u)
      << *text;
  const size_t clean = text->find("\n--- clean\n");
  ASSERT_NE(clean, std::string::npos) << *text;
  EXPECT_NE(text->find("see the link here", clean), std::string::npos) << *text;
  EXPECT_EQ(text->find("example.com"), std::string::npos) << *text;

  // More than the history holds: the last 20000 lines and the screen.
  std::string many;
  for (int i = 0; i < 30000; i++) many += "n" + std::to_string(i) + "\r\n";
  const std::string big = write_file((*env)->root() + "/big.txt", many);
  ASSERT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", out, "20", "5", big}, {}, std::chrono::seconds(60)).exit.code, 0);
  text = base::readFile(out);
  ASSERT_TRUE(text);
  const std::string plain = text->substr(10, text->find("\n--- clean\n") - 10);
  EXPECT_EQ(plain.rfind("n9996\r\n", 0), 0u) << plain.substr(0, 40);
  EXPECT_NE(plain.find("n29999\r\n"), std::string::npos);
  EXPECT_EQ(plain.find("n9995\r\n"), std::string::npos);

  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", out, "20", "5", (*env)->root() + "/missing"}).exit.code, 3);
  const std::string nowhere = (*env)->root() + "/no/such/copy.txt";
  EXPECT_EQ((*env)->run(VEXMOOR_BIN, {"--copy", nowhere, "20", "5", in}).exit.code, 3);
  EXPECT_FALSE(exists(nowhere));
}

}  // namespace
