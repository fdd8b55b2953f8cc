// Text that came from another device, the service or a session, made safe to show and store.
#pragma once

#include <string>
#include <string_view>

namespace vxm {

/// Control, private-use and format characters, invalid bytes and line separators become "?";
/// a text longer than 300 characters is cut there and "..." added.
std::string rcClean(std::string_view text);
/// The first `n` characters (code points; an invalid byte counts as one) of the text.
std::string firstRunes(std::string_view text, size_t n);

}  // namespace vxm
