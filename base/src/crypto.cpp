// libsodium is opened at the first use, like the TLS and HTTP libraries: most runs of vxm (a
// hook, a contained command, a credential request) never hash, seal or sign, and the library
// is linked to bind all its names at load, about 200 symbol lookups that every start paid for.
#include "base/crypto.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "aead.h"
#include "base/codec.h"
#include "plat/dl.h"

namespace base {
namespace {

// clang-format off
#define VEXMOOR_SODIUM_ENTRIES(X)                                                                     \
  X(sodium_init) X(sodium_memcmp) X(sodium_memzero) X(randombytes_buf)                                \
  X(crypto_hash_sha256) X(crypto_hash_sha256_init) X(crypto_hash_sha256_update)                        \
  X(crypto_hash_sha256_final) X(crypto_auth_hmacsha256_init) X(crypto_auth_hmacsha256_update)         \
  X(crypto_auth_hmacsha256_final) X(crypto_aead_xchacha20poly1305_ietf_encrypt)                        \
  X(crypto_aead_xchacha20poly1305_ietf_decrypt) X(crypto_aead_chacha20poly1305_ietf_encrypt)          \
  X(crypto_aead_chacha20poly1305_ietf_decrypt) X(crypto_sign_keypair) X(crypto_sign_seed_keypair)     \
  X(crypto_sign_detached) X(crypto_sign_verify_detached) X(crypto_scalarmult_base) X(crypto_scalarmult)
// clang-format on

struct sodiumApi {
// The type comes from the declaration in sodium.h, so calls through a slot are checked like direct
// calls. decltype does not evaluate its operand, so naming the function here adds no link-time
// reference to it.
#define VEXMOOR_SODIUM_SLOT(name) decltype(&::name) name = nullptr;
  // The slots and the binding in loaded() expand the same list, so a new entry point is added in
  // one place.
  VEXMOOR_SODIUM_ENTRIES(VEXMOOR_SODIUM_SLOT)
#undef VEXMOOR_SODIUM_SLOT
  std::string error;
};

constexpr const char* kSodiumLibrary = "libsodium.so.23";

// Runs the load once, on first use, even when several threads arrive together, and keeps a failure
// for the rest of the run. It returns on failure instead of ending the program, so that
// cryptoReady and notReady can report the reason.
const sodiumApi& loaded() {
  static const sodiumApi api = [] {
    sodiumApi a;
    plat::Library lib = plat::openLibrary(kSodiumLibrary);
    // The slots are still null on this path, so error must be looked at before a slot is called.
    if (!lib.valid()) {
      a.error = lib.error;
      return a;
    }
#define VEXMOOR_SODIUM_BIND(name) plat::bindSymbol(lib, #name, a.name, a.error);
    VEXMOOR_SODIUM_ENTRIES(VEXMOOR_SODIUM_BIND)
#undef VEXMOOR_SODIUM_BIND
    return a;
  }();
  return api;
}

// The entry points. Most of the calls here have no way to report a failure (a digest, a wipe),
// so a library that cannot be loaded ends the program as the loader would have ended it at
// start, with its reason.
const sodiumApi& sodium() {
  // The functions below call through this rather than loaded(), which is what keeps them from
  // calling a null slot.
  const sodiumApi& a = loaded();
  if (!a.error.empty()) {
    std::fputs(fmt::format("the crypto library could not be loaded: {}\n", a.error).c_str(), stderr);
    // _Exit skips static destructors and atexit handlers, so no cleanup code runs in a process
    // that lacks its crypto.
    std::_Exit(127);
  }
  return a;
}

// The pointer carries no length, so each call passes the size beside it or checks it first.
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Chosen for a non-const string, mostly an output buffer. The string must already have its full
// size, since the library writes through the pointer and cannot grow it.
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sha256 keeps this state as raw bytes in state_ and casts them, so a state that outgrew them has
// to stop the build.
static_assert(sizeof(crypto_hash_sha256_state) <= 256, "Sha256 state buffer too small");
// Output buffers are sized with kAeadTagSize while libsodium writes ABYTES, so the two must agree.
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);

// Called once cryptoReady has said no. It tells a library that did not load from one whose
// sodium_init failed.
Error notReady() {
  if (!loaded().error.empty()) return newError("the crypto library could not be loaded: " + loaded().error);
  return newError("the crypto library did not start");
}

}  // namespace

