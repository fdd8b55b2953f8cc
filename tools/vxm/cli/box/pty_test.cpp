// The console protocol's codecs and the in-band escape filter of pipe-TTY mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty.h"

namespace vxm {
namespace {

// Feeds literal byte strings to the protocol helpers, the decoder, the key encoder, the resize
// filter and the CRLF writer, and compares what comes out byte for byte. The decoder, the encoder
// and the filter carry state from one call to the next, so the order of calls within a test is
// part of what it checks. Output lands in sink, which keeps one entry per write, and filterRig
// gathers what the filter reports through its callbacks. Some literals are cut in two, as in
// "\xff" "c", because a C++ hex escape would otherwise swallow the hex digit that follows.
class sink final : public base::Writer {
 public:
  base::Error write(std::string_view d) override {
    writes.emplace_back(d);
    return {};
  }
  std::vector<std::string> writes;
};

TEST(PtyProtocol, OpenLine) {
  ptyOpen o;
  o.cols = 100;
  o.rows = 30;
  o.term = "xterm-256color";
  o.console = "my box/é";
  // Unset color and pixel sizes leave their keys out. In the console name the space and the two
  // UTF-8 bytes of é are percent-escaped while the slash stays, so the line can be split at
  // spaces.
  EXPECT_EQ(o.line(), "PTY1 cols=100 rows=30 term=xterm-256color console=my%20box/%C3%A9 want=continue\n");
  o.color = "truecolor";
  o.pxW = 800;
  o.pxH = 600;
  o.console = "a._~/:,+@-b";
  o.want = "resume:abc";
  EXPECT_EQ(o.line(),
            "PTY1 cols=100 rows=30 term=xterm-256color colorterm=truecolor px=800:600 console=a._~/:,+@-b "
            "want=resume:abc\n");
  o.pxH = 0;  // one pixel size missing leaves both out
  EXPECT_EQ(o.line().find("px="), std::string::npos);
}

TEST(PtyProtocol, AnswerLines) {
  // The value is unescaped after the split, so %20 gives a space inside msg. %zz is no hex pair
  // and stays as typed, and a word without '=' makes no key.
  auto [verb, keys] = parseLine("PTY1 ERR code=notty msg=no%20console%zz  x\r\n");
  EXPECT_EQ(verb, "PTY1");
  EXPECT_EQ(keys["code"], "notty");
  EXPECT_EQ(keys["msg"], "no console%zz");
  EXPECT_EQ(keys.count("x"), 0u);
  // A repeated key keeps its last value.
  auto [v2, k2] = parseLine("PTY1 OK a=1 a=2");
  EXPECT_EQ(v2, "PTY1");
  EXPECT_EQ(k2["a"], "2");
  // Hex digits count in either case, and a percent sign without two digits after it is kept.
  EXPECT_EQ(unescapeValue("%4a%4A%"), "JJ%");
  EXPECT_EQ(unescapeValue("50%2"), "50%2");
}

TEST(PtyProtocol, DecoderUnescapesAndEnds) {
  struct tc {
    std::vector<std::string> reads;
    std::string out;
    bool exited, taken;
    int status;
  };
  // 0xff opens a two-byte pair: doubled it is a literal 0xff, with X and a status byte it is an
  // exit, with T a takeover. The second case splits the pair over two reads, gives status 7 and
  // drops "late", which follows the end.
  const std::vector<tc> cases = {
      // clang-format off
      {{"ab\xff\xff" "c"}, "ab\xff" "c", false, false, 0},
      {{"a\xff", "X\x07" "late"}, "a", true, false, 7},
      {{"x\xff" "T" "after"}, "x", false, true, 0},
      {{"q\xff" "Zr"}, "qr", false, false, 0},  // an unknown pair is dropped
      {{"\xff", "\xff" "z"}, "\xff" "z", false, false, 0},
      // clang-format on
  };
  for (const auto& c : cases) {
    // A fresh decoder per case, since a pair left half read would leak into the next one.
    ptyDecoder d;
    sink w;
    std::optional<ptyEnd> end;
    for (const auto& r : c.reads) {
      auto [e, err] = d.decode(r, w);
      EXPECT_FALSE(err);
      if (e) {
        end = e;
        break;
      }
    }
    // Only the joined bytes count; how the decoder divides them into writes is left open.
    std::string all;
    for (auto& s : w.writes) all += s;
    EXPECT_EQ(all, c.out);
    EXPECT_EQ(end.has_value(), c.exited || c.taken);
    if (end) {
      EXPECT_EQ(end->exited, c.exited);
      EXPECT_EQ(end->taken, c.taken);
      EXPECT_EQ(end->status, c.status);
    }
  }
}

TEST(PtyProtocol, KeyEncoding) {
  // One encoder serves the whole test, so the held presses of 0x1c (Ctrl+\) pass from line to
  // line. Three in a row detach, and bytes after the third are discarded.
  ptyEncoder e;
  // clang-format off
  EXPECT_EQ(e.encode("\x1c" "a"), std::make_pair(std::string("\x1c" "a"), false));
  // clang-format on
  EXPECT_EQ(e.encode("\xff"), std::make_pair(std::string("\xff\xff"), false));
  // clang-format off
  EXPECT_EQ(e.encode("x\x1c\x1c\x1crest"), std::make_pair(std::string("x\xff" "D"), true));
  // clang-format on
  EXPECT_EQ(e.quits, 0);
  // Presses left at the end of a chunk wait for the next one (or the tick).
  EXPECT_EQ(e.encode("\x1c\x1c"), std::make_pair(std::string(), false));
  // clang-format off
  EXPECT_EQ(e.encode("b"), std::make_pair(std::string("\x1c\x1c" "b"), false));
  // clang-format on
  EXPECT_EQ(e.encode("\x1c\x1c"), std::make_pair(std::string(), false));
  // Flushing must also reset the count: with two presses still counted, the single one on the next
  // line would already be the third and detach.
  EXPECT_EQ(e.flushQuits(), "\x1c\x1c");
  EXPECT_EQ(e.encode("\x1c"), std::make_pair(std::string(), false));
  // clang-format off
  EXPECT_EQ(e.encode("\x1c\x1c"), std::make_pair(std::string("\xff" "D"), true));
  // The length 10 is given because the literal contains zero bytes. Rows, columns, width and
  // height are big-endian 16-bit values, and 70000 keeps its low 16 bits: 70000 - 65536 = 4464 =
  // 0x1170.
  EXPECT_EQ(resizeBytes(30, 100, 0, 70000), std::string("\xff" "W\x00\x1e\x00\x64\x00\x00\x11\x70", 10));
  // clang-format on
}

// ---- the pipe-TTY filter ----

struct filterRig {
  std::vector<std::pair<int, int>> sizes;
  std::vector<std::string> drops;
  // The callbacks capture this, so a rig must stay where it was built. The null source is enough
  // because these tests call scan directly and read nothing.
  resizeFilter f{nullptr, [this](int r, int c) { sizes.emplace_back(r, c); },
                 [this](std::string p) { drops.push_back(std::move(p)); }};
};

TEST(PipeTTYFilter, ScanTable) {
  struct tc {
    std::string in;
    bool atEnd;
    std::string pass, hold;
    std::vector<std::pair<int, int>> sizes;
  };
  const std::string resize = "\x1b]7720;30;100";
  // Sizes outside the accepted range or not numeric are swallowed without a report, and a fourth
  // field is ignored. ESC alone or ESC ] passes at once, but ESC ]77 is held until more bytes or
  // the end decide. An overlong escape passes through as plain input.
  const std::vector<tc> cases = {
      // clang-format off
      {"a" + resize + "\x07" "b", false, "ab", "", {{30, 100}}},
      // clang-format on
      {resize + "\x1b\\", false, "", "", {{30, 100}}},
      {"\x1b]7720;30;100;7\x07", false, "", "", {{30, 100}}},
      // clang-format off
      {"\x1b]7720;0;100\x07" "\x1b]7720;10000;5\x07" "\x1b]7720;x;5\x07", false, "", "", {}},
      // clang-format on
      {"k\x1b]77", false, "k", "\x1b]77", {}},
      {"k\x1b]77", true, "k\x1b]77", "", {}},
      {"k\x1b", false, "k\x1b", "", {}},
      {"k\x1b]", false, "k\x1b]", "", {}},
      {"\x1b[A", false, "\x1b[A", "", {}},
      {resize, false, "", resize, {}},
      {resize + "\x1b", false, "", resize + "\x1b", {}},
      {"\x1b]7720;" + std::string(60, '1') + "\x07", false, "\x1b]7720;" + std::string(60, '1') + "\x07", "", {}},
  };
  for (const auto& c : cases) {
    filterRig r;
    auto [pass, hold] = r.f.scan(c.in, c.atEnd);
    EXPECT_EQ(pass, c.pass) << c.in;
    EXPECT_EQ(hold, c.hold) << c.in;
    EXPECT_EQ(r.sizes, c.sizes) << c.in;
  }
}

TEST(PipeTTYFilter, DroppedFiles) {
  filterRig r;
  // clang-format off
  auto [pass, hold] = r.f.scan("a\x1b]7721;L3RtcC9hIGIudHh0\x07" "b\x1b]7721;!!!!\x07" "\x1b]7721;\x07" "c", false);
  // clang-format on
  EXPECT_EQ(pass, "abc");
  EXPECT_EQ(r.drops, std::vector<std::string>{"/tmp/a b.txt"});
  resizeFilter none(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.scan("x\x1b]7721;L3RtcC9hIGIudHh0\x1b\\y", false).first, "xy");
}

// A reader that hands out fixed pieces, then the end.
class pieces final : public base::Reader {
 public:
  explicit pieces(std::vector<std::string> p) : p_(std::move(p)) {}
  // Copies a whole piece at once, so the caller's buffer must be at least that long.
  base::Result<size_t> read(std::span<char> buf) override {
    if (i_ >= p_.size()) return 0;
    const std::string& s = p_[i_++];
    std::copy(s.begin(), s.end(), buf.begin());
    return s.size();
  }

 private:
  std::vector<std::string> p_;
  size_t i_ = 0;
};

TEST(PipeTTYFilter, SplitEscapesAndTheEnd) {
  std::vector<std::pair<int, int>> sizes;
  // clang-format off
  auto src = std::make_shared<pieces>(std::vector<std::string>{"ab\x1b]77", "20;40;120\x07" "cd\x1b]7720;5"});
  // clang-format on
  resizeFilter f(
      src, [&](int r, int c) { sizes.emplace_back(r, c); }, nullptr);
  std::string got;
  // Smaller than the pieces, so the filter has to keep surplus output between reads.
  char buf[3];
  for (;;) {
    auto r = f.read(buf);
    ASSERT_TRUE(r);
    if (*r == 0) break;
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "abcd\x1b]7720;5");  // the held partial escape comes out before the end
  EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{40, 120}}));
}

TEST(CrlfWriter, LineEnds) {
  sink w;
  crlfWriter c(w);
  EXPECT_FALSE(c.write("a\nb\r\nc\r"));
  // Only a bare line feed gains a carriage return, and a trailing one is passed on at once.
  EXPECT_EQ(w.writes, std::vector<std::string>{"a\r\nb\r\nc\r"});
}

}  // namespace
}  // namespace vxm
