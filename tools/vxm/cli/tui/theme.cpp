// The account's theme and the palettes the full-screen client draws with, and `vxm theme`.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/rounding.h"
#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "tui/tui.h"

namespace vxm {

namespace {

// One theme in one brightness. tuiPalette picks a row by the pair of id and dark.
struct paletteRow {
  const char* id;
  bool dark;
  // Colours are matched to roles by position alone. A new role needs this size, every row, and the
  // array and the initializer in tuiPalette changed together.
  std::array<uint32_t, 27> rgb;
};

// clang-format off
// Per theme, in the role order of tuiPal: the day list, then the night list.
const paletteRow kPalettes[] = {
    {"frost", false, {0xeceff4,0x2e3440,0x2e3440,0x545d70,0xd3d9e3,0xe5e9f0,0xdde2ea,0x446389,0xffffff,0x7e577a,0xa3404a,0xe5e9f0,0x2e3440,0x545d70,0xd8dee9,0xe8ecf2,0xf4f6f9,0xd8dee9,0x2e3440,0x2e3440,0xd8dee9,0xa3abbc,0x4d6b2c,0x46668d,0x8a4f86,0x5c6474,0xa3be8c}},
    {"frost", true, {0x2e3440,0xe5e9f0,0xeceff4,0xa7afbf,0x3b4252,0x272c36,0x353b48,0x88c0d0,0x2e3440,0xc9a6c3,0xe18e96,0x272c36,0xeceff4,0xa7afbf,0x3b4252,0x2b303b,0x353b48,0x3b4252,0xeceff4,0x242933,0xd8dee9,0xa3abbc,0xa3be8c,0x8ba9c6,0xd3a6cd,0x9da6b7,0xa3be8c}},
    {"amber", false, {0xfbf3e2,0x5c3200,0x4a2800,0x835018,0xe8d6b0,0xf4e8cf,0xefdcb6,0x9a4e00,0xfff8ea,0xb8400a,0xa8321a,0xf4e8cf,0x5c3200,0x835018,0xead4a6,0xf7eedb,0xfffaf0,0xf1ddb4,0x4a2700,0xf4e6c8,0x4a2700,0x7a4c18,0x665600,0x9a3d00,0xa3361a,0x76582e,0xa34700}},
    {"amber", true, {0x0c0703,0xffa60d,0xffc35a,0xd9781c,0x2c1807,0x090502,0x241306,0xffa60d,0x170c02,0xff6a2a,0xff6a4a,0x090502,0xffa60d,0xd9781c,0x241306,0x0a0603,0x120a03,0x1d1005,0xffc35a,0x070401,0xffa60d,0xc46e1a,0xffb84d,0xffd27a,0xff8c42,0xb8671a,0xffd27a}},
    {"lourmarin", false, {0xfbf8f3,0x3a2f45,0x3a2f45,0x6a5d7c,0xe2d9ea,0xece6f3,0xe7def0,0x6d57a0,0xffffff,0x8a6a10,0xa3304a,0xece6f3,0x3a2f45,0x6a5d7c,0xddd2ea,0xf5f0f7,0xfffdf9,0xf7dde4,0x4a2a38,0xfdf6dc,0x4a3b14,0x6e5e34,0x4f6a1e,0x5f4a94,0xa0306a,0x6e6152,0xf2c84b}},
    {"lourmarin", true, {0x221c2b,0xece6f3,0xf5f0fa,0xb3a8c4,0x352c42,0x1b1623,0x33293f,0xc3b2ec,0x221c2b,0xf2c84b,0xf08aa0,0x1b1623,0xece6f3,0xb3a8c4,0x362c45,0x1f1928,0x2a2334,0x3d2a38,0xf7dde4,0x1a1520,0xf3e9c6,0xb0a68a,0xb9d48a,0xc3b2ec,0xf0a7bd,0xa99eb9,0xf2c84b}},
    {"lilies", false, {0xfbf8e6,0x2f2b3c,0x2f2b3c,0x625f75,0xe0e2cc,0xe9ecd9,0xe6e8d2,0x6e58a0,0xffffff,0x7a6a10,0xa3304a,0xe9ecd9,0x2f2b3c,0x625f75,0xdfe3cb,0xf1f2e3,0xfffdf0,0xece4f4,0x2f2b3c,0xf5f3dc,0x2f2b3c,0x5f5c4c,0x3f6a3a,0x5f4a94,0x8a3a7a,0x66644f,0xc9b8ea}},
    {"lilies", true, {0x162120,0xe8ecd9,0xf3f5e8,0xa7b29f,0x25332f,0x111a19,0x22302d,0xbba8e8,0x162120,0xe6c55a,0xf08a96,0x111a19,0xe8ecd9,0xa7b29f,0x263532,0x142020,0x1d2a28,0x2c2742,0xece4f4,0x0f1817,0xdfe5cf,0x9aa592,0xa8cf98,0xbba8e8,0xe8a8d8,0x94a08c,0xc9b8ea}},
    {"riso", false, {0xf6f3ea,0x1f2b3a,0x1f2b3a,0x585d66,0xe2dccb,0xefe9da,0xece6d6,0xc4166f,0xffffff,0x00609a,0xb3202a,0xefe9da,0x1f2b3a,0x585d66,0xe7e0ce,0xf2eee2,0xfbf9f3,0xffe0f0,0x1f2b3a,0xe2f1fa,0x0b3d5e,0x3f6178,0x2f6a2a,0xb0145f,0x8a2fa0,0x4a6478,0xff8fce}},
    {"riso", true, {0x191a24,0xece6d6,0xff8fce,0xaaa69c,0x2c2d3a,0x14151d,0x272836,0xff48b0,0x191a24,0x3db8ff,0xff7a7a,0x14151d,0xece6d6,0xaaa69c,0x2c2d3c,0x171822,0x21222e,0x3a1830,0xffd6ec,0x0e1d2b,0xbfe6ff,0x86a8c0,0xa6e08a,0xff6ec0,0xffa0d8,0x8aa2b4,0xff8fce}},
    {"paper", false, {0xffffff,0x000000,0x000000,0x5c5c5c,0x000000,0xffffff,0xeeeeee,0x000000,0xffffff,0x000000,0x000000,0xffffff,0x000000,0x5c5c5c,0xe6e6e6,0xffffff,0xffffff,0xeeeeee,0x000000,0xf2f2f2,0x000000,0x555555,0x333333,0x000000,0x000000,0x5c5c5c,0x000000}},
    {"paper", true, {0x000000,0xffffff,0xffffff,0xa6a6a6,0xffffff,0x000000,0x1c1c1c,0xffffff,0x000000,0xffffff,0xffffff,0x000000,0xffffff,0xa6a6a6,0x262626,0x000000,0x000000,0x1c1c1c,0xffffff,0x111111,0xffffff,0xa6a6a6,0xcccccc,0xffffff,0xffffff,0xa6a6a6,0xffffff}},
    {"graphite", false, {0xf4f4f2,0x1f1f1f,0x1f1f1f,0x595959,0xdcdcd8,0xebebe8,0xe4e4e0,0x735800,0xffffff,0x735800,0xa3303a,0xebebe8,0x1f1f1f,0x595959,0xdededa,0xefefec,0xfafaf8,0xe6e6e2,0x1f1f1f,0x1f1f1f,0xe6e6e6,0xa3a3a3,0x3f6a2a,0x735800,0x9a3a3a,0x666666,0xf5c518}},
    {"graphite", true, {0x1f1f1f,0xececec,0xececec,0xa3a3a3,0x2f2f2f,0x171717,0x2a2a2a,0xf5c518,0x171717,0xf5c518,0xf08a8a,0x171717,0xececec,0xa3a3a3,0x2a2a2a,0x1b1b1b,0x2a2a2a,0x2e2e2e,0xececec,0x0f0f0f,0xe6e6e6,0xa3a3a3,0xb8d48a,0xf5c518,0xe8a8a0,0x9e9e9e,0xf5c518}},
};
// clang-format on

std::string lowered(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The type is checked before get, which would throw on a value that is not a string. A missing key
// and a wrong type both give an empty string.
std::string strField(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string>& tuiThemeIDs() {
  // Built on first use and kept for the life of the program, so the returned reference stays good.
  // These ids repeat those in kPalettes and must be kept in step with them.
  static const std::vector<std::string> ids = {"frost", "amber", "lourmarin", "lilies", "riso", "paper", "graphite"};
  return ids;
}

// Ids are compared exactly, so callers pass them in lower case. An unknown id gives a usable
// palette rather than an error.
tuiPal tuiPalette(std::string_view themeID, bool dark) {
  const paletteRow* row = nullptr;
  for (const auto& p : kPalettes)
    if (p.dark == dark && themeID == p.id) row = &p;
  // The fallback goes by index, so the two frost rows must stay first in the table, day before
  // night.
  if (!row) row = dark ? &kPalettes[1] : &kPalettes[0];  // frost
  std::array<tColor, 27> c{};
  // Bit 24 marks a colour as set. Black, 0x000000, becomes 0x1000000 and so differs from 0, which
  // stands for no colour.
  for (size_t i = 0; i < c.size(); i++) c[i] = row->rgb[i] | (tColor(1) << 24);
  return tuiPal{c[0],  c[1],  c[2],  c[3],  c[4],  c[5],  c[6],  c[7],  c[8],  c[9],  c[10], c[11], c[12], c[13],
                c[14], c[15], c[16], c[17], c[18], c[19], c[20], c[21], c[22], c[23], c[24], c[25], c[26]};
}

// The order of the checks is the rule: the two ways to turn colour off come first and beat any
// sign of true colour. A variable set to an empty string counts as unset.
colorMode colorModeFor(const getenvFn& getenv) {
  if (!getenv("NO_COLOR").empty()) return colorNone;
  std::string term = getenv("TERM");
  if (term == "dumb") return colorNone;
  // Only this value is compared without regard to letter case. The program names below must match
  // exactly.
  std::string ct = lowered(getenv("COLORTERM"));
  if (ct == "truecolor" || ct == "24bit") return colorTrue;
  std::string prog = getenv("TERM_PROGRAM");
  if (prog == "Vexmoor" || prog == "iTerm.app" || prog == "WezTerm") return colorTrue;
  if (!getenv("WT_SESSION").empty()) return colorTrue;
  // A part of the name is enough, so "xterm-kitty" and "xterm-direct" both count.
  for (const char* t : {"direct", "kitty", "ghostty"})
    if (term.find(t) != std::string::npos) return colorTrue;
  if (!getenv("KITTY_WINDOW_ID").empty()) return colorTrue;
  return color256;
}

// Any value that cannot be read as a number counts as dark.
bool darkFromEnv(const getenvFn& getenv) {
  std::string v = getenv("COLORFGBG");
  if (v.empty()) return true;
  size_t semi = v.rfind(';');
  // The background is the last field, so "15;0" gives "0". With no semicolon the whole value is
  // taken.
  std::string_view last = semi == std::string::npos ? std::string_view(v) : std::string_view(v).substr(semi + 1);
  int n = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  // from_chars stops at the first character that is not a digit, so the end pointer is checked
  // too. Without that, "0;7x" would be read as 7.
  if (ec != std::errc() || p != last.data() + last.size() || last.empty()) return true;
  // Colours 0 to 6 and 8 count as dark, while 7 and those from 9 up count as light. A negative
  // number also falls on the dark side.
  return n < 7 || n == 8;
}

// Returns whether the background is dark and whether the reply could be read. When the second is
// false the first means nothing. The leading "11;" may be absent.
std::pair<bool, bool> darkFromReply(std::string_view body) {
  if (base::hasPrefix(body, "11;")) body.remove_prefix(3);
  if (!base::hasPrefix(body, "rgb:")) return {false, false};
  body.remove_prefix(4);
  double ch[3];
  for (int i = 0; i < 3; i++) {
    size_t slash = body.find('/');
    // The first two parts must be followed by a slash and the third must not, so exactly three
    // parts pass. "0/0" fails on its second part and "0/0/0/0" on its third.
    if ((i < 2) != (slash != std::string_view::npos)) return {false, false};
    std::string_view part = body.substr(0, slash);
    // Eight hex digits are the most that v can hold.
    if (part.empty() || part.size() > 8) return {false, false};
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return {false, false};
    // Terminals send differing numbers of digits, so each part is scaled by its own length: "f" is
    // divided by 15, "ff" by 255, and both give 1. The shift is done in 64 bits because eight
    // digits shift by 32.
    double max = static_cast<double>((uint64_t{1} << (4 * part.size())) - 1);  // 16^digits - 1
    ch[i] = v / max;
    body = slash == std::string_view::npos ? std::string_view() : body.substr(slash + 1);
  }
  // The weights add up to 1, so lum runs from 0 to 1. "1e1e" in all three parts gives about 0.118,
  // which is dark, and white gives 1.
  double lum = 0.2126 * ch[0] + 0.7152 * ch[1] + 0.0722 * ch[2];
  return {lum < 0.5, true};
}

// An empty result means the word is not a scheme, and callers then take it for a theme id.
std::string schemeWord(std::string_view word) {
  std::string w = lowered(word);
  if (w == "auto" || w == "system") return "system";
  if (w == "day" || w == "light") return "light";
  if (w == "night" || w == "dark") return "dark";
  return {};
}

// Takes the three words that schemeWord returns, not the user's spellings such as "night". Other
// input gives an empty string.
std::string schemeText(std::string_view scheme) {
  if (scheme == "system") return "Auto (each device's light or dark)";
  if (scheme == "light") return "Day";
  if (scheme == "dark") return "Night";
  return {};
}

themeValue themeFrom(const nlohmann::json& v) {
  themeValue t;
  if (!v.is_object()) return t;
  t.Theme = strField(v, "theme");
  t.Scheme = strField(v, "scheme");
  t.Name = strField(v, "name");
  // Without an integer here, At keeps its default.
  if (auto it = v.find("at"); it != v.end() && it->is_number_integer()) t.At = it->get<int64_t>();
  // Entries that are not strings are skipped, and the rest keep their order.
  if (auto it = v.find("themes"); it != v.end() && it->is_array())
    for (const auto& id : *it)
      if (id.is_string()) t.Themes.push_back(id.get<std::string>());
  return t;
}

// With both arguments empty this only reads the theme, otherwise it changes it. Either way the
// answer is read by the same parser.
base::Result<themeValue> themeCall(client& c, const base::Context& ctx, const std::string& themeID,
                                   const std::string& scheme) {
  auto token = accessToken(c, ctx, "");
  if (!token) return std::unexpected(token.error());
  nlohmann::json out;
  base::Error err;
  if (themeID.empty() && scheme.empty()) {
    err = call(c, ctx, "GET", "/api/theme", *token, nullptr, &out);
  } else {
    // Only what was asked for goes into the body, so "vxm theme night" sends a scheme and no
    // theme.
    nlohmann::json body = nlohmann::json::object();
    if (!themeID.empty()) body["theme"] = themeID;
    if (!scheme.empty()) body["scheme"] = scheme;
    err = call(c, ctx, "PUT", "/api/theme", *token, &body, &out);
  }
  if (err) {
    // A 400 is cut down to the service's code after "theme: ". Other errors pass through
    // unchanged.
    if (auto* a = base::as<apiError>(err); a && a->Status == 400)
      return std::unexpected(base::newError("theme: " + a->Code));
    return std::unexpected(err);
  }
  return themeFrom(out);
}

// Words may come in any order and letter case. "amber night" gives the id amber and the scheme
// dark. "amber frost" is refused before any call, as the second word fits no place. "status" is
// accepted and changes nothing, since reading is the default.
base::Error themeCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args, base::Writer& out) {
  bool json = false, list = false;
  std::string id, scheme;
  for (const auto& a : args) {
    std::string w = lowered(a);
    if (w == "--json") {
      json = true;
    } else if (w == "status") {
    } else if (w == "list") {
      list = true;
    } else if (std::string s = schemeWord(w); !s.empty()) {
      scheme = s;
    } else if (id.empty()) {
      id = w;
    } else {
      return base::errorf("theme: one theme and auto, day or night, not {}", base::quote(w));
    }
  }
  auto now = themeCall(c, ctx, id, scheme);
  if (!now) return now.error();
  if (json) {
    // The ordered type writes the keys in the order they are set here, where the plain one would
    // sort them.
    nlohmann::ordered_json v;
    v["theme"] = now->Theme;
    v["scheme"] = now->Scheme;
    v["name"] = now->Name;
    v["at"] = now->At;
    v["themes"] = now->Themes;
    return writeJSON(out, v);
  }
  std::string text = fmt::format("Theme: {}, {}\n", now->Name, schemeText(now->Scheme));
  if (list && now->Themes.empty()) text += "  the service lists no themes\n";
  else if (list) text += "  themes: " + fmt::format("{}", fmt::join(now->Themes, ", ")) + "\n";
  // A plain reading ends with how to change the theme, and a change ends with what it affects.
  text += id.empty() && scheme.empty() ? "  vxm theme ID [auto|day|night]    change it (vxm theme list: the themes)\n"
                                       : "Every app signed in to your account follows it now.\n";
  return out.write(text);
}

}  // namespace vxm
