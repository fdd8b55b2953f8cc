// The seven looks: their colours, the style text every local page gets, the page script that
// applies a look inside a page, "theme.txt" and the spreading of a change to every surface.
#include <cstdio>
#include <cstring>
#include <string>

#include "text.h"
#include "deskenv.h"
#include "accounts.h"
#include "app.h"
#include "deskjson.h"
#include "deskshell/desk.h"
#include "looks.h"
#include "panes.h"
#include "platgtk/plat.h"

namespace {

// Turns the chosen look and scheme into CSS for pages, a JSON message for open pages and colours
// for the native window. `desk_prepare_theme` loads the choice from the environment or
// "theme.txt"; `desk_theme_message` changes it, saves it, recolours the window and then
// broadcasts. The page forms all wrap the text from `look_css`, which draws on a cache of one text
// per look and scheme. The state is three globals: the look's index, the preference and the scheme
// last given to the window.
int g_look = 0;
// The preference is what gets saved and sent to pages; `desk_theme_dark` resolves it to an actual
// scheme.
int g_theme_pref = 0;  // 0 follow the system, 1 light, 2 dark
// Written only by `desk_window_dark`; until that runs, `desk_look_number` reports the light
// variant.
int g_dark = 0;

// The light and dark texts of the default look, as the service's web app has them.
const char kFrostLight[] =
    "--bg:#eceff4;--fg:#2e3440;--hd:#2e3440;--hi:#2e3440;--dim:#545d70;--icon:#3b4252;--rule:#d3d9e3;--bar:#e5e9f0;"
    "--sel:#dde2ea;--acc:#446389;--on-acc:#ffffff;--acc2:#7e577a;--bad:#a3404a;--side:#e5e9f0;--side-fg:#2e3440;"
    "--side-dim:#545d70;--side-sel:#d8dee9;--panel:#e8ecf2;--comp-bg:#f4f6f9;--new-bg:#4c6f99;--new-fg:#ffffff;"
    "--bubble:#d8dee9;--bubble-fg:#2e3440;--code-bg:#2e3440;--code-fg:#d8dee9;--code-dim:#a3abbc;--term-bg:#eceff4;"
    "--term-fg:#2e3440;--term-dim:#545d70;--term-acc:#446389;--term-bar:#e5e9f0;--term-sel:#c7d0dc;--scrim:rgb(46 52 "
    "64 / .38);--shadow:rgb(46 52 64 / .22);--syn-kw:#46668d;--syn-type:#7a5a14;--syn-str:#4d6b2c;--syn-num:#8a4f86;"
    "--syn-com:#5c6474;--syn-pre:#8c4a2f;--syn-fn:#2e3440;--syn-punct:#545d70;--syn-var:#2e6c77;--pres-c1:#5aa3b9;"
    "--pres-c2:#9b6f98;--pres-c3:#3e6d99;--pres-a1:170;--ansi-0:#c5c8cd;--ansi-1:#a3404a;--ansi-2:#4d6b2c;--ansi-3:"
    "#7a5a14;--ansi-4:#446389;--ansi-5:#7e577a;--ansi-6:#2e6c77;--ansi-7:#676c76;--ansi-8:#545d70;--ansi-9:#8b2433;"
    "--ansi-10:#37550e;--ansi-11:#604502;--ansi-12:#2d4c73;--ansi-13:#674064;--ansi-14:#0a5661;--ansi-15:#2e3440;"
    "--card:#f4f6f9;--btn:#4c6f99;--on-btn:#ffffff;--shade:46,52,64;";
// Must hold the same property names as the light text. While the system decides, the dark block is
// laid over the light one, so a name absent here would keep its light value in the dark.
const char kFrostDark[] =
    "--bg:#2e3440;--fg:#e5e9f0;--hd:#eceff4;--hi:#eceff4;--dim:#a7afbf;--icon:#d8dee9;--rule:#3b4252;--bar:#272c36;"
    "--sel:#353b48;--acc:#88c0d0;--on-acc:#2e3440;--acc2:#c9a6c3;--bad:#e18e96;--side:#272c36;--side-fg:#eceff4;"
    "--side-dim:#a7afbf;--side-sel:#3b4252;--panel:#2b303b;--comp-bg:#353b48;--new-bg:#88c0d0;--new-fg:#2e3440;"
    "--bubble:#3b4252;--bubble-fg:#eceff4;--code-bg:#242933;--code-fg:#d8dee9;--code-dim:#a3abbc;--term-bg:#2e3440;"
    "--term-fg:#e5e9f0;--term-dim:#a7afbf;--term-acc:#88c0d0;--term-bar:#272c36;--term-sel:#3c4a57;--scrim:rgb(15 17 "
    "22 / .6);--shadow:rgb(0 0 0 / .45);--syn-kw:#8ba9c6;--syn-type:#ebcb8b;--syn-str:#a3be8c;--syn-num:#d3a6cd;"
    "--syn-com:#9da6b7;--syn-pre:#d69682;--syn-fn:#eceff4;--syn-punct:#a3abbc;--syn-var:#8fbcbb;--pres-c1:#88c0d0;"
    "--pres-c2:#b48ead;--pres-c3:#e5f2f6;--pres-a1:200;--ansi-0:#464c59;--ansi-1:#e18e96;--ansi-2:#a3be8c;--ansi-3:"
    "#ebcb8b;--ansi-4:#8ba9c6;--ansi-5:#d3a6cd;--ansi-6:#8fbcbb;--ansi-7:#cfd3db;--ansi-8:#a7afbf;--ansi-9:#feacb4;"
    "--ansi-10:#bbd8a3;--ansi-11:#fee7b8;--ansi-12:#a6c6e6;--ansi-13:#efbee8;--ansi-14:#a6d6d5;--ansi-15:#eceff4;"
    "--card:#353b48;--btn:#88c0d0;--on-btn:#2e3440;--shade:0,0,0;";

// What makes each other look its own, per scheme: the page and text colours beyond the six
// roles, and the three accents. Everything else follows from these (see css_for).
struct look_extra {
  // `new_bg` fills three properties: --new-bg, --btn and --pres-c3.
  uint32_t fg, acc, acc2, new_bg;
};
// Indexed by look and then by scheme, light first; the rows must stay in the order of
// `DESK_LOOKS`.
const look_extra kExtra[7][2] = {
    {{0x2e3440, 0x446389, 0x7e577a, 0x4c6f99}, {0xe5e9f0, 0x88c0d0, 0xc9a6c3, 0x88c0d0}},
    {{0x5c3200, 0x9a4e00, 0xb8400a, 0x9a4e00}, {0xffa60d, 0xffa60d, 0xff6a2a, 0x241306}},
    {{0x3a2f45, 0x6d57a0, 0x8a6a10, 0xf2c84b}, {0xece6f3, 0xc3b2ec, 0xf2c84b, 0xf2c84b}},
    {{0x2f2b3c, 0x6e58a0, 0x7a6a10, 0x6e58a0}, {0xe8ecd9, 0xbba8e8, 0xe6c55a, 0xbba8e8}},
    {{0x1f2b3a, 0xc4166f, 0x00609a, 0xc4166f}, {0xece6d6, 0xff48b0, 0x3db8ff, 0xff48b0}},
    {{0x000000, 0x000000, 0x000000, 0x000000}, {0xffffff, 0xffffff, 0xffffff, 0xffffff}},
    {{0x1f1f1f, 0x735800, 0x735800, 0xf5c518}, {0xececec, 0xf5c518, 0xf5c518, 0x2a2a2a}},
};

// Syntax and terminal colours shared by the looks other than "frost" (free by design).
const uint32_t kSynLight[9] = {0x46668d, 0x7a5a14, 0x4d6b2c, 0x8a4f86, 0x5c6474, 0x8c4a2f, 0, 0, 0x2e6c77};
// The zeros at 6 and 7 are not black: `css_for` puts the look's text and dim colours there.
const uint32_t kSynDark[9] = {0x8ba9c6, 0xebcb8b, 0xa3be8c, 0xd3a6cd, 0x9da6b7, 0xd69682, 0, 0, 0x8fbcbb};
// Entries 8 and 15 are placeholders too, replaced in `css_for` by the look's dim and text colours.
const uint32_t kAnsiLight[16] = {0xc5c8cd, 0xa3404a, 0x4d6b2c, 0x7a5a14, 0x446389, 0x7e577a, 0x2e6c77, 0x676c76,
                                 0,        0x8b2433, 0x37550e, 0x604502, 0x2d4c73, 0x674064, 0x0a5661, 0};
const uint32_t kAnsiDark[16] = {0x464c59, 0xe18e96, 0xa3be8c, 0xebcb8b, 0x8ba9c6, 0xd3a6cd, 0x8fbcbb, 0xcfd3db,
                                0,        0xfeacb4, 0xbbd8a3, 0xfee7b8, 0xa6c6e6, 0xefbee8, 0xa6d6d5, 0};

bool light_colour(uint32_t c) {
  int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
  // Weighted brightness runs from 0 to 255000, and above 128000 counts as light. 0xf2c84b gives
  // 72358 + 117400 + 8550 = 198308, light; 0x6d57a0 gives 101900, dark.
  return r * 299 + g * 587 + b * 114 > 128000;
}

std::string hexc(uint32_t c) {
  char b[8];
  // Zero padding matters: 0x090502 must come out as "#090502", since a shorter number would be a
  // different or invalid colour. The buffer fits exactly "#", six digits and the terminator.
  snprintf(b, sizeof b, "#%06x", static_cast<unsigned>(c & 0xFFFFFF));
  return b;
}

void prop(std::string& s, const char* name, const std::string& v) {
  s += "--";
  s += name;
  s += ':';
  s += v;
  s += ';';
}

// Writes every property the fixed "frost" texts have, so switching looks leaves no value behind
// from the previous one. A property added here needs adding to both of those texts as well.
std::string css_for(int look, int dark) {
  const desk_look& L = DESK_LOOKS[look];
  // The six roles are, in order: page background, bar, heading, dim text, selection and rule.
  const uint32_t* r = dark ? L.dark : L.light;
  const look_extra& x = kExtra[look][dark ? 1 : 0];
  std::string s;
  std::string fg = hexc(x.fg), dim = hexc(r[3]), bar = hexc(r[1]), bg = hexc(r[0]);
  std::string acc = hexc(x.acc), new_bg = hexc(x.new_bg);
  // Picks button text that contrasts with `new_bg`. On a light button it is the scheme's darkest
  // role: "lourmarin" dark has 0xf2c84b, so the text is its background 0x221c2b. On a dark button,
  // such as 0x241306 of "amber", it is white.
  std::string new_fg = hexc(light_colour(x.new_bg) ? (dark ? r[0] : r[2]) : 0xffffff);
  std::string comp = hexc(dark ? r[4] : 0xffffff);
  prop(s, "bg", bg);
  prop(s, "fg", fg);
  prop(s, "hd", hexc(r[2]));
  prop(s, "hi", hexc(r[2]));
  prop(s, "dim", dim);
  prop(s, "icon", fg);
  prop(s, "rule", hexc(r[5]));
  prop(s, "bar", bar);
  prop(s, "sel", hexc(r[4]));
  prop(s, "acc", acc);
  // Same choice as for `new_fg`. "paper" swaps cleanly: its black accent gets white text in the
  // light scheme, and its white accent gets black in the dark one.
  prop(s, "on-acc", hexc(light_colour(x.acc) ? r[dark ? 0 : 2] : 0xffffff));
  prop(s, "acc2", hexc(x.acc2));
  // Look 5 is "paper", which has no red; errors there take the text colour.
  prop(s, "bad", look == 5 ? fg : dark ? "#e18e96" : "#a3404a");
  prop(s, "side", bar);
  prop(s, "side-fg", hexc(r[2]));
  prop(s, "side-dim", dim);
  prop(s, "side-sel", hexc(r[4]));
  prop(s, "panel", bar);
  prop(s, "comp-bg", comp);
  prop(s, "new-bg", new_bg);
  prop(s, "new-fg", new_fg);
  prop(s, "bubble", hexc(r[4]));
  prop(s, "bubble-fg", fg);
  // Code blocks are dark in both schemes: the light scheme swaps text and page colours, so "amber"
  // shows #fbf3e2 on #5c3200.
  prop(s, "code-bg", dark ? hexc(r[1]) : fg);
  prop(s, "code-fg", dark ? fg : bg);
  prop(s, "code-dim", dim);
  prop(s, "term-bg", bg);
  prop(s, "term-fg", fg);
  prop(s, "term-dim", dim);
  prop(s, "term-acc", acc);
  prop(s, "term-bar", bar);
  prop(s, "term-sel", hexc(r[4]));
  prop(s, "scrim", dark ? "rgb(0 0 0 / .6)" : "rgb(0 0 0 / .38)");
  prop(s, "shadow", dark ? "rgb(0 0 0 / .45)" : "rgb(0 0 0 / .22)");
  const uint32_t* syn = dark ? kSynDark : kSynLight;
  static const char* const kSyn[9] = {"syn-kw",  "syn-type", "syn-str",   "syn-num", "syn-com",
                                      "syn-pre", "syn-fn",   "syn-punct", "syn-var"};
  // Functions and punctuation follow the look's own text and dim colours; the other entries come
  // from the shared table, except in "paper", where they are all the text colour.
  for (int i = 0; i < 9; i++) prop(s, kSyn[i], i == 6 ? fg : i == 7 ? dim : hexc(look == 5 ? x.fg : syn[i]));
  prop(s, "pres-c1", acc);
  prop(s, "pres-c2", hexc(x.acc2));
  prop(s, "pres-c3", new_bg);
  prop(s, "pres-a1", dark ? "200" : "170");
  const uint32_t* ansi = dark ? kAnsiDark : kAnsiLight;
  for (int i = 0; i < 16; i++) {
    std::string name = "ansi-" + std::to_string(i);
    // "paper" is high contrast: its terminal colours are its text and dim greys only.
    std::string v = i == 8 ? dim : i == 15 ? fg : look == 5 ? (i == 0 || i == 7 ? dim : fg) : hexc(ansi[i]);
    prop(s, name.c_str(), v);
  }
  prop(s, "card", comp);
  prop(s, "btn", new_bg);
  prop(s, "on-btn", new_fg);
  char shade[16] = "0,0,0";
  // A bare triplet rather than a hex colour: "amber" light, 0x5c3200, gives "92,50,0". The dark
  // scheme keeps black.
  if (!dark) snprintf(shade, sizeof shade, "%u,%u,%u", (x.fg >> 16) & 255, (x.fg >> 8) & 255, x.fg & 255);
  prop(s, "shade", shade);
  return s;
}

// Applies a look message inside a page: the style element "vxm-look", the root's look
// attributes and the "vxm-look" event; `__vxmLook` takes the message as an object or text.
const char kLookJs[] =
    "(function(){function a(m){var d=document,s=d.getElementById('vxm-look');if(!s){s=d.createElement('style');"
    "s.id='vxm-look';(d.head||d.documentElement).appendChild(s);}s.textContent=m.css;var r=d.documentElement;"
    "r.setAttribute('data-look',m.id);r.setAttribute('data-look-scheme',m.scheme);try{window.dispatchEvent(new "
    "Event('vxm-look'));}catch(e){}}function L(m){if(typeof m==='string'){if(m.indexOf('\"look\"')<0)return "
    "false;try{m=JSON.parse(m);}catch(e){return false;}}if(!m||m.t!=='look')return false;a(m);return true;}"
    "try{Object.defineProperty(window,'__vxmLook',{value:L,writable:false});}catch(e){}"
    "if(window.chrome&&chrome.webview&&chrome.webview.addEventListener)chrome.webview.addEventListener('message',"
    "function(e){L(e.data);});})();";

// These words go both to pages and to "theme.txt"; `pref_from` must keep reading them back to the
// same numbers.
const char* scheme_word() { return g_theme_pref == 2 ? "dark" : g_theme_pref == 1 ? "light" : "system"; }

std::string data_file(const char* name) {
  const char* d = desk_data_dir();
  // Without a data folder the path is empty, and callers then neither read nor write a file.
  return d && *d ? std::string(d) + "/" + name : std::string();
}

void trim_end(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
}

// Anything but "dark" or "light", an empty word included, means following the system.
int pref_from(const std::string& word) { return word == "dark" ? 2 : word == "light" ? 1 : 0; }

}  // namespace

