// One session's own file, for the desk host's session operations and readable names.
#pragma once

#include <string>
#include <utility>

namespace vxm {

/// The file that holds a session of `provider` under `home` (for Grok the session's folder,
/// which holds all of it); empty when the provider's lister finds no such session.
std::string sessionFileOf(const std::string& home, const std::string& provider, const std::string& sid);
/// The title and working folder a Claude transcript gives, without the fallbacks of a row.
std::pair<std::string, std::string> claudeFileTitle(const std::string& path, const std::string& sid);

}  // namespace vxm
