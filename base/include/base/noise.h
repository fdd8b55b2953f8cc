// The Noise handshakes the device channel and sealed mail use: XX, XXpsk3 (the pre-shared key
// mixed in at the end of the third message) and the one-way X, each with Curve25519,
// ChaCha20-Poly1305 and SHA-256. Secrets are wiped when the objects end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

enum class noisePattern { XX, XXpsk3, X };

/// The protocol name, "Noise_XX_25519_ChaChaPoly_SHA256" and the like.
std::string noiseProtocolName(noisePattern p);

/// The longest Noise message.
inline constexpr size_t kNoiseMaxMessage = 65535;

/// One direction of a Noise cipher: a key and a counting nonce.
class noiseCipher {
 public:
  noiseCipher() = default;
  noiseCipher(const noiseCipher&) = delete;
  noiseCipher& operator=(const noiseCipher&) = delete;
  noiseCipher(noiseCipher&& o) noexcept;
  noiseCipher& operator=(noiseCipher&& o) noexcept;
  ~noiseCipher();

  void init(std::string_view key);
  bool hasKey() const { return !k_.empty(); }
  /// Without a key the plaintext passes as it is (the handshake's first messages).
  Result<std::string> encrypt(std::string_view ad, std::string_view plain);
  /// A message that fails authentication leaves the nonce where it was.
  Result<std::string> decrypt(std::string_view ad, std::string_view message);
  /// The same into the caller's memory (the plaintext's size plus the 16-byte tag once keyed;
  /// the message's size less the tag), giving the size written.
  Result<size_t> encryptTo(std::string_view ad, std::string_view plain, char* out);
  Result<size_t> decryptTo(std::string_view ad, std::string_view message, char* out);

 private:
  std::string k_;
  uint64_t n_ = 0;
};

/// What a finished handshake leaves: the two directions, the handshake hash and the peer's
/// static key.
struct noiseTransport {
  noiseCipher send, recv;
  std::string hash;
  std::string remoteStatic;
};

struct noiseConfig {
  noisePattern pattern = noisePattern::XX;
  bool initiator = true;
  std::string prologue;
  std::string staticPriv;    ///< this side's X25519 static key (32 bytes)
  std::string remoteStatic;  ///< X: the responder's public key, known to the initiator beforehand
  std::string psk;           ///< XXpsk3: the 32-byte pre-shared key
};

class noiseHandshake {
 public:
  /// An error when a key has the wrong size or the pattern needs a key that is missing.
  static Result<noiseHandshake> start(const noiseConfig& cfg);
  noiseHandshake(noiseHandshake&&) noexcept = default;
  noiseHandshake& operator=(noiseHandshake&&) noexcept = default;
  ~noiseHandshake();

  /// The next handshake message carrying `payload`; an error when it is not this side's turn.
  Result<std::string> write(std::string_view payload);
  /// Reads the peer's next message and gives its payload; a failure leaves the handshake unusable.
  Result<std::string> read(std::string_view message);
  bool done() const { return step_ >= steps().size(); }
  /// Whether the next message is this side's to write.
  bool myTurn() const { return !done() && ((step_ % 2 == 0) == initiator_); }
  const std::string& hash() const { return h_; }
  /// The peer's static public key once a message carried it (or the known one for X).
  const std::string& remoteStatic() const { return rs_; }
  /// The transport ciphers once `done`; an error before.
  Result<noiseTransport> split();

 private:
  friend struct noiseTestHook;
  enum class tok { e, s, ee, es, se, ss, psk };
  noiseHandshake() = default;
  const std::vector<std::vector<tok>>& steps() const;
  void mixHash(std::string_view data);
  void mixKey(std::string_view ikm);
  void mixKeyAndHash(std::string_view ikm);
  Result<std::string> encryptAndHash(std::string_view plain);
  Result<std::string> decryptAndHash(std::string_view data);
  Error dh(std::string_view priv, std::string_view pub);

  noisePattern pattern_ = noisePattern::XX;
  bool initiator_ = true;
  bool failed_ = false;
  size_t step_ = 0;
  std::string ck_, h_;
  noiseCipher cs_;
  std::string s_, spub_, e_, epub_, rs_, re_, psk_;
  std::string fixedE_;
};

/// For tests that replay published vectors only: the ephemeral key the handshake uses instead
/// of a fresh random one. Nothing outside tests may call it.
struct noiseTestHook {
  static void fixEphemeral(noiseHandshake& h, std::string priv) { h.fixedE_ = std::move(priv); }
};

}  // namespace base
