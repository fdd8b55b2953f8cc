// What a browser tab opens: typed, linked, saved or page-given text made an address by one
// rule, and the built-in welcome page's name.
#pragma once

#include <string>
#include <string_view>

namespace panes {

/// The built-in welcome page.
inline constexpr std::string_view kWelcome = "vexmoor:welcome";
/// Where a text that is no address is searched for: an HTTPS web search's HTML results page.
inline constexpr std::string_view kSearch = "https://html.duckduckgo.com/html/?q=";

/// The address for `text`, or false when it is refused: blanks around it dropped, nothing at
/// all the welcome page, a path a file address, a bare word a search, a host without a scheme
/// https (http for this computer); only http(s) addresses with a host, file:///, data:text/html,
/// about:blank and a few browser pages pass, never another scheme (javascript: included), and
/// never a control character.
bool wb_url(std::string_view text, std::string& out);

}  // namespace panes
