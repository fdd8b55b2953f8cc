/*
 * Turns a color scheme into the colors the drawing reads: the 256-entry palette, the derived panel
 * and text shades, and the copy of colors and cell size the terminal engine keeps. A scheme comes
 * either from SCHEMES, picked by a letter in the config, or from EMBED_LOOK, picked by index for
 * an embedded pane; both go through look_set. look_init has to come first, since it fills palette
 * entries 16-255, which look_set leaves alone. g_scheme holds the choice that is saved, while
 * look_set itself changes only g_shown and the colors.
 */
#include "render/look.h"

#include <cstdlib>
#include <cstring>

#include "render/fonts.h"
#include "term/term.h"

namespace term {

// Row positions matter: look_set knows row 0 by its address and gives it fixed panel colors, and
// look_init starts with row 4. Keys are unique and case counts: a capital letter is the light
// partner of the same small letter, as g and G for Gruvbox. Of the sixteen colors, entry 9 also
// serves as the alert color and entry 15 as the strong text of dark schemes.
const ColorScheme SCHEMES[kSchemeCount] = {
    {'h',
     "vexmoor",
     1,
     0x0C0C0C,
     0xCCCCCC,
     0xFFA60D,
     0x264F78,
     {0x0C0C0C, 0xC50F1F, 0x13A10E, 0xC19C00, 0x0037DA, 0x881798, 0x3A96DD, 0xCCCCCC, 0x767676, 0xE74856, 0x16C60C,
      0xF9F1A5, 0x3B78FF, 0xB4009E, 0x61D6D6, 0xF2F2F2}},
    {'d',
     "Dracula",
     1,
     0x282A36,
     0xF8F8F2,
     0xF8F8F2,
     0x44475A,
     {0x21222C, 0xFF5555, 0x50FA7B, 0xF1FA8C, 0xBD93F9, 0xFF79C6, 0x8BE9FD, 0xF8F8F2, 0x6272A4, 0xFF6E6E, 0x69FF94,
      0xFFFFA5, 0xD6ACFF, 0xFF92DF, 0xA4FFFF, 0xFFFFFF}},
    {'m',
     "Monokai",
     1,
     0x272822,
     0xFDFFF1,
     0xC0C1B5,
     0x57584F,
     {0x272822, 0xF92672, 0xA6E22E, 0xE6DB74, 0xFD971F, 0xAE81FF, 0x66D9EF, 0xFDFFF1, 0x6E7066, 0xF92672, 0xA6E22E,
      0xE6DB74, 0xFD971F, 0xAE81FF, 0x66D9EF, 0xFDFFF1}},
    {'n',
     "Nord",
     1,
     0x2E3440,
     0xD8DEE9,
     0xECEFF4,
     0x434C5E,
     {0x3B4252, 0xBF616A, 0xA3BE8C, 0xEBCB8B, 0x81A1C1, 0xB48EAD, 0x88C0D0, 0xE5E9F0, 0x596377, 0xBF616A, 0xA3BE8C,
      0xEBCB8B, 0x81A1C1, 0xB48EAD, 0x8FBCBB, 0xECEFF4}},
    {'g',
     "Gruvbox Dark",
     1,
     0x282828,
     0xEBDBB2,
     0xEBDBB2,
     0x665C54,
     {0x282828, 0xCC241D, 0x98971A, 0xD79921, 0x458588, 0xB16286, 0x689D6A, 0xA89984, 0x928374, 0xFB4934, 0xB8BB26,
      0xFABD2F, 0x83A598, 0xD3869B, 0x8EC07C, 0xEBDBB2}},
    {'s',
     "Solarized Dark",
     1,
     0x002B36,
     0x839496,
     0x839496,
     0x073642,
     {0x073642, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5, 0x335E69, 0xCB4B16, 0x586E75,
      0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3}},
    {'o',
     "One Dark",
     1,
     0x282C34,
     0xDCDFE4,
     0xA3B3CC,
     0x474E5D,
     {0x282C34, 0xE06C75, 0x98C379, 0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4, 0x5D677A, 0xE06C75, 0x98C379,
      0xE5C07B, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xDCDFE4}},
    {'c',
     "Catppuccin Mocha",
     1,
     0x1E1E2E,
     0xCDD6F4,
     0xF5E0DC,
     0x585B70,
     {0x45475A, 0xF38BA8, 0xA6E3A1, 0xF9E2AF, 0x89B4FA, 0xF5C2E7, 0x94E2D5, 0xBAC2DE, 0x585B70, 0xF7AEC2, 0xC2ECBF,
      0xFCD682, 0xAECCFC, 0xF398DA, 0xB1EAE1, 0xA6ADC8}},
    {'k',
     "Tokyo Night",
     1,
     0x1A1B26,
     0xC0CAF5,
     0xC0CAF5,
     0x33467C,
     {0x15161E, 0xF7768E, 0x9ECE6A, 0xE0AF68, 0x7AA2F7, 0xBB9AF7, 0x7DCFFF, 0xA9B1D6, 0x414868, 0xF7768E, 0x9ECE6A,
      0xE0AF68, 0x7AA2F7, 0xBB9AF7, 0x7DCFFF, 0xC0CAF5}},
    {'r',
     "Rose Pine",
     1,
     0x191724,
     0xE0DEF4,
     0xE0DEF4,
     0x403D52,
     {0x26233A, 0xEB6F92, 0x31748F, 0xF6C177, 0x9CCFD8, 0xC4A7E7, 0xEBBCBA, 0xE0DEF4, 0x6E6A86, 0xEB6F92, 0x31748F,
      0xF6C177, 0x9CCFD8, 0xC4A7E7, 0xEBBCBA, 0xE0DEF4}},
    {'G',
     "Gruvbox Light",
     0,
     0xFBF1C7,
     0x3C3836,
     0x3C3836,
     0xD5C4A1,
     {0xFBF1C7, 0xCC241D, 0x98971A, 0xD79921, 0x458588, 0xB16286, 0x689D6A, 0x7C6F64, 0x928374, 0x9D0006, 0x79740E,
      0xB57614, 0x076678, 0x8F3F71, 0x427B58, 0x3C3836}},
    {'S',
     "Solarized Light",
     0,
     0xFDF6E3,
     0x657B83,
     0x657B83,
     0xEEE8D5,
     {0x073642, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xBBB5A2, 0x002B36, 0xCB4B16, 0x586E75,
      0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3}},
    {'O',
     "One Light",
     0,
     0xFAFAFA,
     0x383A42,
     0xA5B4E5,
     0xBFCEFF,
     {0x383A42, 0xE45649, 0x50A14F, 0xC18401, 0x0184BC, 0xA626A4, 0x0997B3, 0xBABABA, 0x4F525E, 0xE06C75, 0x98C379,
      0xD8B36E, 0x61AFEF, 0xC678DD, 0x56B6C2, 0xFFFFFF}},
    {'C',
     "Catppuccin Latte",
     0,
     0xEFF1F5,
     0x4C4F69,
     0xDC8A78,
     0xACB0BE,
     {0xBCC0CC, 0xD20F39, 0x40A02B, 0xDF8E1D, 0x1E66F5, 0xEA76CB, 0x179299, 0x5C5F77, 0xACB0BE, 0xE7103F, 0x46B02F,
      0xE49931, 0x3878F6, 0xEF95D7, 0x19A1A8, 0x6C6F85}},
    {'K',
     "Tokyo Night Day",
     0,
     0xE1E2E7,
     0x3760BF,
     0x3760BF,
     0x99A7DF,
     {0xE9E9ED, 0xF52A65, 0x587539, 0x8C6C3E, 0x2E7DE9, 0x9854F1, 0x007197, 0x6172B0, 0xA1A6C5, 0xF52A65, 0x587539,
      0x8C6C3E, 0x2E7DE9, 0x9854F1, 0x007197, 0x3760BF}},
    {'R',
     "Rose Pine Dawn",
     0,
     0xFAF4ED,
     0x575279,
     0x575279,
     0xDFDAD9,
     {0xF2E9E1, 0xB4637A, 0x286983, 0xEA9D34, 0x56949F, 0x907AA9, 0xD7827E, 0x575279, 0x9893A5, 0xB4637A, 0x286983,
      0xEA9D34, 0x56949F, 0x907AA9, 0xD7827E, 0x575279}},
};

// Rows come in pairs, the light look at an even index and its dark one at the next odd index;
// embed_look relies on this for an index out of range. The keys e and E repeat, so a row can be
// found only by index. The third field is 1 even in light rows and must not be read from here.
const ColorScheme EMBED_LOOK[kEmbedLookCount] = {
    {'e',
     "frost",
     1,
     0xECEFF4,
     0x2E3440,
     0x446389,
     0xC7D0DC,
     {0xC5C8CD, 0xA3404A, 0x4D6B2C, 0x7A5A14, 0x446389, 0x7E577A, 0x2E6C77, 0x676C76, 0x545D70, 0x8B2433, 0x37550E,
      0x604502, 0x2D4C73, 0x674064, 0x0A5661, 0x2E3440}},
    {'E',
     "frost",
     1,
     0x2E3440,
     0xE5E9F0,
     0x88C0D0,
     0x3C4A57,
     {0x464C59, 0xE18E96, 0xA3BE8C, 0xEBCB8B, 0x8BA9C6, 0xD3A6CD, 0x8FBCBB, 0xCFD3DB, 0xA7AFBF, 0xFEACB4, 0xBBD8A3,
      0xFEE7B8, 0xA6C6E6, 0xEFBEE8, 0xA6D6D5, 0xECEFF4}},
    {'e',
     "amber",
     1,
     0xFBF3E2,
     0x5C3200,
     0x9A4E00,
     0xE6CFB0,
     {0xD2CABA, 0xA8321A, 0x665600, 0x7A5200, 0x9A3D00, 0xA3361A, 0x8A4500, 0x8A6A42, 0x835018, 0x933002, 0x7B3D02,
      0x6D4901, 0x893501, 0x932F00, 0x4A2800, 0x5C3200}},
    {'E',
     "amber",
     1,
     0x0C0703,
     0xFFA60D,
     0xFFA60D,
     0x382405,
     {0x332C25, 0xFF6A4A, 0xFFB84D, 0xFFC35A, 0xFFD27A, 0xFF8C42, 0xFFBF66, 0xE2930C, 0xD9781C, 0xFF814A, 0xFEC47F,
      0xFECE7E, 0xFFDC9A, 0xFE9C78, 0xFECC78, 0xFFD27A}},
    {'e',
     "lourmarin",
     1,
     0xFBF8F3,
     0x3A2F45,
     0x6D57A0,
     0xDCD5E1,
     {0xD3D0CC, 0xA3304A, 0x4F6A1E, 0x7D5E01, 0x3264A3, 0xA0306A, 0x2F6A6A, 0x746B79, 0x6A5D7C, 0x8B0834, 0x3A5301,
      0x624902, 0x164C8D, 0x880954, 0x0E5454, 0x3A2F45}},
    {'E',
     "lourmarin",
     1,
     0x221C2B,
     0xECE6F3,
     0xC3B2EC,
     0x3C344A,
     {0x3E3848, 0xF08AA0, 0xB9D48A, 0xF2C84B, 0x73A7EA, 0xF0A7BD, 0x8FD0CC, 0xD4CEDB, 0xB3A8C4, 0xFEACBC, 0xD2EFA0,
      0xFFE5A0, 0x91C1FF, 0xFEC8D7, 0xA6EBE7, 0xF5F0FA}},
    {'e',
     "lilies",
     1,
     0xFBF8E6,
     0x2F2B3C,
     0x6E58A0,
     0xDCD5D7,
     {0xD3D0BF, 0xA3304A, 0x3F6A3A, 0x796002, 0x37649D, 0x8A3A7A, 0x2F6670, 0x6C696F, 0x625F75, 0x8B0834, 0x275422,
      0x5E4A03, 0x1D4D87, 0x731F64, 0x10505A, 0x2F2B3C}},
    {'E',
     "lilies",
     1,
     0x162120,
     0xE8ECD9,
     0xBBA8E8,
     0x303740,
     {0x313D3C, 0xF08A96, 0x8FBF88, 0xE6C55A, 0x76A7E7, 0xE8A8D8, 0x86CBC4, 0xCFD4C3, 0xA7B29F, 0xFFABB4, 0xA6DA9F,
      0xFFE07D, 0x92C1FE, 0xFFC4F0, 0x9CE6DE, 0xF3F5E8}},
    {'e',
     "riso",
     1,
     0xF6F3EA,
     0x1F2B3A,
     0xC4166F,
     0xECC7D1,
     {0xCDCAC2, 0xB3202A, 0x2F6A2A, 0x7A6004, 0x0168A6, 0x8A2FA0, 0x005A6E, 0x60676F, 0x585D66, 0x930218, 0x11540C,
      0x604A00, 0x035182, 0x73038A, 0x034251, 0x1F2B3A}},
    {'E',
     "riso",
     1,
     0x191A24,
     0xECE6D6,
     0xFF48B0,
     0x4C2443,
     {0x363743, 0xFF7A7A, 0xA6E08A, 0xFFB070, 0x3DB8FF, 0xFFA0D8, 0x6FD8E8, 0xD3CEC1, 0xAAA69C, 0xFEA8A5, 0xBDFCA0,
      0xFED5B5, 0x8ACFFE, 0xFFCCE8, 0x96F1FF, 0xFFF6E6}},
    {'e',
     "paper",
     1,
     0xFFFFFF,
     0x000000,
     0x000000,
     0xDBDBDB,
     {0xD6D6D6, 0x000000, 0x333333, 0x000000, 0x000000, 0x000000, 0x000000, 0x4D4D4D, 0x5C5C5C, 0x000000, 0x000000,
      0x000000, 0x000000, 0x000000, 0x000000, 0x000000}},
    {'E',
     "paper",
     1,
     0x000000,
     0xFFFFFF,
     0xFFFFFF,
     0x242424,
     {0x2A2A2A, 0xFFFFFF, 0xCCCCCC, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xE0E0E0, 0xA6A6A6, 0xFFFFFF, 0xFFFFFF,
      0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF}},
    {'e',
     "graphite",
     1,
     0xF4F4F2,
     0x1F1F1F,
     0x735800,
     0xD8D2BD,
     {0xCBCBC9, 0x9A3A3A, 0x3F6A2A, 0x7A6002, 0x2F5F78, 0x844B80, 0x077176, 0x5F5F5E, 0x595959, 0x821D22, 0x27540B,
      0x5F4B03, 0x134962, 0x6D336A, 0x06585C, 0x1F1F1F}},
    {'E',
     "graphite",
     1,
     0x1F1F1F,
     0xECECEC,
     0xF5C518,
     0x3D361E,
     {0x3B3B3B, 0xE8A8A0, 0xB8D48A, 0xF5C518, 0xA8CCE0, 0xCE89C7, 0x21BAC1, 0xD3D3D3, 0xA3A3A3, 0xFFC4BC, 0xD1EFA0,
      0xFFE396, 0xC0E6FC, 0xEBA0E3, 0x3DD5DC, 0xECECEC}},
};
// The panel color of each embedded look, by the same index as EMBED_LOOK; a new look needs an
// entry here and in EMBED_LOOK_DIM too.
const uint32_t EMBED_LOOK_BAR[kEmbedLookCount] = {0xE5E9F0, 0x272C36, 0xF4E8CF, 0x090502, 0xECE6F3, 0x1B1623, 0xE9ECD9,
                                                  0x111A19, 0xEFE9DA, 0x14151D, 0xFFFFFF, 0x000000, 0xEBEBE8, 0x171717};
// Each value equals entry 8 of the sixteen colors in the same EMBED_LOOK row, so the two change
// together.
const uint32_t EMBED_LOOK_DIM[kEmbedLookCount] = {0x545D70, 0xA7AFBF, 0x835018, 0xD9781C, 0x6A5D7C, 0xB3A8C4, 0x625F75,
                                                  0xA7B29F, 0x585D66, 0xAAA69C, 0x5C5C5C, 0xA6A6A6, 0x595959, 0xA3A3A3};

// The copy an embedded look is applied from (its dark field is computed).
static ColorScheme s_embed_scheme;
// Whether a look was applied before: the first look of a pane has nothing to differ from.
static bool s_embed_applied = false;

// Blends each channel from b (t = 0) to f (t = 1). With t in that range the sum is not negative,
// so adding 0.5 and truncating rounds to nearest. Dracula's panel at t = 0.06: red goes from 0x28
// = 40 toward 0xF8 = 248, 40 + 12.48 + 0.5 = 52.98, cut to 52 = 0x34.
uint32_t mix(uint32_t b, uint32_t f, float t) {
  uint32_t out = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    float bc = float((b >> shift) & 0xFF), fc = float((f >> shift) & 0xFF);
    uint32_t c = uint32_t(int(bc + t * (fc - bc) + 0.5f));
    out |= (c & 0xFF) << shift;
  }
  return out;
}