bool cryptoReady() {
  // The order matters: after a failed load the sodium_init slot may be null. sodium_init gives 0
  // the first time, 1 if it had already run and -1 on failure, hence the test for >= 0.
  static const bool ok = loaded().error.empty() && loaded().sodium_init() >= 0;
  return ok;
}

std::string randomBytes(size_t n) {
  // Called for its effect, so that sodium_init runs before the generator is used. If the library
  // did not load, sodium() below ends the program and no caller receives the zero-filled string.
  cryptoReady();
  std::string out(n, '\0');
  sodium().randombytes_buf(out.data(), out.size());
  return out;
}

// n counts bytes, not digits: randomHex(16) gives 32 characters.
std::string randomHex(size_t n) { return encodeHex(randomBytes(n)); }

// A long input goes to OpenSSL, whose SHA-256 uses the processor's SHA instructions: about
// 1.7 GB/s here against libsodium's 0.23 GB/s. Loading and starting its library costs one or
// two milliseconds, what libsodium spends on half a megabyte, so short inputs stay where they
// are. The two give the same digest.
std::string sha256(std::string_view data) {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  // A null from sha256Start is no error: the long input falls through to libsodium and only speed
  // is lost.
  if (data.size() >= kBulkDigest)
    if (bulk::Digest* d = bulk::sha256Start()) {
      bulk::sha256Update(d, data);
      bulk::sha256Finish(d, out.data());
      return out;
    }
  sodium().crypto_hash_sha256(u8(out), u8(data), data.size());
  return out;
}

std::string sha256Hex(std::string_view data) { return encodeHex(sha256(data)); }

Sha256::Sha256() { sodium().crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data())); }

// The size expected is a hint that picks the library. A wrong guess costs time but does not change
// the digest. If OpenSSL cannot start, bulk_ stays null and libsodium's state is set up instead,
// so one of the two is ready for update.
Sha256::Sha256(uint64_t expected) {
  if (expected >= kBulkDigest) bulk_ = bulk::sha256Start();
  if (!bulk_) sodium().crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

Sha256::~Sha256() {
  // Only a hash dropped before its sum still holds bulk_ here. libsodium's state lives inside the
  // object and needs no release.
  if (bulk_) bulk::sha256Free(bulk_);
}

void Sha256::update(std::string_view data) {
  // The library is fixed at construction, since neither can continue from the other's
  // half-finished state.
  if (bulk_) return bulk::sha256Update(bulk_, data);
  sodium().crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), u8(data), data.size());
}

// Ends the hash, so call it once and after the last update. With OpenSSL, bulk_ is null afterwards
// and a later update would go to a libsodium state that was never initialised.
std::string Sha256::sum() {
  std::string out(crypto_hash_sha256_BYTES, '\0');
  if (bulk_) {
    bulk::sha256Finish(bulk_, out.data());
    // Cleared so that the destructor does not pass the finished digest to sha256Free.
    bulk_ = nullptr;
    return out;
  }
  sodium().crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), u8(out));
  return out;
}

std::string Sha256::hexSum() { return encodeHex(sum()); }

std::string hmacSha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state st;
  // The three-step form takes a key of any length, where libsodium's one-call form wants exactly
  // 32 bytes. hkdfSha256 relies on this for its salt.
  sodium().crypto_auth_hmacsha256_init(&st, u8(key), key.size());
  sodium().crypto_auth_hmacsha256_update(&st, u8(message), message.size());
  std::string out(crypto_auth_hmacsha256_BYTES, '\0');
  sodium().crypto_auth_hmacsha256_final(&st, u8(out));
  // The state is derived from the key, so it is cleared before its stack space is used again.
  sodium().sodium_memzero(&st, sizeof st);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first, because sodium_memcmp reads the same count from both sides; the time
  // therefore hides the contents but not the length. Two empty strings are equal without loading
  // the library.
  return a.size() == b.size() && (a.empty() || sodium().sodium_memcmp(a.data(), b.data(), a.size()) == 0);
}