// Each look has its light roles first, then its dark ones. The position is the look's index,
// shared with `kExtra`, the tests for look 5 and `desk_look_number`, so reordering affects them
// all. The names are stored in "theme.txt"; a renamed look would no longer be found there and the
// choice would fall back to "frost".
const desk_look DESK_LOOKS[7] = {
    {"frost",
     {0xeceff4, 0xe5e9f0, 0x2e3440, 0x545d70, 0xd8dee9, 0xd3d9e3},
     {0x2e3440, 0x272c36, 0xeceff4, 0xa7afbf, 0x3b4252, 0x3b4252}},
    {"amber",
     {0xfbf3e2, 0xf4e8cf, 0x5c3200, 0x835018, 0xead4a6, 0xe8d6b0},
     {0x0c0703, 0x090502, 0xffa60d, 0xd9781c, 0x241306, 0x2c1807}},
    {"lourmarin",
     {0xfbf8f3, 0xece6f3, 0x3a2f45, 0x6a5d7c, 0xddd2ea, 0xe2d9ea},
     {0x221c2b, 0x1b1623, 0xece6f3, 0xb3a8c4, 0x362c45, 0x352c42}},
    {"lilies",
     {0xfbf8e6, 0xe9ecd9, 0x2f2b3c, 0x625f75, 0xdfe3cb, 0xe0e2cc},
     {0x162120, 0x111a19, 0xe8ecd9, 0xa7b29f, 0x263532, 0x25332f}},
    {"riso",
     {0xf6f3ea, 0xefe9da, 0x1f2b3a, 0x585d66, 0xe7e0ce, 0xe2dccb},
     {0x191a24, 0x14151d, 0xece6d6, 0xaaa69c, 0x2c2d3c, 0x2c2d3a}},
    {"paper",
     {0xffffff, 0xffffff, 0x000000, 0x5c5c5c, 0xe6e6e6, 0x000000},
     {0x000000, 0x000000, 0xffffff, 0xa6a6a6, 0x262626, 0xffffff}},
    {"graphite",
     {0xf4f4f2, 0xebebe8, 0x1f1f1f, 0x595959, 0xdededa, 0xdcdcd8},
     {0x1f1f1f, 0x171717, 0xececec, 0xa3a3a3, 0x2a2a2a, 0x2f2f2f}},
};

