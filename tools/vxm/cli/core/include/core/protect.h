// Data protection for this user: the stand-in for the desktop's per-user protection, which
// every stored secret of this program goes through.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vxm {

/// Seals data for this user: XChaCha20-Poly1305 under the user's random key (made on first use,
/// 0600 in a 0700 folder), behind a magic prefix.
base::Result<std::string> protectData(std::string_view plain);
/// Opens what `protectData` sealed. Data without the magic prefix is `errNotProtected`; a blob
/// that does not open with this user's key is another error.
base::Result<std::string> unprotectData(std::string_view sealed);
/// The error of data that was never sealed (compared by identity).
extern const base::Error errNotProtected;
/// Where this user's key lives.
std::string protectKeyPath();

}  // namespace vxm
