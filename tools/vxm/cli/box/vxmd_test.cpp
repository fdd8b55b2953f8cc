#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"

#include "box/box.h"
#include "box/bufread.h"
#include "core/exitcode.h"

namespace vxm {
namespace {

// A reader over fixed bytes, handed out in pieces of `step` to exercise refills.
bufReader readerOf(std::string data, size_t step = 3, size_t size = 64) {
  auto pos = std::make_shared<size_t>(0);
  auto src = std::make_shared<std::string>(std::move(data));
  return bufReader(
      [pos, src, step](std::span<char> b) -> base::Result<size_t> {
        size_t n = std::min({b.size(), step, src->size() - *pos});
        std::copy_n(src->data() + *pos, n, b.data());
        *pos += n;
        return n;
      },
      size);
}

TEST(Vxmd, EscapeValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" =%", "%20%3D%25"}, {"/work/a.b/C9", "/work/a.b/C9"},   {"a,b,c", "a,b,c"},
      {"é", "%C3%A9"},      {"line\nfeed\r", "line%0Afeed%0D"}, {"._~/:,+@-", "._~/:,+@-"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeValue(c.in), c.out) << c.in;
}

TEST(Vxmd, EncodeFrame) {
  EXPECT_EQ(encodeFrame("LIST", "", {}), "LIST\n");
  EXPECT_EQ(encodeFrame("TURN", "abc", {"cap", "5", "x"}), "TURN cap=5 len=3\nabc");
  EXPECT_EQ(encodeFrame("NEW", "", {"name", "a b", "carry", ""}), "NEW name=a%20b carry=\n");
}

TEST(Vxmd, ReadFrameCases) {
  struct Case {
    const char* name;
    std::string wire;
    std::string verb;
    frameKeys keys;
    std::string payload;
  } cases[] = {
      {"crlf and doubled blanks", "OK  id=s1\t n=2\r\n", "OK", {{"id", "s1"}, {"n", "2"}}, ""},
      {"payload", "EVENT kind=text len=3\nabcOK\n", "EVENT", {{"kind", "text"}, {"len", "3"}}, "abc"},
      {"broken escape kept", "OK msg=50%zz+1\n", "OK", {{"msg", "50%zz+1"}}, ""},
      {"decoded escape", "OK msg=a%20b%2Bc\n", "OK", {{"msg", "a b+c"}}, ""},
      {"word without equals, repeated key", "OK junk k=1 k=2\n", "OK", {{"k", "2"}}, ""},
      {"len not a number", "OK len=x\nrest", "OK", {{"len", "x"}}, ""},
      {"negative len", "OK len=-4\nrest", "OK", {{"len", "-4"}}, ""},
      {"leading blanks, empty value, a lone percent",
       " \tOK a= b=% =c\n",
       "OK",
       {{"a", ""}, {"b", "%"}, {"", "c"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto br = readerOf(c.wire);
    auto f = readFrame(br);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->verb, c.verb);
    EXPECT_EQ(f->keys, c.keys);
    EXPECT_EQ(f->payload, c.payload);
  }
}

// Every frame of a stream, read in place and read as copies, from readers of every piece and
// room size: the same frames and the same error at the end.
TEST(Vxmd, AFrameSeenInPlaceIsTheFrameReadFrameGives) {
  const std::string bigPayload(300, 'p');
  struct Case {
    const char* name;
    std::string wire;
  } cases[] = {
      {"keys, blanks and escapes",
       "OK  id=s1\t n=2\r\nOK msg=50%zz+1 m2=a%20b%2Bc junk k=1 k=2\n \tOK a= b=% =c\nOK len=x\nOK len=-4\nOK\n"},
      {"payloads, one larger than the room",
       "EVENT kind=text len=3\nabcEVENT kind=text len=300\n" + bigPayload + "EVENT kind=text len=1%30\n0123456789OK\n"},
      {"a key given twice, an escaped kind", "EVENT kind=status kind=text len=2\nhiEVENT kind=te%78t len=1\nzOK\n"},
      {"a header longer than the room", "SESSION id=s1 title=" + std::string(200, 't') + " len=4\nabcdOK\n"},
      {"the link ends inside a payload", "EVENT kind=text len=3\nabEVENT len=10\nabc"},
      {"the link ends inside a header", "OK\nEVENT kind=te"},
      {"an empty header", "OK\n  \t\r\nOK\n"},
      {"a header past the bound", "OK\nOK " + std::string(kMaxFrameHeader, 'x') + "\n"},
      {"a payload past the bound", "EVENT len=" + std::to_string(kMaxFramePayload + 1) + "\n"},
  };
  for (const Case& c : cases)
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}})
      for (size_t room : {size_t{16}, size_t{64}, size_t{1} << 17}) {
        SCOPED_TRACE(fmt::format("{}: pieces of {}, room {}", c.name, step, room));
        auto copies = readerOf(c.wire, step, room);
        auto seen = readerOf(c.wire, step, room);
        frameView v;
        for (int i = 0; i < 20; i++) {
          auto want = readFrame(copies);
          base::Error got = readFrameView(seen, v);
          if (!want) {
            EXPECT_EQ(got.text(), want.error().text());
            EXPECT_EQ(got == base::errEOF, want.error() == base::errEOF);
            break;
          }
          ASSERT_FALSE(got) << got.text();
          frame f = v.copy();
          EXPECT_EQ(f.verb, want->verb);
          EXPECT_EQ(f.keys, want->keys);
          EXPECT_EQ(f.payload, want->payload);
        }
      }
  // The raw value is the last one given, escapes and all.
  auto br = readerOf("EVENT kind=a kind=te%78t x len=0\n");
  frameView v;
  ASSERT_FALSE(readFrameView(br, v));
  EXPECT_EQ(v.verb, "EVENT");
  EXPECT_EQ(v.raw("kind"), "te%78t");
  EXPECT_EQ(v.raw("x"), "");
  EXPECT_EQ(v.raw("len"), "0");
}