void wipe(std::string& secret) {
  // Must come before clear(), which sets the size to zero and leaves the bytes in memory. A plain
  // memset could be optimised away, sodium_memzero is not. Copies held elsewhere, or left behind
  // when the string grew, are not reached.
  if (!secret.empty()) sodium().sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// The result is nonce, ciphertext and tag in one string, which is the layout open() takes apart.
// With the 24-byte nonce and 16-byte tag of XChaCha20-Poly1305, 100 bytes of text become 140. ad
// is authenticated but not stored, so open() must be given the same bytes.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view ad) {
  if (!cryptoReady()) return std::unexpected(notReady());
  if (key.size() != kSealKeySize) return std::unexpected(newError("seal: the key is not 32 bytes"));
  // A fresh random nonce for each call; at 24 bytes a repeat under one key is too unlikely to need
  // a counter.
  std::string out = randomBytes(kSealNonceSize);
  // Growing the string keeps the nonce at its front. The encryption then reads the nonce from
  // there and writes behind it, so the two ranges do not overlap.
  out.resize(kSealNonceSize + plain.size() + kSealTagSize);
  unsigned long long len = 0;
  sodium().crypto_aead_xchacha20poly1305_ietf_encrypt(u8(out) + kSealNonceSize, &len, u8(plain), plain.size(), u8(ad),
                                                      ad.size(), nullptr, u8(out), u8(key));
  out.resize(kSealNonceSize + len);
  return out;
}

Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view ad) {
  if (!cryptoReady()) return std::unexpected(notReady());
  if (key.size() != kSealKeySize) return std::unexpected(newError("open: the key is not 32 bytes"));
  // Without this check the subtraction that sizes the output would wrap around. A sealed empty
  // text is exactly nonce plus tag and passes.
  if (sealed.size() < kSealNonceSize + kSealTagSize) return std::unexpected(newError("the sealed data is cut short"));
  std::string_view nonce = sealed.substr(0, kSealNonceSize), box = sealed.substr(kSealNonceSize);
  std::string out(box.size() - kSealTagSize, '\0');
  unsigned long long len = 0;
  // A wrong key, a different ad and a changed byte all fail the same tag check and cannot be told
  // apart. No plaintext is returned in that case.
  if (sodium().crypto_aead_xchacha20poly1305_ietf_decrypt(u8(out), &len, nullptr, u8(box), box.size(), u8(ad),
                                                          ad.size(), u8(nonce), u8(key)) != 0)
    return std::unexpected(newError("the sealed data does not open with this key"));
  out.resize(len);
  return out;
}

// Long messages go to OpenSSL, which seals 2.5 times as fast here but costs a few milliseconds
// to load: a handshake, a "status" call or a key press never loads it, a stream of full frames
// loads it once. The two give the same bytes.
constexpr size_t kBulkMessage = 4096;

Error chachaSealTo(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                   char* out) {
  // The size is tested first so that a short message never reaches bulk::ready() and its load:
  // 4095 bytes stay with libsodium, 4096 ask for OpenSSL. If that is not ready, libsodium does the
  // long ones too.
  if (plain.size() >= kBulkMessage && bulk::ready()) return bulk::chachaSealTo(key, nonce, plain, ad, out);
  return chachaSealSodium(key, nonce, plain, ad, out);
}

// out needs room for plain.size() + kAeadTagSize bytes; nothing here can check that. The nonce is
// the caller's, and must not be used twice with the same key.
Error chachaSealSodium(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                       char* out) {
  if (!cryptoReady()) return notReady();
  // libsodium takes bare pointers and would read past a short key or nonce.
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES || nonce.size() != kAeadNonceSize)
    return newError("chacha20-poly1305: the key or the nonce has the wrong size");
  unsigned long long len = 0;
  sodium().crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out), &len, u8(plain),
                                                     plain.size(), u8(ad), ad.size(), nullptr, u8(nonce), u8(key));
  return {};
}

Error chachaOpenTo(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                   char* out) {
  // The tag is added so that both directions switch at the same plaintext size: 4096 bytes of text
  // are 4112 sealed.
  if (sealed.size() >= kBulkMessage + kAeadTagSize && bulk::ready())
    return bulk::chachaOpenTo(key, nonce, sealed, ad, out);
  return chachaOpenSodium(key, nonce, sealed, ad, out);
}

// out receives sealed.size() - kAeadTagSize bytes and may be the same memory as sealed, which lets
// a frame be opened in place.
Error chachaOpenSodium(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                       char* out) {
  if (!cryptoReady()) return notReady();
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES || nonce.size() != kAeadNonceSize)
    return newError("chacha20-poly1305: the key or the nonce has the wrong size");
  if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
    return newError("chacha20-poly1305: the message is cut short");
  unsigned long long len = 0;
  if (sodium().crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out), &len, nullptr,
                                                         u8(sealed), sealed.size(), u8(ad), ad.size(), u8(nonce),
                                                         u8(key)) != 0)
    return newError("chacha20-poly1305: the message failed authentication");
  return {};
}