// Shows a scheme without making it the saved choice. The pointer is kept in g_shown, so the scheme
// must live as long as it is shown. Callers that want other panel colors, as embed_look does, must
// set them after this call, because it overwrites them.
void look_set(const ColorScheme* s) {
  lookState().g_shown = s;
  for (int i = 0; i < 16; i++) lookState().PAL[i] = s->colors[i];
  lookState().g_look.background = s->background;
  lookState().g_look.foreground = s->foreground;
  lookState().g_look.cursor = s->cursor;
  lookState().g_look.selection = s->selection;
  lookState().g_look.alert = s->colors[9];
  // The address is compared, not the contents: an equal copy of row 0 gets the mixed shades below.
  if (s == &SCHEMES[0]) {
    term_look_sync();
    lookState().g_look.strong = 0xF2F2F2;
    lookState().g_look.panel = 0x1B1B1B;
    lookState().g_look.panel_raised = 0x303030;
    lookState().g_look.panel_text = 0xF2F2F2;
    lookState().g_look.dim = 0x9A9A9A;
    lookState().g_look.outline = 0x8A8A8A;
    lookState().g_look.faint = 0x767676;
    return;
  }
  uint32_t b = s->background, f = s->foreground;
  // A light scheme uses its foreground here, because its entry 15 can be close to the background,
  // as 0xFFFFFF on 0xFAFAFA in One Light.
  lookState().g_look.strong = s->dark ? s->colors[15] : f;
  lookState().g_look.panel = mix(b, f, s->dark ? 0.06f : 0.05f);
  lookState().g_look.panel_raised = mix(b, f, 0.16f);
  lookState().g_look.panel_text = f;
  lookState().g_look.dim = mix(b, f, 0.72f);
  lookState().g_look.outline = mix(b, f, 0.60f);
  lookState().g_look.faint = mix(b, f, 0.50f);
  term_look_sync();
}