const char* desk_look_css_text(int look, int dark) {
  static std::string texts[14];
  if (look < 0 || look > 6) look = 0;
  // Two slots per look: "riso" dark is 4 * 2 + 1 = 9 of 0 to 13.
  std::string& t = texts[look * 2 + (dark ? 1 : 0)];
  // Each text is built on first use and not changed afterwards, so the returned pointer stays
  // valid while the program runs.
  if (t.empty()) t = look == 0 ? (dark ? kFrostDark : kFrostLight) : css_for(look, dark);
  return t.c_str();
}

const char* desk_look_script() { return kLookJs; }

int look_set(const char* name) {
  // Resetting first means a null or unknown name selects "frost" rather than keeping the previous
  // look.
  g_look = 0;
  for (int i = 0; name && i < 7; i++)
    if (!strcmp(name, DESK_LOOKS[i].name)) g_look = i;
  return g_look;
}

int desk_look_index() { return g_look; }
int desk_theme_pref() { return g_theme_pref; }
void desk_theme_pref_set(int pref) { g_theme_pref = pref < 0 || pref > 2 ? 0 : pref; }

// The system is asked only when the preference is 0; a fixed choice does not depend on it.
int desk_theme_dark() { return g_theme_pref == 2 || (g_theme_pref == 0 && plat_system_dark()) ? 1 : 0; }

