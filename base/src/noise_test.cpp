/*
 * Plays both roles of the handshake against published vectors, then checks that altered messages
 * and unequal pre-shared keys are refused. side() builds one party from a vector, with its
 * ephemeral key fixed so that the output can be compared byte for byte. The remaining tests use
 * fresh random keys and look only at success or failure.
 */
#include "base/noise.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"

namespace base {
namespace {

// A vector leaves out what its pattern does not use; such a key reads as an empty string, which
// start() accepts where the value is not needed.
std::string hex(const nlohmann::json& v, const char* key) {
  if (!v.contains(key)) return {};
  return *decodeHex(v[key].get<std::string>());
}

// If the file cannot be read, the fallback "{}" gives a null value of size 0, and the caller's
// check for three vectors stops the test.
nlohmann::json vectors() {
  auto text = readFile(NOISE_VECTORS);
  EXPECT_TRUE(text.has_value());
  auto v = jsonParse(text.value_or("{}"));
  return v ? (*v)["vectors"] : nlohmann::json::array();
}

// XX is the fallback, so an unknown protocol name would be played as XX and fail on its bytes.
noisePattern patternOf(const std::string& name) {
  if (name == noiseProtocolName(noisePattern::XXpsk3)) return noisePattern::XXpsk3;
  if (name == noiseProtocolName(noisePattern::X)) return noisePattern::X;
  return noisePattern::XX;
}

noiseHandshake side(const nlohmann::json& v, bool initiator) {
  const char* pfx = initiator ? "init_" : "resp_";
  noiseConfig cfg;
  cfg.pattern = patternOf(v["protocol_name"]);
  cfg.initiator = initiator;
  cfg.prologue = hex(v, (std::string(pfx) + "prologue").c_str());
  cfg.staticPriv = hex(v, (std::string(pfx) + "static").c_str());
  cfg.remoteStatic = hex(v, (std::string(pfx) + "remote_static").c_str());
  auto psks = v.value(std::string(pfx) + "psks", nlohmann::json::array());
  if (!psks.empty()) cfg.psk = *decodeHex(psks[0].get<std::string>());
  auto h = noiseHandshake::start(cfg);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().text());
  std::string e = hex(v, (std::string(pfx) + "ephemeral").c_str());
  // This must come before the first write(), which is where the ephemeral key is chosen.
  if (!e.empty()) noiseTestHook::fixEphemeral(*h, e);
  return std::move(*h);
}

// Every published vector, played by both roles: the writer's bytes must equal the vector's
// ciphertext and the reader must get the payload back, in the handshake and after the split.
TEST(Noise, PublishedVectorsByteForByte) {
  auto all = vectors();
  ASSERT_EQ(all.size(), 3u);
  for (const auto& v : all) {
    SCOPED_TRACE(v["protocol_name"].get<std::string>());
    bool oneWay = patternOf(v["protocol_name"]) == noisePattern::X;
    auto init = side(v, true);
    auto resp = side(v, false);
    std::optional<noiseTransport> ti, tr;
    size_t i = 0;
    for (const auto& m : v["messages"]) {
      SCOPED_TRACE(i);
      std::string payload = hex(m, "payload"), want = hex(m, "ciphertext");
      if (!init.done()) {
        bool fromInit = init.myTurn();
        auto& w = fromInit ? init : resp;
        auto& r = fromInit ? resp : init;
        auto got = w.write(payload);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(encodeHex(*got), encodeHex(want));
        // The reader gets the vector's ciphertext rather than the writer's output, so a mistake
        // shared by both sides cannot cancel out.
        auto back = r.read(want);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(*back, payload);
        // Both sides must finish on the same message. split() is called here because the rest of
        // the vector's messages are transport messages.
        if (init.done()) {
          ASSERT_TRUE(resp.done());
          EXPECT_EQ(encodeHex(init.hash()), v["handshake_hash"].get<std::string>());
          EXPECT_EQ(encodeHex(resp.hash()), v["handshake_hash"].get<std::string>());
          ti.emplace(std::move(*init.split()));
          tr.emplace(std::move(*resp.split()));
        }
      } else {
        // Transport: two-way patterns alternate, starting with the responder after XX's three
        // messages; the one-way X only ever sends from the initiator.
        bool fromInit = oneWay || (i % 2 == 0);
        auto& w = fromInit ? *ti : *tr;
        auto& r = fromInit ? *tr : *ti;
        auto got = w.send.encrypt("", payload);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(encodeHex(*got), encodeHex(want));
        auto back = r.recv.decrypt("", want);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, payload);
      }
      i++;
    }
    // Guards the dereferences below, in case a vector ends before its handshake does.
    ASSERT_TRUE(ti.has_value());
    EXPECT_EQ(ti->remoteStatic, *x25519Public(hex(v, "resp_static")));
    EXPECT_EQ(tr->remoteStatic, *x25519Public(hex(v, "init_static")));
  }
}

// A flipped byte anywhere in a handshake message fails the reader, and a failed handshake
// stays failed.
TEST(Noise, TamperedMessagesFail) {
  auto a = x25519Generate(), b = x25519Generate();
  for (auto pattern : {noisePattern::XX, noisePattern::XXpsk3, noisePattern::X}) {
    SCOPED_TRACE(noiseProtocolName(pattern));
    std::string psk = pattern == noisePattern::XXpsk3 ? randomBytes(32) : "";
    // The fields are pattern, initiator, prologue, own private key, peer's public key and
    // pre-shared key. Only X needs the peer's key in advance; start() does not use it for the
    // other two.
    auto init = noiseHandshake::start({pattern, true, "p", a.secret, b.pub, psk});
    auto resp = noiseHandshake::start({pattern, false, "p", b.secret, "", psk});
    ASSERT_TRUE(init && resp);
    auto m = init->write("hello");
    ASSERT_TRUE(m.has_value());
    if (pattern == noisePattern::X) {
      std::string bad = *m;
      // Bytes 0 to 31 are the ephemeral key and 32 to 79 the encrypted static key, so byte 40
      // breaks the static key's authentication.
      bad[40] ^= 1;
      EXPECT_FALSE(resp->read(bad).has_value());
      // Even the genuine message is refused now, since the failure was recorded.
      EXPECT_FALSE(resp->read(*m).has_value());
      continue;
    }
    ASSERT_TRUE(resp->read(*m).has_value());
    auto m2 = resp->write("");
    ASSERT_TRUE(m2.has_value());
    std::string bad = *m2;
    // The payload is empty, so the last byte belongs to its 16-byte tag.
    bad.back() ^= 1;
    EXPECT_FALSE(init->read(bad).has_value());
    EXPECT_FALSE(init->read(*m2).has_value());
  }
}

// XXpsk3 with different pre-shared keys fails at the third message.
TEST(Noise, WrongPreSharedKeyFails) {
  auto a = x25519Generate(), b = x25519Generate();
  auto init = noiseHandshake::start({noisePattern::XXpsk3, true, "", a.secret, "", randomBytes(32)});
  auto resp = noiseHandshake::start({noisePattern::XXpsk3, false, "", b.secret, "", randomBytes(32)});
  ASSERT_TRUE(init && resp);
  ASSERT_TRUE(resp->read(*init->write("")).has_value());
  ASSERT_TRUE(init->read(*resp->write("")).has_value());
  // The psk token comes last in the third message, after s and se. The static key therefore still
  // opens, and it is the payload that fails.
  EXPECT_FALSE(resp->read(*init->write("")).has_value());
}

}  // namespace
}  // namespace base