// Hands the engine its own copy of the two base colors and the cell size. The copy does not follow
// later changes, so this has to run again after a change of scheme or of g_tfont.
void term_look_sync() {
  engineState().g_term_look.background = lookState().g_look.background;
  engineState().g_term_look.foreground = lookState().g_look.foreground;
  engineState().g_term_look.cell_w = font_cell_w(fontState().g_tfont);
  engineState().g_term_look.cell_h = font_cell_h(fontState().g_tfont);
}

// Sends the notice just to terminals whose theme_notify is set; null entries in the list are
// skipped.
void look_notice_terms(::Term* const* terms, int count, const char* notice) {
  for (int i = 0; i < count; i++)
    if (terms[i] && terms[i]->theme_notify) term_reply(terms[i], notice);
}

// Fills entries 16-231 with a 6x6x6 color cube and 232-255 with grays; 0-15 belong to the scheme.
// Red 5, green 1, blue 2 is entry 16 + 180 + 6 + 2 = 204 with the levels 255, 95, 135, so
// 0xFF5F87. The grays run from 8 to 8 + 10 * 23 = 238.
void palette_init() {
  static const uint32_t L[6] = {0, 95, 135, 175, 215, 255};
  for (int r = 0; r < 6; r++)
    for (int g = 0; g < 6; g++)
      for (int b = 0; b < 6; b++) lookState().PAL[16 + 36 * r + 6 * g + b] = L[r] << 16 | L[g] << 8 | L[b];
  for (int k = 0; k < 24; k++) {
    uint32_t v = uint32_t(8 + 10 * k);
    lookState().PAL[232 + k] = v << 16 | v << 8 | v;
  }
}

