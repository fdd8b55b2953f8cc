#include "base/crypto.h"

#include <gtest/gtest.h>

#include "aead.h"
#include "base/codec.h"

// Published answers for the primitives codec_test.cpp does not check against one: the library is
// reached through a table of entry points filled by name, so a slot bound to the wrong
// function shows here.
namespace base {
namespace {

std::string unhex(std::string_view s) { return decodeHex(s).value_or("not hex"); }

TEST(Crypto, Ed25519KnownAnswerAndVerify) {
  // RFC 8032, test 1: the empty message.
  auto k = ed25519FromSeed(unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(encodeHex(k->pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = ed25519Sign(k->secret, "");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(encodeHex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
            "5bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(k->pub, "", *sig));
  EXPECT_FALSE(ed25519Verify(k->pub, "x", *sig));
}

TEST(Crypto, X25519KnownAnswer) {
  // RFC 7748, section 6.1.
  std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = x25519Public(alice);
  auto bobPub = x25519Public(bob);
  ASSERT_TRUE(alicePub.has_value() && bobPub.has_value());
  EXPECT_EQ(encodeHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(encodeHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto shared = x25519(alice, *bobPub);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(encodeHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519(alice, std::string(32, '\0')).has_value());  // low order
}

TEST(Crypto, ChaChaKnownAnswerAndTamper) {
  // RFC 8439, section 2.8.2.
  std::string key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = unhex("070000004041424344454647");
  std::string ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  auto sealed = chachaSeal(key, nonce, plain, ad);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(encodeHex(sealed->substr(sealed->size() - kAeadTagSize)), "1ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(encodeHex(sealed->substr(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(chachaOpen(key, nonce, *sealed, ad).value_or("failed"), plain);
  std::string flipped = *sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(chachaOpen(key, nonce, flipped, ad).has_value());
}

// Long messages are sealed by OpenSSL and short ones by libsodium: the two give the same bytes,
// each opens the other's, in place as the channel opens its frames, and a forged message
// leaves none of its plaintext behind.
TEST(Crypto, ChaChaLongAndShortMessagesAgree) {
  ASSERT_TRUE(bulk::ready());
  std::string key = randomBytes(32), nonce = randomBytes(kAeadNonceSize), ad = "head";
  for (size_t size : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{16368}, size_t{1} << 20}) {
    SCOPED_TRACE(size);
    std::string plain = randomBytes(size);
    std::string bySodium(size + kAeadTagSize, '\0'), byBulk(size + kAeadTagSize, '\0');
    ASSERT_FALSE(chachaSealSodium(key, nonce, plain, ad, bySodium.data()));
    ASSERT_FALSE(bulk::chachaSealTo(key, nonce, plain, ad, byBulk.data()));
    EXPECT_EQ(bySodium, byBulk);
    EXPECT_EQ(chachaSeal(key, nonce, plain, ad).value_or(""), bySodium);

    std::string opened = bySodium;
    ASSERT_FALSE(bulk::chachaOpenTo(key, nonce, opened, ad, opened.data()));
    EXPECT_TRUE(opened.starts_with(plain));
    opened = byBulk;
    ASSERT_FALSE(chachaOpenSodium(key, nonce, opened, ad, opened.data()));
    EXPECT_TRUE(opened.starts_with(plain));

    if (size == 0) continue;
    std::string forged = byBulk;
    forged[size / 2] ^= 1;
    EXPECT_TRUE(bulk::chachaOpenTo(key, nonce, forged, ad, forged.data()));
    EXPECT_EQ(forged.substr(0, size), std::string(size, '\0'));
    EXPECT_TRUE(chachaOpenTo(key, nonce, byBulk, "other head", forged.data()));
  }
  std::string out(64, '\0');
  EXPECT_TRUE(bulk::chachaSealTo(key, nonce.substr(1), "x", "", out.data()));
  EXPECT_TRUE(bulk::chachaOpenTo(key, nonce, "short", "", out.data()));
}

// Long inputs are hashed by OpenSSL and short ones by libsodium: the same digests, whole or in
// pieces that split its 64-byte blocks anywhere.
TEST(Crypto, Sha256LongAndShortInputsAgree) {
  // FIPS 180-2, appendix B.3: a million times "a".
  const std::string million(1000000, 'a');
  const std::string want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  for (uint64_t expected : {uint64_t{0}, kBulkDigest}) {
    SCOPED_TRACE(expected);
    Sha256 h(expected);
    for (size_t at = 0, step = 1; at < million.size(); at += step, step = step * 3 + 1)
      h.update(std::string_view(million).substr(at, step));
    EXPECT_EQ(h.hexSum(), want);
  }
  ASSERT_TRUE(bulk::ready());
  for (size_t size : {size_t{0}, size_t{55}, size_t{64}, size_t(kBulkDigest) - 1, size_t(kBulkDigest) + 3}) {
    SCOPED_TRACE(size);
    const std::string data = randomBytes(size);
    Sha256 small, big(kBulkDigest);
    small.update(data);
    big.update(data.substr(0, size / 3));
    big.update(data.substr(size / 3));
    const std::string bySodium = small.sum();
    EXPECT_EQ(big.sum(), bySodium);
    EXPECT_EQ(sha256(data), bySodium);
  }
  // One given up before its sum frees what it holds (the sanitizer build sees a leak).
  Sha256 unfinished(kBulkDigest);
  unfinished.update("abc");
}

TEST(Crypto, ComparesAndWipes) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  std::string s = "a secret";
  wipe(s);
  EXPECT_TRUE(s.empty());
}

}  // namespace
}  // namespace base
