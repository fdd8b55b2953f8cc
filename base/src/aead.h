// OpenSSL's ChaCha20-Poly1305, which base/src/crypto.cpp hands the long messages to. Within
// base only: everything else calls chachaSealTo and chachaOpenTo, which choose.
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
}  // namespace bulk

}  // namespace base
