// OpenSSL's ChaCha20-Poly1305 and SHA-256, which base/src/crypto.cpp hands the long messages
// and streams to. Within base only: everything else calls chachaSealTo, chachaOpenTo, sha256
// and Sha256, which choose.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

Error chachaSealSodium(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                       char* out);
Error chachaOpenSodium(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                       char* out);

namespace bulk {
/// Whether OpenSSL's crypto library loads (it is loaded by the first call).
bool ready();
Error chachaSealTo(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view ad,
                   char* out);
Error chachaOpenTo(std::string_view key, std::string_view nonce, std::string_view sealed, std::string_view ad,
                   char* out);

struct Digest;
/// A running SHA-256 of OpenSSL's; null when the library does not load or start.
Digest* sha256Start();
void sha256Update(Digest* d, std::string_view data);
/// Writes the 32 bytes of the digest and frees `d`.
void sha256Finish(Digest* d, char* out);
void sha256Free(Digest* d);
}  // namespace bulk

}  // namespace base