Result<std::string> chachaSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view ad) {
  std::string out(plain.size() + kAeadTagSize, '\0');
  if (Error e = chachaSealTo(key, nonce, plain, ad, out.data())) return std::unexpected(e);
  return out;
}

Result<std::string> chachaOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view ad) {
  // A message shorter than its tag would make the subtraction wrap, so it gets an empty buffer,
  // and chachaOpenTo is left to refuse it.
  std::string out(sealed.size() < kAeadTagSize ? 0 : sealed.size() - kAeadTagSize, '\0');
  if (Error e = chachaOpenTo(key, nonce, sealed, ad, out.data())) return std::unexpected(e);
  return out;
}

// HKDF with an empty info string. The salt is the HMAC key and ikm the message, so swapping them
// gives other keys. Each block is the HMAC of the previous block plus a counter byte: for n = 2
// the first is HMAC(prk, 01) and the second HMAC(prk, first + 02).
std::vector<std::string> hkdfSha256(std::string_view salt, std::string_view ikm, int n) {
  std::string prk = hmacSha256(salt, ikm);
  std::vector<std::string> out;
  std::string t;
  // n above 3 still gives three blocks, and n of 0 or less gives an empty vector.
  for (int i = 1; i <= n && i <= 3; i++) {
    t = hmacSha256(prk, t + static_cast<char>(i));
    out.push_back(t);
  }
  wipe(prk);
  return out;
}

keyPair ed25519Generate() {
  // As in randomBytes, the library is started before it draws random data.
  cryptoReady();
  keyPair k{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  sodium().crypto_sign_keypair(u8(k.pub), u8(k.secret));
  return k;
}

// The same seed gives the same pair, so keeping the 32-byte seed is enough to rebuild the key.
Result<keyPair> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return std::unexpected(newError("ed25519: the seed is not 32 bytes"));
  keyPair k{std::string(crypto_sign_PUBLICKEYBYTES, '\0'), std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  sodium().crypto_sign_seed_keypair(u8(k.pub), u8(k.secret), u8(seed));
  return k;
}

// secret is the 64-byte form found in keyPair, which holds the seed followed by the public key;
// the seed alone is refused.
Result<std::string> ed25519Sign(std::string_view secret, std::string_view message) {
  if (secret.size() != crypto_sign_SECRETKEYBYTES) return std::unexpected(newError("ed25519: the key is not 64 bytes"));
  std::string sig(crypto_sign_BYTES, '\0');
  sodium().crypto_sign_detached(u8(sig), nullptr, u8(message), message.size(), u8(secret));
  return sig;
}

bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view signature) {
  // A key or signature of the wrong size counts as a failed check, and libsodium never reads
  // beyond the views.
  if (pub.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return sodium().crypto_sign_verify_detached(u8(signature), u8(message), message.size(), u8(pub)) == 0;
}

keyPair x25519Generate() {
  // Any 32 random bytes will do as a secret, because the scalar multiplication itself fixes the
  // bits X25519 prescribes.
  keyPair k{std::string(crypto_scalarmult_BYTES, '\0'), randomBytes(crypto_scalarmult_SCALARBYTES)};
  sodium().crypto_scalarmult_base(u8(k.pub), u8(k.secret));
  return k;
}

Result<std::string> x25519Public(std::string_view secret) {
  if (secret.size() != crypto_scalarmult_SCALARBYTES)
    return std::unexpected(newError("x25519: the key is not 32 bytes"));
  std::string pub(crypto_scalarmult_BYTES, '\0');
  sodium().crypto_scalarmult_base(u8(pub), u8(secret));
  return pub;
}

Result<std::string> x25519(std::string_view secret, std::string_view peerPub) {
  if (secret.size() != crypto_scalarmult_SCALARBYTES || peerPub.size() != crypto_scalarmult_BYTES)
    return std::unexpected(newError("x25519: a key is not 32 bytes"));
  std::string out(crypto_scalarmult_BYTES, '\0');
  // libsodium reports failure when the shared value would be all zeros, which a low-order peer key
  // forces whatever our secret is.
  if (sodium().crypto_scalarmult(u8(out), u8(secret), u8(peerPub)) != 0)
    return std::unexpected(newError("x25519: the peer's key is of low order"));
  return out;
}

}  // namespace base