// Clearing s_embed_applied makes the next embed_look count as a first look, which sends no notice.
void look_init() {
  lookState().g_scheme = &SCHEMES[4];
  look_set(lookState().g_scheme);
  palette_init();
  lookState().g_tab_underlay = 1;
  lookState().g_dock_row = 0;
  s_embed_applied = false;
}

// Null for an unknown letter. Embedded looks are not searched.
const ColorScheme* scheme_by_key(int letter) {
  for (const ColorScheme& s : SCHEMES)
    if (s.key == letter) return &s;
  return nullptr;
}

// Weighted brightness in integers; the weights add up to 10000, so a gray counts as dark up to 117
// and as light from 118. White gives 2550000, which fits easily. 0x2E3440 gives 515908, dark.
static bool is_dark(uint32_t rgb) {
  uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
  return 2126 * r + 7152 * g + 722 * b < 1180000;
}

void embed_look(int index) {
  // A pane's first look has no earlier background to compare with; after that the applied
  // look decides, so leaving a black background (paper dark) still tells programs.
  bool had = s_embed_applied;
  // Read before look_set replaces the background.
  bool was_dark = is_dark(lookState().g_look.background);
  // An index out of range falls back to the first pair and keeps its parity, so light stays light
  // and dark stays dark: 20 becomes 0, 21 and -3 become 1.
  if (index < 0 || index > 13) index &= 1;
  s_embed_scheme = EMBED_LOOK[index];
  // Has to be known before look_set, which picks the strong color and the panel blend by it.
  s_embed_scheme.dark = is_dark(s_embed_scheme.background) ? 1 : 0;
  // Every embedded look is applied from this one static copy, so comparing g_scheme pointers
  // cannot tell two of them apart.
  lookState().g_scheme = &s_embed_scheme;
  look_set(&s_embed_scheme);
  // Replaces the blends look_set just made; the raised panel, faint and strong colors stay as it
  // derived them.
  lookState().g_look.panel = EMBED_LOOK_BAR[index];
  lookState().g_look.dim = lookState().g_look.outline = EMBED_LOOK_DIM[index];
  s_embed_applied = true;
  bool now_dark = s_embed_scheme.dark == 1;
  // Programs hear of a change only when darkness flips: code 1 for dark, 2 for light.
  if (had && was_dark != now_dark && lookHooks().g_scheme_notice)
    lookHooks().g_scheme_notice(now_dark ? "\033[?997;1n" : "\033[?997;2n");
}

