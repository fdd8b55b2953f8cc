/*
 * Checks the codecs against published vectors, the streaming base64 writer against the one-shot
 * encoder, and the strict decoders against malformed text. The crypto tests then cover digests,
 * sealing, signatures and key agreement, mostly by round trips and by changing one input at a
 * time. Results that are dereferenced later are first checked with ASSERT, which ends the test
 * instead of reading an empty value.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace {

// RFC 4648 section 10 vectors, each through every alphabet.
TEST(Codec, RFC4648Vectors) {
  struct row {
    std::string plain, b64, b32, hex;
  } rows[] = {
      {"", "", "", ""},
      {"f", "Zg==", "MY======", "66"},
      {"fo", "Zm8=", "MZXQ====", "666f"},
      {"foo", "Zm9v", "MZXW6===", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
  };
  // Lengths zero to six reach every remainder of base64's three-byte group and base32's five-byte
  // group.
  for (const auto& r : rows) {
    EXPECT_EQ(base::encodeBase64(r.plain), r.b64);
    EXPECT_EQ(base::decodeBase64(r.b64), r.plain);
    EXPECT_EQ(base::encodeBase32(r.plain), r.b32);
    EXPECT_EQ(base::decodeBase32(r.b32), r.plain);
    // Padding is optional when reading base32, so the unpadded form must round-trip too.
    EXPECT_EQ(base::decodeBase32(base::encodeBase32(r.plain, false)), r.plain);
    EXPECT_EQ(base::encodeHex(r.plain), r.hex);
    EXPECT_EQ(base::decodeHex(r.hex), r.plain);
  }
  // Lower case and no padding together.
  EXPECT_EQ(base::decodeBase32("mzxw6ytboi"), "foobar");
}

// A stream in pieces of every small size (and an empty piece now and then) gives the text of
// the whole at once, and the writer starts afresh after finish.
TEST(Codec, Base64InPieces) {
  std::string bytes;
  // 37 is odd, so the first 256 values are all different and every byte value occurs.
  for (int i = 0; i < 301; i++) bytes.push_back(static_cast<char>(i * 37 + 11));
  // The totals leave remainders of zero, one and two after division by three, so each kind of
  // ending is covered.
  for (size_t total : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{100}, bytes.size()}) {
    std::string_view whole(bytes.data(), total);
    for (size_t piece = 1; piece <= 7; piece++) {
      // The prefix shows that the writer appends to the string and leaves what was there alone.
      std::string out = "head:";
      base::base64Writer w(out);
      for (size_t at = 0; at < whole.size(); at += piece) {
        w.add(whole.substr(at, piece));
        // An empty piece must not disturb bytes that are waiting for their triple.
        if (at % 5 == 0) w.add("");
      }
      w.finish();
      EXPECT_EQ(out, "head:" + base::encodeBase64(whole)) << total << " in pieces of " << piece;
      // Reuses the writer: "fo" waits, "o" completes "Zm9v", and "b" is left for finish, which
      // writes "Yg==".
      w.add("fo");
      w.add("o");
      w.add("b");
      w.finish();
      EXPECT_EQ(out, "head:" + base::encodeBase64(whole) + "Zm9vYg==");
    }
  }
}

TEST(Codec, URLAlphabetAndStrictDecoding) {
  // These 24 bits split into 62, 63, 63, 62, the two indexes at which the alphabets differ.
  std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base::encodeBase64(bytes), "+//+");
  EXPECT_EQ(base::encodeBase64URL(bytes), "-__-");
  EXPECT_EQ(base::encodeBase64URL("f"), "Zg");
  EXPECT_EQ(base::decodeBase64URL("Zg"), "f");
  // The URL form is written without padding but reads correct padding as well.
  EXPECT_EQ(base::decodeBase64URL("Zg=="), "f");
  // Texts that are not the form give nothing: wrong alphabet, bad length, stray padding,
  // leftover bits that are not zero (two texts would decode to one value).
  for (std::string_view bad : {"Zg=", "Zm9", "Z===", "Zg==Zg==", "-__-", "Zh==", "Zm9v\n", "a"})
    EXPECT_FALSE(base::decodeBase64(bad)) << bad;
  // The standard alphabet is refused here, just as "-__-" is refused above.
  EXPECT_FALSE(base::decodeBase64URL("+//+"));
  // Three symbols before the padding is a length that no whole number of bytes produces.
  EXPECT_FALSE(base::decodeBase32("MY1====="));
  EXPECT_FALSE(base::decodeHex("abc"));
  EXPECT_FALSE(base::decodeHex("zz"));
}

TEST(Codec, Percent) {
  EXPECT_EQ(base::percentEncode("a b/é~"), "a%20b%2F%C3%A9~");
  // Lower-case hex digits are read too, though the encoder writes upper case.
  EXPECT_EQ(base::percentDecode("a%20b%2f%C3%A9"), "a b/é");
  // The escape at the end is one digit short, so it stays as text while '+' still becomes a space.
  EXPECT_EQ(base::percentDecode("a+b%2", true), "a b%2");
  EXPECT_EQ(base::percentDecode("100%zz"), "100%zz");
  EXPECT_EQ(base::percentDecodeStrict("a%41"), "aA");
  // The same kind of cut-off escape that percentDecode lets through is an error here.
  EXPECT_FALSE(base::percentDecodeStrict("a%4"));
  EXPECT_FALSE(base::percentDecodeStrict("%g0"));
}

// A value put into a path or a query must stay inside its own segment or component.
TEST(Codec, PathSegmentAndQueryEscapes) {
  struct Case {
    std::string_view in, segment, query;
  };
  // The last row gives its length explicitly, because a view made from the bare literal would stop
  // at the leading NUL.
  const Case cases[] = {
      {"card_1", "card_1", "card_1"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"../admin", "..%2Fadmin", "..%2Fadmin"},
      {"x?y#z", "x%3Fy%23z", "x%3Fy%23z"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b", "a%20b", "a+b"},
      {"100%", "100%25", "100%25"},
      {"é", "%C3%A9", "%C3%A9"},
      {std::string_view("\0\r\n", 3), "%00%0D%0A", "%00%0D%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::pathSegmentEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(base::queryEscape(c.in), c.query) << c.in;
  }
}

TEST(Crypto, DigestsAndMacs) {
  EXPECT_EQ(base::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing in pieces must equal hashing the whole, wherever the cut falls.
  base::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hexSum(), base::sha256Hex("abc"));
  // RFC 4231 test case 2.
  EXPECT_EQ(base::encodeHex(base::hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The argument counts random bytes, and each byte becomes two hex digits.
  EXPECT_EQ(base::randomHex(8).size(), 16u);
  // Two equal draws of 16 random bytes are too unlikely to make this test flaky.
  EXPECT_NE(base::randomBytes(16), base::randomBytes(16));
}

TEST(Crypto, SealOpensOnlyWithTheSameKeyAndData) {
  std::string key = base::randomBytes(base::kSealKeySize);
  auto sealed = base::seal(key, "secret", "ad");
  ASSERT_TRUE(sealed);
  // The sealed text carries its nonce and tag, and "secret" takes up its own six bytes, so nothing
  // else is added.
  EXPECT_EQ(sealed->size(), base::kSealNonceSize + 6 + base::kSealTagSize);
  EXPECT_EQ(base::open(key, *sealed, "ad"), "secret");
  // The associated data is not secret, but it is authenticated: opening with different data must
  // fail like a wrong key.
  EXPECT_FALSE(base::open(key, *sealed, "other"));
  EXPECT_FALSE(base::open(base::randomBytes(32), *sealed, "ad"));
  std::string flipped = *sealed;
  // A single changed bit at the end is enough to make opening fail.
  flipped.back() ^= 1;
  EXPECT_FALSE(base::open(key, flipped, "ad"));
  // Input cut short must be refused, not read past its end.
  EXPECT_FALSE(base::open(key, sealed->substr(0, 20), "ad"));
  // A key of the wrong length is reported as a failure and yields no sealed text.
  EXPECT_FALSE(base::seal("short", "x"));
}

TEST(Crypto, SignaturesAndAgreement) {
  auto k = base::ed25519Generate();
  auto sig = base::ed25519Sign(k.secret, "msg");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(base::ed25519Verify(k.pub, "msg", *sig));
  EXPECT_FALSE(base::ed25519Verify(k.pub, "msh", *sig));
  auto seeded = base::ed25519FromSeed(std::string(32, '\x01'));
  ASSERT_TRUE(seeded);
  // The key pair is a pure function of its seed, so the same seed gives the same public key.
  EXPECT_EQ(base::ed25519FromSeed(std::string(32, '\x01'))->pub, seeded->pub);

  auto a = base::x25519Generate(), b = base::x25519Generate();
  EXPECT_EQ(base::x25519Public(a.secret), a.pub);
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  EXPECT_EQ(base::x25519(a.secret, b.pub), base::x25519(b.secret, a.pub));
  EXPECT_FALSE(base::x25519(a.secret, std::string(32, '\0')));
}

}  // namespace

TEST(Base64Lax, BothAlphabetsPaddingAndLineBreaksReadTheSame) {
  const std::string bytes = "\xfb\xff\xfe hello";
  const std::string std64 = base::encodeBase64(bytes);
  EXPECT_EQ(base::decodeBase64Lax(std64), bytes);
  EXPECT_EQ(base::decodeBase64Lax(base::encodeBase64URL(bytes)), bytes);
  std::string broken;
  // Puts a line break before every third character, so breaks fall inside the groups of four as
  // well as between them.
  for (size_t i = 0; i < std64.size(); i++) broken += (i % 3 == 0 ? "\r\n" : "") + std::string(1, std64[i]);
  EXPECT_EQ(base::decodeBase64Lax(broken), bytes);
  EXPECT_EQ(base::decodeBase64Lax(""), "");
}
