// The AEADs OpenSSL gives us, and its SHA-256 for long inputs (base/src/crypto.cpp says why). AES-256-GCM, for sealed
// documents whose readers outside this program (a phone, a web page) have AES-GCM at hand; and the long messages of the
// IETF ChaCha20-Poly1305 of the device channel, where OpenSSL's vectorised code seals about 2.5 GB/s against
// libsodium's 1 GB/s on the same processor, and every byte of a remote terminal or a job is sealed and opened at least
// once (docs/conventions.md, "Libraries"). The crypto library is opened at the first use, like the TLS library, so a
// command that never seals pays nothing for it.
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "aead.h"

#include "base/crypto.h"
#include "plat/dl.h"

namespace base {

namespace {

// clang-format off
#define VEXMOOR_GCM_ENTRIES(X)                                                                  \
  X(EVP_CIPHER_CTX_new) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_ctrl) X(EVP_aes_256_gcm)      \
  X(EVP_chacha20_poly1305)                                                                    \
  X(EVP_EncryptInit_ex) X(EVP_EncryptUpdate) X(EVP_EncryptFinal_ex) X(EVP_DecryptInit_ex)     \
  X(EVP_DecryptUpdate) X(EVP_DecryptFinal_ex) X(EVP_MD_CTX_new) X(EVP_MD_CTX_free) X(EVP_sha256)   \
  X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_DigestFinal_ex)
// clang-format on

struct gcmApi {
#define VEXMOOR_GCM_SLOT(name) decltype(&::name) name = nullptr;
  VEXMOOR_GCM_ENTRIES(VEXMOOR_GCM_SLOT)
#undef VEXMOOR_GCM_SLOT
  std::string error;
};

constexpr const char* kCryptoLibrary = "libcrypto.so.3";

const gcmApi& gcm() {
  static const gcmApi loaded = [] {
    gcmApi a;
    plat::Library lib = plat::openLibrary(kCryptoLibrary);
    if (!lib.valid()) {
      a.error = lib.error;
      return a;
    }
#define VEXMOOR_GCM_BIND(name) plat::bindSymbol(lib, #name, a.name, a.error);
    VEXMOOR_GCM_ENTRIES(VEXMOOR_GCM_BIND)
#undef VEXMOOR_GCM_BIND
    return a;
  }();
  return loaded;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error gcmCheck(std::string_view key, std::string_view nonce) {
  if (!gcm().error.empty()) return newError("the crypto library could not be loaded: " + gcm().error);
  if (key.size() != 32) return newError("aes-gcm: the key is not 32 bytes");
  if (nonce.size() != kGcmNonceSize) return newError("aes-gcm: the nonce is not 12 bytes");
  return {};
}

struct cipherCtx {
  EVP_CIPHER_CTX* p = gcm().EVP_CIPHER_CTX_new();
  ~cipherCtx() {
    if (p) gcm().EVP_CIPHER_CTX_free(p);
  }
};

}  // namespace

Result<std::string> aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain,
                               std::string_view ad) {
  if (Error e = gcmCheck(key, nonce)) return std::unexpected(e);
  const gcmApi& g = gcm();
  cipherCtx cx;
  std::string out(plain.size() + kGcmTagSize, '\0');
  int n = 0, fin = 0;
  bool ok = cx.p && g.EVP_EncryptInit_ex(cx.p, g.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            g.EVP_EncryptInit_ex(cx.p, nullptr, nullptr, u8(key), u8(nonce)) == 1 &&
            (ad.empty() || g.EVP_EncryptUpdate(cx.p, nullptr, &n, u8(ad), static_cast<int>(ad.size())) == 1) &&
            g.EVP_EncryptUpdate(cx.p, u8(out), &n, u8(plain), static_cast<int>(plain.size())) == 1 &&
            g.EVP_EncryptFinal_ex(cx.p, u8(out) + n, &fin) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, u8(out) + plain.size()) == 1;
  if (!ok) return std::unexpected(newError("aes-gcm: sealing failed"));
  return out;
}

Result<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                               std::string_view ad) {
  if (Error e = gcmCheck(key, nonce)) return std::unexpected(e);
  if (sealed.size() < kGcmTagSize) return std::unexpected(newError("the data does not open with this key"));
  const gcmApi& g = gcm();
  cipherCtx cx;
  size_t len = sealed.size() - kGcmTagSize;
  std::string out(len, '\0');
  std::string tag(sealed.substr(len));
  int n = 0, fin = 0;
  bool ok = cx.p && g.EVP_DecryptInit_ex(cx.p, g.EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
            g.EVP_DecryptInit_ex(cx.p, nullptr, nullptr, u8(key), u8(nonce)) == 1 &&
            (ad.empty() || g.EVP_DecryptUpdate(cx.p, nullptr, &n, u8(ad), static_cast<int>(ad.size())) == 1) &&
            g.EVP_DecryptUpdate(cx.p, u8(out), &n, u8(sealed), static_cast<int>(len)) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) == 1 &&
            g.EVP_DecryptFinal_ex(cx.p, u8(out) + n, &fin) == 1;
  if (!ok) {
    wipe(out);
    return std::unexpected(newError("the data does not open with this key"));
  }
  return out;
}