uint32_t desk_look_rgb(int dark, int role) {
  // An unknown role falls back to the page background.
  if (role < 0 || role > 5) role = 0;
  return dark ? DESK_LOOKS[g_look].dark[role] : DESK_LOOKS[g_look].light[role];
}

// Gives 0 to 13, even for light and odd for dark. It uses the window's stored scheme, not the
// preference.
int desk_look_number() { return g_look * 2 + g_dark; }

int desk_prepare_theme() {
  if (const env_var& v = desk_env().appearance; v.set) {
    // Only these two words override the saved file, and they also force "frost". Another value
    // falls through to "theme.txt".
    if (v.text == "dark" || v.text == "light") {
      g_theme_pref = v.text[0] == 'd' ? 2 : 1;
      g_look = 0;
      return g_theme_pref;
    }
  }
  g_theme_pref = 0;
  g_look = 0;
  std::string path = data_file("theme.txt");
  std::string text = path.empty() ? std::string() : read_text(path, 31);
  if (text.empty()) return g_theme_pref;
  // The first line is the scheme, the second the look: "dark\nriso\n" gives preference 2 and look
  // 4. With no second line, `second` stays empty and the look is "frost".
  std::string first = text, second;
  size_t nl = text.find('\n');
  if (nl != std::string::npos) {
    first = text.substr(0, nl);
    second = text.substr(nl + 1);
    trim_end(second);
  }
  look_set(second.c_str());
  trim_end(first);
  g_theme_pref = pref_from(first);
  return g_theme_pref;
}

