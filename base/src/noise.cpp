/*
 * Runs the Noise handshake patterns XX, XXpsk3 and X over X25519, ChaCha20-Poly1305 and SHA-256.
 * start() sets up the transcript hash h_ and chaining key ck_; the two sides then take turns with
 * write() and read(), which walk the token list of the current step. Both sides must mix the same
 * values in the same order, or the next authenticated field fails to open. After the last step
 * split() turns ck_ into one cipher per direction. An error in the middle of a message ends the
 * handshake for good.
 */
#include "base/noise.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"

namespace base {
namespace {

// 32 bytes is the length of private, public, pre-shared and cipher keys alike; 16 is what the
// Poly1305 tag adds to a message.
constexpr size_t kKey = 32, kTag = 16;

// Four zero bytes, then the counter in little-endian order.
struct nonceOf {
  // For n = 258 (0x102), b[4] is 2, b[5] is 1 and the rest stay zero. The loop writes up to b[11],
  // so the nonce size must be at least 12.
  explicit nonceOf(uint64_t n) {
    for (int i = 0; i < 8; i++) b[4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  // The view points into this object, so a temporary nonceOf is good only until the end of the
  // full expression that uses it.
  operator std::string_view() const { return {b, sizeof b}; }
  char b[kAeadNonceSize] = {};
};

}  // namespace

std::string noiseProtocolName(noisePattern p) {
  const char* name = p == noisePattern::XX ? "XX" : p == noisePattern::XXpsk3 ? "XXpsk3" : "X";
  return std::string("Noise_") + name + "_25519_ChaChaPoly_SHA256";
}

// The source gives up its key: two ciphers holding the same key and counter would encrypt
// different messages under one nonce.
noiseCipher::noiseCipher(noiseCipher&& o) noexcept : k_(std::move(o.k_)), n_(o.n_) { o.k_.clear(); }

noiseCipher& noiseCipher::operator=(noiseCipher&& o) noexcept {
  // Without this test a self-assignment would wipe the key it is about to keep.
  if (this != &o) {
    wipe(k_);
    k_ = std::move(o.k_);
    o.k_.clear();
    n_ = o.n_;
  }
  return *this;
}

noiseCipher::~noiseCipher() { wipe(k_); }

// The counter restarts at zero, so the key must be a new one, or nonces repeat. It must not be a
// view into k_, which is wiped first.
void noiseCipher::init(std::string_view key) {
  wipe(k_);
  k_.assign(key);
  n_ = 0;
}

// Before a key is set the bytes pass through unchanged, as the early handshake needs. With a key,
// out must have room for plain.size() + 16 bytes. The counter moves only after a successful seal,
// and its largest value is never used as a nonce.
Result<size_t> noiseCipher::encryptTo(std::string_view ad, std::string_view plain, char* out) {
  if (!hasKey()) {
    std::copy(plain.begin(), plain.end(), out);
    return plain.size();
  }
  if (n_ == UINT64_MAX) return std::unexpected(newError("noise: the nonces are used up"));
  if (Error e = chachaSealTo(k_, nonceOf(n_), plain, ad, out)) return std::unexpected(e);
  n_++;
  return plain.size() + kTag;
}

Result<size_t> noiseCipher::decryptTo(std::string_view ad, std::string_view message, char* out) {
  if (!hasKey()) {
    std::copy(message.begin(), message.end(), out);
    return message.size();
  }
  if (n_ == UINT64_MAX) return std::unexpected(newError("noise: the nonces are used up"));
  // A message that fails to open leaves n_ alone, so the genuine message with that nonce can still
  // be decrypted afterwards.
  if (Error e = chachaOpenTo(k_, nonceOf(n_), message, ad, out)) return std::unexpected(e);
  n_++;
  return message.size() - kTag;
}

Result<std::string> noiseCipher::encrypt(std::string_view ad, std::string_view plain) {
  std::string out(plain.size() + (hasKey() ? kTag : 0), '\0');
  auto n = encryptTo(ad, plain, out.data());
  if (!n) return std::unexpected(n.error());
  return out;
}

Result<std::string> noiseCipher::decrypt(std::string_view ad, std::string_view message) {
  // This has to come before the subtraction below: 10 - 16 in size_t would wrap to an enormous
  // length.
  if (hasKey() && message.size() < kTag)
    return std::unexpected(newError("chacha20-poly1305: the message is cut short"));
  std::string out(message.size() - (hasKey() ? kTag : 0), '\0');
  auto n = decryptTo(ad, message, out.data());
  if (!n) return std::unexpected(n.error());
  return out;
}

// One inner list per handshake message, indexed by step_. Token order matters: ee comes before s
// in the second XX message so that the static key travels encrypted, and es follows s because the
// reader learns that key from it.
const std::vector<std::vector<noiseHandshake::tok>>& noiseHandshake::steps() const {
  using enum tok;
  static const std::vector<std::vector<tok>> xx{{e}, {e, ee, s, es}, {s, se}};
  static const std::vector<std::vector<tok>> xxpsk3{{e}, {e, ee, s, es}, {s, se, psk}};
  static const std::vector<std::vector<tok>> x{{e, es, s, ss}};
  return pattern_ == noisePattern::XX ? xx : pattern_ == noisePattern::XXpsk3 ? xxpsk3 : x;
}

Result<noiseHandshake> noiseHandshake::start(const noiseConfig& cfg) {
  if (!cryptoReady()) return std::unexpected(newError("the crypto library did not start"));
  if (cfg.staticPriv.size() != kKey) return std::unexpected(newError("noise: the static key is not 32 bytes"));
  if (cfg.pattern == noisePattern::XXpsk3 && cfg.psk.size() != kKey)
    return std::unexpected(newError("noise: the pre-shared key is not 32 bytes"));
  if (cfg.pattern == noisePattern::X && cfg.initiator && cfg.remoteStatic.size() != kKey)
    return std::unexpected(newError("noise: the responder's key is not 32 bytes"));
  noiseHandshake h;
  h.pattern_ = cfg.pattern;
  h.initiator_ = cfg.initiator;
  h.s_ = cfg.staticPriv;
  auto pub = x25519Public(h.s_);
  if (!pub) return std::unexpected(pub.error());
  h.spub_ = *pub;
  h.psk_ = cfg.psk;
  std::string name = noiseProtocolName(cfg.pattern);
  // The XX name is exactly 32 bytes and is used as it is, the X name is 31 and gets one zero byte,
  // and the XXpsk3 name, at 36, is hashed.
  if (name.size() <= 32) {
    h.h_ = name;
    h.h_.resize(32, '\0');
  } else {
    h.h_ = sha256(name);
  }
  h.ck_ = h.h_;
  // ck_ was copied before this, so the prologue enters only the hash. It is mixed in even when
  // empty, and a prologue that differs between the sides shows up as a failed authentication.
  h.mixHash(cfg.prologue);
  if (cfg.pattern == noisePattern::X) {
    // The responder's static key is known beforehand: a pre-message of the pattern.
    if (cfg.initiator) h.rs_ = cfg.remoteStatic;
    // Both sides mix the same value, the responder's public key: the initiator from its
    // configuration, the responder from its own key pair.
    h.mixHash(cfg.initiator ? h.rs_ : h.spub_);
  }
  return h;
}

// The key inside cs_ is wiped by the destructor of noiseCipher.
noiseHandshake::~noiseHandshake() {
  wipe(ck_);
  wipe(s_);
  wipe(e_);
  wipe(psk_);
  wipe(fixedE_);
}

void noiseHandshake::mixHash(std::string_view data) { h_ = sha256(h_ + std::string(data)); }

// The first output replaces the chaining key and the second becomes the cipher key, which also
// sets the nonce counter back to zero.
void noiseHandshake::mixKey(std::string_view ikm) {
  auto o = hkdfSha256(ck_, ikm, 2);
  ck_ = o[0];
  cs_.init(o[1]);
  wipe(o[1]);
}

// Like mixKey, but a third output goes into the hash, which ties the transcript to the pre-shared
// key as well.
void noiseHandshake::mixKeyAndHash(std::string_view ikm) {
  auto o = hkdfSha256(ck_, ikm, 3);
  ck_ = o[0];
  mixHash(o[1]);
  cs_.init(o[2]);
  wipe(o[2]);
}

// h_ as it stands before this field is the associated data; the ciphertext is mixed in afterwards.
// The reader does the same with the bytes it received, not with the plaintext, so both hashes stay
// equal.
Result<std::string> noiseHandshake::encryptAndHash(std::string_view plain) {
  auto c = cs_.encrypt(h_, plain);
  if (c) mixHash(*c);
  return c;
}

Result<std::string> noiseHandshake::decryptAndHash(std::string_view data) {
  auto p = cs_.decrypt(h_, data);
  if (p) mixHash(data);
  return p;
}

Error noiseHandshake::dh(std::string_view priv, std::string_view pub) {
  auto shared = x25519(priv, pub);
  if (!shared) return shared.error();
  mixKey(*shared);
  wipe(*shared);
  return {};
}

Result<std::string> noiseHandshake::write(std::string_view payload) {
  if (failed_) return std::unexpected(newError("noise: the handshake failed before"));
  // myTurn() also has to be false once the pattern is finished, because step_ indexes steps()
  // below.
  if (!myTurn()) return std::unexpected(newError("noise: it is not this side's turn to write"));
  bool psk = pattern_ == noisePattern::XXpsk3;
  std::string out;
  // By now h_, ck_ or cs_ may be half advanced, so the message cannot be retried. The two refusals
  // above change nothing and leave the handshake usable.
  auto fail = [&](Error err) -> Result<std::string> {
    failed_ = true;
    return std::unexpected(std::move(err));
  };
  for (tok t : steps()[step_]) {
    switch (t) {
      case tok::e: {
        // An ephemeral key set beforehand makes the output repeatable; otherwise a new pair is
        // generated for the message.
        if (!fixedE_.empty()) {
          e_ = fixedE_;
          auto p = x25519Public(e_);
          if (!p) return fail(p.error());
          epub_ = *p;
        } else {
          auto k = x25519Generate();
          e_ = k.secret;
          epub_ = k.pub;
        }
        out += epub_;
        mixHash(epub_);
        if (psk) mixKey(epub_);
        break;
      }
      case tok::s: {
        auto c = encryptAndHash(spub_);
        if (!c) return fail(c.error());
        out += *c;
        break;
      }
      case tok::ee:
        if (auto err = dh(e_, re_)) return fail(err);
        break;
      case tok::es:
        // The first letter is the initiator's key and the second the responder's. Each side
        // combines its own private half with the peer's public half and gets the same secret.
        if (auto err = initiator_ ? dh(e_, rs_) : dh(s_, re_)) return fail(err);
        break;
      case tok::se:
        if (auto err = initiator_ ? dh(s_, re_) : dh(e_, rs_)) return fail(err);
        break;
      case tok::ss:
        if (auto err = dh(s_, rs_)) return fail(err);
        break;
      case tok::psk: mixKeyAndHash(psk_); break;
    }
  }
  auto c = encryptAndHash(payload);
  if (!c) return fail(c.error());
  out += *c;
  if (out.size() > kNoiseMaxMessage) return fail(newError("noise: the message is too long"));
  step_++;
  return out;
}

Result<std::string> noiseHandshake::read(std::string_view message) {
  if (failed_) return std::unexpected(newError("noise: the handshake failed before"));
  if (done() || myTurn()) return std::unexpected(newError("noise: no message of the peer is due"));
  auto fail = [&](std::string_view why) -> Result<std::string> {
    failed_ = true;
    return std::unexpected(newError(std::string("noise: ") + std::string(why)));
  };
  if (message.size() > kNoiseMaxMessage) return fail("the message is too long");
  bool psk = pattern_ == noisePattern::XXpsk3;
  std::string_view rest = message;
  for (tok t : steps()[step_]) {
    switch (t) {
      case tok::e:
        if (rest.size() < kKey) return fail("the message is cut short");
        re_.assign(rest.substr(0, kKey));
        rest.remove_prefix(kKey);
        mixHash(re_);
        if (psk) mixKey(re_);
        break;
      case tok::s: {
        // The field is 48 bytes once a cipher key exists and 32 before that. In these three
        // patterns a key agreement always comes before s, so it is 48.
        size_t n = kKey + (cs_.hasKey() ? kTag : 0);
        if (rest.size() < n) return fail("the message is cut short");
        auto p = decryptAndHash(rest.substr(0, n));
        if (!p) return fail("the static key failed authentication");
        rs_ = *p;
        rest.remove_prefix(n);
        break;
      }
      case tok::ee:
        if (dh(e_, re_)) return fail("a key agreement failed");
        break;
      case tok::es:
        if (initiator_ ? dh(e_, rs_) : dh(s_, re_)) return fail("a key agreement failed");
        break;
      case tok::se:
        if (initiator_ ? dh(s_, re_) : dh(e_, rs_)) return fail("a key agreement failed");
        break;
      case tok::ss:
        if (dh(s_, rs_)) return fail("a key agreement failed");
        break;
      case tok::psk: mixKeyAndHash(psk_); break;
    }
  }
  // Whatever the tokens did not consume is the payload. In the first XX message no key is set yet,
  // so it is returned as it came.
  auto p = decryptAndHash(rest);
  if (!p) return fail("the payload failed authentication");
  step_++;
  return p;
}

Result<noiseTransport> noiseHandshake::split() {
  if (failed_ || !done()) return std::unexpected(newError("noise: the handshake is not finished"));
  auto o = hkdfSha256(ck_, "", 2);
  noiseTransport t;
  // The roles swap the two outputs, so what one side sends with is what the other receives with.
  t.send.init(initiator_ ? o[0] : o[1]);
  t.recv.init(initiator_ ? o[1] : o[0]);
  wipe(o[0]);
  wipe(o[1]);
  t.hash = h_;
  t.remoteStatic = rs_;
  return t;
}

}  // namespace base