namespace {

// EVP counts in int; longer inputs go through in pieces (a stream cipher's pieces join up).
bool evpUpdate(int (*update)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int), EVP_CIPHER_CTX* c,
               unsigned char* out, std::string_view in) {
  constexpr size_t kPiece = INT_MAX / 2;
  for (size_t at = 0; at < in.size(); at += kPiece) {
    int n = 0, len = static_cast<int>(std::min(kPiece, in.size() - at));
    if (update(c, out ? out + at : nullptr, &n, u8(in) + at, len) != 1) return false;
  }
  return true;
}

Error chachaCheck(std::string_view key, std::string_view nonce) {
  if (!gcm().error.empty()) return newError("the crypto library could not be loaded: " + gcm().error);
  if (key.size() != 32 || nonce.size() != kAeadNonceSize)
    return newError("chacha20-poly1305: the key or the nonce has the wrong size");
  return {};
}

}  // namespace

namespace bulk {

bool ready() { return gcm().error.empty(); }

// A context for each message: one kept between messages would hold the last key until the
// thread ends, and a fresh one costs about 5% of sealing a 16 KiB frame.
Error chachaSealTo(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                   char* out) {
  if (Error e = chachaCheck(key, nonce)) return e;
  const gcmApi& g = gcm();
  cipherCtx cx;
  auto* o = reinterpret_cast<unsigned char*>(out);
  int fin = 0;
  bool ok = cx.p && g.EVP_EncryptInit_ex(cx.p, g.EVP_chacha20_poly1305(), nullptr, u8(key), u8(nonce)) == 1 &&
            evpUpdate(g.EVP_EncryptUpdate, cx.p, nullptr, ad) && evpUpdate(g.EVP_EncryptUpdate, cx.p, o, plain) &&
            g.EVP_EncryptFinal_ex(cx.p, o + plain.size(), &fin) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, o + plain.size()) == 1;
  return ok ? Error{} : newError("chacha20-poly1305: sealing failed");
}

Error chachaOpenTo(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                   char* out) {
  if (Error e = chachaCheck(key, nonce)) return e;
  if (sealed.size() < kAeadTagSize) return newError("chacha20-poly1305: the message is cut short");
  const gcmApi& g = gcm();
  cipherCtx cx;
  size_t len = sealed.size() - kAeadTagSize;
  // The tag is taken before the opening: `out` may be `sealed` itself.
  unsigned char tag[kAeadTagSize];
  std::copy_n(u8(sealed) + len, kAeadTagSize, tag);
  auto* o = reinterpret_cast<unsigned char*>(out);
  int fin = 0;
  bool ok = cx.p && g.EVP_DecryptInit_ex(cx.p, g.EVP_chacha20_poly1305(), nullptr, u8(key), u8(nonce)) == 1 &&
            g.EVP_CIPHER_CTX_ctrl(cx.p, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) == 1 &&
            evpUpdate(g.EVP_DecryptUpdate, cx.p, nullptr, ad) &&
            evpUpdate(g.EVP_DecryptUpdate, cx.p, o, sealed.substr(0, len)) &&
            g.EVP_DecryptFinal_ex(cx.p, o + len, &fin) == 1;
  if (!ok) {
    // OpenSSL writes the plaintext before it checks the tag; a forgery's must not stay behind.
    std::fill_n(o, len, '\0');
    return newError("chacha20-poly1305: the message failed authentication");
  }
  return {};
}

namespace {
// A digest is OpenSSL's own context; the name only keeps its type out of the header.
EVP_MD_CTX* mdOf(Digest* d) { return reinterpret_cast<EVP_MD_CTX*>(d); }
}  // namespace

Digest* sha256Start() {
  if (!ready()) return nullptr;
  const gcmApi& g = gcm();
  EVP_MD_CTX* c = g.EVP_MD_CTX_new();
  if (!c) return nullptr;
  if (g.EVP_DigestInit_ex(c, g.EVP_sha256(), nullptr) != 1) {
    g.EVP_MD_CTX_free(c);
    return nullptr;
  }
  return reinterpret_cast<Digest*>(c);
}

// OpenSSL's update and final calls fail only on a context that was never set up, which
// sha256Start does not hand out.
void sha256Update(Digest* d, std::string_view data) { (void)gcm().EVP_DigestUpdate(mdOf(d), data.data(), data.size()); }

void sha256Finish(Digest* d, char* out) {
  unsigned int n = 0;
  (void)gcm().EVP_DigestFinal_ex(mdOf(d), reinterpret_cast<unsigned char*>(out), &n);
  sha256Free(d);
}

void sha256Free(Digest* d) { gcm().EVP_MD_CTX_free(mdOf(d)); }

}  // namespace bulk
}  // namespace base