namespace {

// The style text of the look in force: both schemes while the system decides.
std::string look_css() {
  std::string s;
  const char* l = desk_look_css_text(g_look, 0);
  const char* d = desk_look_css_text(g_look, 1);
  // The doubled :root outranks a page's plain :root rules, wherever they stand. For the system
  // setting both blocks have equal weight, so the dark one must come second to win when its media
  // query matches.
  if (g_theme_pref == 2) s = std::string("html:root:root{color-scheme:dark;") + d + "}";
  else if (g_theme_pref == 1) s = std::string("html:root:root{color-scheme:light;") + l + "}";
  else
    s = std::string("html:root:root{color-scheme:light;") + l +
        "}@media (prefers-color-scheme:dark){html:root:root{color-scheme:dark;" + d + "}}";
  return s;
}

}  // namespace

size_t desk_look_css(char* buf, size_t size) {
  std::string s = look_css();
  if (size) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
  }
  // Returns the full length even when the copy was cut, so a result of `size` or more tells the
  // caller the buffer was too small. Size 0 writes nothing and just measures.
  return s.size();
}

std::string desk_look_html(const char* html) {
  std::string page = html ? html : "";
  std::string block = "<style id=vxm-look>" + look_css() + "</style><script>" + kLookJs + "</script>";
  // The call reads the CSS back from the style element just inserted, so the long text is not put
  // in the page twice.
  std::string call = std::string("__vxmLook({t:'look',id:'") + DESK_LOOKS[g_look].name + "',scheme:'" + scheme_word() +
                     "',css:document.getElementById('vxm-look').textContent});";
  // Goes at the end of the head, after the page's own styles; without a head end it goes before
  // the body, and failing that at the very start.
  size_t at = page.find("</head>");
  if (at == std::string::npos) at = page.find("<body");
  if (at == std::string::npos) at = 0;
  page.insert(at, block);
  // The search starts at the inserted block, so the first end tag found is that block's own. The
  // call therefore lands right after the script that defines `__vxmLook`.
  size_t end = page.find("</script>", at);
  if (end != std::string::npos) page.insert(end, call);
  return page;
}