// Applies one setting. Unknown keys are ignored, and an unknown font or theme letter leaves the
// current one in force.
void config_look(const char* key, const char* value) {
  if (std::strcmp(key, "font") == 0) {
    // Only the first character counts. Picking a font ends automatic sizing; config_look_save
    // writes font_auto after font, so applying the lines in that order brings the saved flag back.
    if (const FontFace* f = font_by_key(static_cast<unsigned char>(value[0])); f && value[0]) {
      fontState().g_font = fontState().g_tfont = fontState().g_cf = f;
      fontState().g_font_auto = 0;
      term_look_sync();
    }
  } else if (std::strcmp(key, "font_auto") == 0) {
    fontState().g_font_auto = value[0] == '1' ? 1 : 0;
  } else if (std::strcmp(key, "tab_underlay") == 0) {
    // The whole value is compared, so "20" gives 1, not 2.
    lookState().g_tab_underlay = (std::strcmp(value, "2") == 0 || std::strcmp(value, "0") == 0) ? 2 : 1;
  } else if (std::strcmp(key, "chrome_reflow") == 0) {
    lookState().g_chrome_reflow = 0;
  } else if (std::strcmp(key, "dock_row") == 0) {
    // Text that is no number reads as 0. The clamp to 0-499 is done on the long, before narrowing
    // to int.
    long v = std::strtol(value, nullptr, 10);
    lookState().g_dock_row = v < 0 ? 0 : v > 499 ? 499 : int(v);
  } else if (std::strcmp(key, "theme") == 0) {
    // An embedded pane takes its colors from embed_look, so a theme setting must not replace them.
    if (fontState().g_embed || !value[0]) return;
    if (const ColorScheme* s = scheme_by_key(static_cast<unsigned char>(value[0]))) {
      lookState().g_scheme = s;
      look_set(s);
    }
  }
}

