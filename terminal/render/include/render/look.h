// Colour schemes, the looks of an embedded pane, the palette and the look part of "config.ini".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

struct Term;

namespace term {

/// One row of SCHEMES or EMBED_LOOK; colours are 0xRRGGBB.
struct ColorScheme {
  int key;
  const char* name;
  int dark;
  uint32_t background, foreground, cursor, selection;
  uint32_t colors[16];
};

/// The colours in force.
struct LookColors {
  uint32_t background, foreground, strong, cursor, selection;
  uint32_t panel, panel_raised, panel_text, dim, outline, faint, alert;
};

inline constexpr int kSchemeCount = 16;
inline constexpr int kEmbedLookCount = 14;
extern const ColorScheme SCHEMES[kSchemeCount];
extern const ColorScheme EMBED_LOOK[kEmbedLookCount];
extern const uint32_t EMBED_LOOK_BAR[kEmbedLookCount];
extern const uint32_t EMBED_LOOK_DIM[kEmbedLookCount];

/// The look in use: its colours, palette, panel side and dock row.
struct LookState {
  LookColors g_look{};
  uint32_t PAL[256]{};
  int g_tab_underlay = 1;                     ///< 1: panel on the right, 2: on the left
  int g_dock_row = 0;                         ///< 0..499
  int g_chrome_reflow = 0;                    ///< set: the display reflow of agent output is off
  const ColorScheme* g_scheme = &SCHEMES[4];  ///< the scheme in force
  const ColorScheme* g_shown = &SCHEMES[4];   ///< the scheme whose colours are in g_look now
};
inline LookState& lookState() {
  static LookState s;
  return s;
}
/// What the window hooks into the look; apart from LookState, whose plain values the drawing
/// reads on every cell.
struct LookHooks {
  /// Sends a colour-scheme notice to the programs that asked for one (set by the window).
  std::function<void(const char*)> g_scheme_notice{};
};
inline LookHooks& lookHooks() {
  static LookHooks s;
  return s;
}

/// Per-channel mix in single precision: trunc(b + t * (f - b) + 0.5).
uint32_t mix(uint32_t b, uint32_t f, float t);
/// Makes a scheme's colours current (PAL 0-15 and g_look).
void look_set(const ColorScheme* scheme);
/// Fills PAL 16-255: the 6x6x6 cube and 24 greys.
void palette_init();
/// The SCHEMES row with that key, or nullptr.
const ColorScheme* scheme_by_key(int letter);
/// Applies a look the desktop app sent (index = look * 2 + dark; other values use their
/// lowest bit). When the background's darkness changes, `notify` is called with the
/// colour-scheme notice to send to every terminal that asked for notices.
void embed_look(int index);
/// Sends a colour-scheme notice to each of the terminals that asked for notices (mode 2031);
/// what a window's g_scheme_notice does with its tabs.
void look_notice_terms(::Term* const* terms, int count, const char* notice);
/// Tells the screen engine the look's default colours and the terminal face's cell size.
void term_look_sync();
/// Applies one "config.ini" line of the look; unknown keys are ignored.
void config_look(const char* key, const char* value);
/// Writes the look part of "config.ini".
void config_look_save(FILE* file);
/// Start-up defaults: Gruvbox Dark in force, the palette filled, panel right, dock row 0.
void look_init();

}  // namespace term
