// The full-screen client's foundation and `vxm theme`: the account's theme and the palettes it
// chooses, how many colours the terminal shows and whether its background is dark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "core/commands.h"
#include "tui/screen.h"

namespace vxm {

struct client;

/// The commands of this folder: tui and theme.
commandSet tuiCommands();

/// The account's theme as the service keeps it ("/api/theme").
struct themeValue {
  std::string Theme;                ///< "theme"
  std::string Scheme;               ///< "scheme": "system", "light" or "dark"
  std::string Name;                 ///< "name"
  int64_t At = 0;                   ///< "at", passed through
  std::vector<std::string> Themes;  ///< "themes"
};
/// Reads an answer field by field: a missing or mistyped field stays empty.
themeValue themeFrom(const nlohmann::json& v);

/// The 27 colour roles of the full-screen client.
struct tuiPal {
  tColor bg, fg, hd, dim, rule, bar, sel, acc, onAcc, acc2, bad, side, sideFg, sideDim, sideSel, panel, compBg, bubble,
      bubbleFg, codeBg, codeFg, codeDim, synStr, synKw, synNum, synCom, termAcc;
  bool operator==(const tuiPal&) const = default;
};
/// The built-in theme ids, in the service's order.
const std::vector<std::string>& tuiThemeIDs();
/// The palette of a theme id (exact; an unknown id is "frost") on its night or day side.
tuiPal tuiPalette(std::string_view themeID, bool dark);

using getenvFn = std::function<std::string(const char*)>;
/// How many colours the terminal shows, from the environment.
colorMode colorModeFor(const getenvFn& getenv);
/// From the body of an OSC 11 answer: (dark, readable).
std::pair<bool, bool> darkFromReply(std::string_view body);
/// Whether COLORFGBG describes a dark background (unset or unreadable: dark).
bool darkFromEnv(const getenvFn& getenv);

/// The scheme a command word names ("auto", "day", "NIGHT"...), or empty.
std::string schemeWord(std::string_view word);
/// "Auto (each device's light or dark)", "Day", "Night", or empty.
std::string schemeText(std::string_view scheme);

/// The account's theme, changed first when either argument is not empty. A 400 answer is
/// "theme: CODE"; a 401 is not asked again.
base::Result<themeValue> themeCall(client& c, const base::Context& ctx, const std::string& themeID,
                                   const std::string& scheme);
/// `vxm theme [ID] [auto|day|night] | list | status [--json]`, writing to `out`.
base::Error themeCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out);

}  // namespace vxm