std::string desk_look_message() {
  // The "t" value must stay "look": the page script ignores any message without it.
  return jwrite({{"t", "look"}, {"id", DESK_LOOKS[g_look].name}, {"scheme", scheme_word()}, {"css", look_css()}});
}

void desk_look_broadcast() {
  // Built once so both receivers get the same text; the pointer is valid only during these calls.
  std::string m = desk_look_message();
  desk_tabs_look(m.c_str());
  desk_edu_look(m.c_str());
}

int theme_save() {
  // While the environment sets the appearance, nothing is written, so a forced scheme does not
  // replace the person's saved choice.
  if (desk_env().appearance.set) return 0;
  std::string path = data_file("theme.txt");
  if (path.empty()) return 0;
  // Written in the order `desk_prepare_theme` reads, for example "system\nlourmarin\n".
  std::string text = std::string(scheme_word()) + "\n" + DESK_LOOKS[g_look].name + "\n";
  return plat_write_file(path.c_str(), text.c_str());
}

void desk_window_dark(int dark) {
  // Must be stored before the call below, because `desk_look_number` reads it.
  g_dark = dark ? 1 : 0;
  uint32_t roles[6];
  for (int i = 0; i < 6; i++) roles[i] = desk_look_rgb(g_dark, i);
  plat_window_dark(g_dark, roles, desk_look_number());
}

void desk_theme_message(const nlohmann::json& msg) {
  desk_metric("theme-in");
  std::string theme = jstr(msg, "theme", 16);
  // A message without a known scheme word sets the preference back to following the system,
  // whereas a missing look leaves the current one in place.
  g_theme_pref = pref_from(theme);
  std::string look = jstr(msg, "look", 32);
  if (!look.empty()) look_set(look.c_str());
  theme_save();
  // Runs after both globals are set, since the window's colours and the broadcast text are
  // computed from them.
  desk_window_dark(desk_theme_dark());
  desk_look_broadcast();
  desk_metric("look-out");
}

// Only the native window needs recolouring: pages that follow the system carry both schemes and
// switch through their media query. With a fixed preference the same scheme is applied again.
void desk_system_scheme_changed() { desk_window_dark(desk_theme_dark()); }