TEST(Vxmd, AnOversizedRowIsCutAndTheNextOneReads) {
  // A title of 1 MiB whose cut falls inside an escaped three-byte character.
  std::string title;
  while (title.size() < (1 << 20)) title += "ab%E4%B8%AD";
  auto br = readerOf("SESSION id=a1 name=main title=" + title + " turns=2\nSESSION id=b2 title=beta\n" +
                         "SESSION id=c3 title=" + std::string(kMaxFrameHeader, 'x') + " len=5\nSESSION id=d4\n",
                     65536, 1 << 16);
  auto a = readRowFrame(br);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->verb, "SESSION");
  EXPECT_EQ(keyOr(a->keys, "id"), "a1");
  EXPECT_EQ(keyOr(a->keys, "name"), "main");
  EXPECT_FALSE(a->keys.contains("turns"));
  std::string t = keyOr(a->keys, "title");
  ASSERT_GT(t.size(), 20000u);
  ASSERT_LT(t.size(), kMaxFrameHeader);
  EXPECT_TRUE(t.ends_with("\u2026")) << t.substr(t.size() - 12);
  EXPECT_TRUE(base::validUTF8(t));
  EXPECT_TRUE(t.starts_with("ab\u4e2dab\u4e2d"));
  auto b = readRowFrame(br);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(keyOr(b->keys, "title"), "beta");
  // A length the cut took is not read as a payload: the next row follows.
  auto c = readRowFrame(br);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(keyOr(c->keys, "id"), "c3");
  auto d = readRowFrame(br);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(keyOr(d->keys, "id"), "d4");
}

TEST(Vxmd, ReadFrameErrors) {
  auto empty = readerOf("   \n");
  EXPECT_EQ(readFrame(empty).error().text(), "empty frame header");
  auto shortPayload = readerOf("EVENT len=10\nabc");
  EXPECT_FALSE(readFrame(shortPayload));
  auto eof = readerOf("");
  EXPECT_EQ(readFrame(eof).error(), base::errEOF);
  // Bounds: a header past 64 KiB and a payload past 64 MiB are broken links, not allocations.
  auto longHeader = readerOf("OK " + std::string(kMaxFrameHeader, 'x') + "\n", 4096, 65536);
  EXPECT_EQ(readFrame(longHeader).error().text(), "frame too long");
  auto hugePayload = readerOf("EVENT len=" + std::to_string(kMaxFramePayload + 1) + "\n");
  auto huge = readFrame(hugePayload);
  EXPECT_EQ(huge.error().text(), "frame too long");
  EXPECT_TRUE(badFrame(huge.error()));
  auto blank = readerOf("\n");
  EXPECT_TRUE(badFrame(readFrame(blank).error()));
  EXPECT_FALSE(badFrame(readFrame(eof).error()));
}

TEST(Vxmd, AFrameCostsTimeInProportionToItsSize) {
  // 8 MiB brought in 512-byte reads: each read fills only what is still missing (a fill of
  // the whole rest per read would clear 64 GiB here, minutes of work).
  std::string payload(8 << 20, 'p');
  for (size_t i = 0; i < payload.size(); i += 4093) payload[i] = static_cast<char>('a' + i % 26);
  auto br = readerOf("EVENT len=" + std::to_string(payload.size()) + "\n" + payload + "OK\n", 512, 65536);
  auto start = std::chrono::steady_clock::now();
  auto f = readFrame(br);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE(f->payload == payload);
  EXPECT_LT(took, std::chrono::seconds(3));
  auto next = readFrame(br);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->verb, "OK");
}

TEST(Vxmd, ErrorsAndCodedVxmd) {
  base::Error e = base::makeError<vxmdErr>("attach", "nosession", "no session s3");
  EXPECT_EQ(e.text(), "attach: nosession no session s3");
  base::Error coded9 = codedVxmd(base::errorf("wrapped: {}", e), "s3");
  EXPECT_EQ(coded9.text(), "no such chat s3 (vxm chat ls lists them)");
  EXPECT_EQ(exitCodeOf(coded9).first, 9);
  base::Error other = base::makeError<vxmdErr>("kill", "busy", "later");
  EXPECT_EQ(codedVxmd(other, "s3"), other);
  base::Error lost = base::makeError<lostError>(base::newError("EOF"));
  EXPECT_EQ(lost.text(), "the connection to your box dropped and could not be restored: EOF (run vxm again to resume)");
}

TEST(Stream, Jitter) {
  using namespace std::chrono_literals;
  EXPECT_EQ(jitter(0ns), 0ns);
  EXPECT_EQ(jitter(1ns), 1ns);
  for (int i = 0; i < 200; i++) {
    auto two = jitter(2ns);
    EXPECT_TRUE(two == 1ns || two == 2ns);
    auto s = jitter(1s);
    EXPECT_GE(s, 500ms);
    EXPECT_LE(s, 1s);
  }
}

}  // namespace
}  // namespace vxm
