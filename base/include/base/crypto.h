// The crypto wrappers every program uses: the only code that includes libsodium. Keys, nonces
// and digests are byte strings; sizes are checked here so callers cannot pass a short key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

/// Starts the library once per process; false when it cannot start (no entropy source).
bool cryptoReady();

/// `n` bytes from the system's random source.
std::string randomBytes(size_t n);
/// `n` random bytes as lower-case hex.
std::string randomHex(size_t n);

inline constexpr size_t kSha256Size = 32;
/// SHA-256 of the bytes (32 raw bytes).
std::string sha256(std::string_view data);
/// SHA-256 as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);

namespace bulk {
struct Digest;
}  // namespace bulk

/// Inputs of this many bytes and more are hashed by OpenSSL's code rather than libsodium's.
inline constexpr uint64_t kBulkDigest = 1048576;

/// A running SHA-256 for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  /// One for about `expected` bytes, such as a file's size: from `kBulkDigest` on, OpenSSL's
  /// code hashes it, which uses the processor's SHA instructions where it has them.
  explicit Sha256(uint64_t expected);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  /// The digest (32 raw bytes); the object is spent afterwards.
  std::string sum();
  std::string hexSum();

 private:
  alignas(16) std::array<unsigned char, 256> state_;
  bulk::Digest* bulk_ = nullptr;
};

/// HMAC-SHA-256 of the message under the key (32 raw bytes).
std::string hmacSha256(std::string_view key, std::string_view message);

/// Wipes memory the compiler may not optimise away.
void wipe(std::string& secret);
/// Whether two byte strings are equal, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- sealing: XChaCha20-Poly1305 with a random nonce in front

inline constexpr size_t kSealKeySize = 32;
inline constexpr size_t kSealNonceSize = 24;
inline constexpr size_t kSealTagSize = 16;
/// nonce || ciphertext || tag, the additional data bound but not carried.
Result<std::string> seal(std::string_view key, std::string_view plain, std::string_view ad = {});
/// Opens what `seal` made; an error when the key, the data or the additional data differ.
Result<std::string> open(std::string_view key, std::string_view sealed, std::string_view ad = {});

// ---- ChaCha20-Poly1305 (IETF) with an explicit nonce, and HKDF

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
/// ciphertext || tag under the 32-byte key and the 12-byte nonce the caller chose.
Result<std::string> chachaSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view ad = {});
/// Opens what `chachaSeal` made; an error when anything differs.
Result<std::string> chachaOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view ad = {});
/// The same into the caller's memory, for streams that seal message after message without
/// allocating: `out` holds plain.size() + kAeadTagSize bytes (sealing) or sealed.size() -
/// kAeadTagSize (opening, which leaves no plaintext there when it fails).
Error chachaSealTo(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                   char* out);
Error chachaOpenTo(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                   char* out);
/// HKDF on HMAC-SHA-256 with the chaining key as salt and no info: `n` (1 to 3) outputs of 32
/// bytes each, T(i) = HMAC(HMAC(salt, ikm), T(i-1) || i).
std::vector<std::string> hkdfSha256(std::string_view salt, std::string_view ikm, int n);

// ---- Ed25519 signatures and X25519 agreement

struct keyPair {
  std::string pub, secret;  ///< Ed25519: 32 and 64 bytes; X25519: 32 and 32
};
keyPair ed25519Generate();
/// The key pair of a 32-byte seed.
Result<keyPair> ed25519FromSeed(std::string_view seed);
/// The 64-byte detached signature.
Result<std::string> ed25519Sign(std::string_view secret, std::string_view message);
bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view signature);

keyPair x25519Generate();
/// The public key of a 32-byte secret.
Result<std::string> x25519Public(std::string_view secret);
/// The shared secret; an error for a low-order peer key (all-zero output).
Result<std::string> x25519(std::string_view secret, std::string_view peerPub);

// ---- AES-256-GCM with an explicit 12-byte nonce (OpenSSL, opened at the first use)

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
/// ciphertext || tag under the 32-byte key.
Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view ad = {});
/// Opens what `aesGcmSeal` made; "the data does not open with this key" when anything differs.
Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view ad = {});

}  // namespace base