// Writes the settings in the form config_look takes, with the choices listed in # lines. The file
// stays open for the caller to close.
void config_look_save(FILE* f) {
  std::fputs("# the font and color scheme, a letter each (the settings, under the tabs, pick them):\n#", f);
  for (int r = 0; r < kFontCount; r++) {
    // The first three faces grow with g_scale, the others with g_dev_scale, so the sizes listed
    // are those in pixels on this screen.
    int s = r < 3 ? fontState().g_scale : fontState().g_dev_scale;
    std::fprintf(f, " %c=%s %dx%d", FONTS[r].key, FONTS[r].family, FONTS[r].cell_w * s, FONTS[r].cell_h * s);
  }
  std::fprintf(f, "\nfont=%c\n# font_auto=1: no font picked yet, the size follows the screen's DPI\nfont_auto=%d\n#",
               fontState().g_font->key, fontState().g_font_auto);
  // Each letter must be a key in SCHEMES, since the result is used without a null check; a new
  // scheme is listed only once its letter is added here.
  for (const char* k = "hdmngsockrGSOCKR"; *k; k++) std::fprintf(f, " %c=%s", *k, scheme_by_key(*k)->name);
  std::fprintf(f,
               "\ntheme=%c\n# 1=right underlay, 2=left underlay; drag the menu handle to place it\ntab_underlay=%d\n"
               "dock_row=%d\n",
               lookState().g_scheme->key, lookState().g_tab_underlay, lookState().g_dock_row);
}

}  // namespace term
