// The full-screen client's cell grid and the one writer of its frames, with the measures every
// drawer uses: the columns of a character, cutting, wrapping and splitting text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vxm {

/// 0 is the terminal's default colour; otherwise bit 24 is set over 24-bit RGB.
using tColor = uint32_t;
constexpr tColor rgb(uint8_t r, uint8_t g, uint8_t b) {
  return (tColor(1) << 24) | (tColor(r) << 16) | (tColor(g) << 8) | tColor(b);
}

/// Attribute bits of a style.
enum : uint8_t { attrBold = 1, attrDim = 2, attrItalic = 4, attrUnderline = 8 };

struct tStyle {
  tColor fg = 0, bg = 0;
  uint8_t attr = 0;
  bool operator==(const tStyle&) const = default;
};

/// One cell: a code point (0 marks the right half of a wide character) and its style.
struct tCell {
  int32_t r = 0;
  tStyle st;
  bool operator==(const tCell&) const = default;
};

enum colorMode { colorNone = 0, color256 = 1, colorTrue = 2 };

struct tScreen {
  int w = 0, h = 0;
  std::vector<tCell> cells;  ///< row after row
  std::vector<tCell> prev;   ///< what the last flush left on the terminal
  int pw = 0, ph = 0;
  int cursorX = -1, cursorY = 0;  ///< a negative cursorX hides the cursor
  colorMode mode = colorTrue;
  bool full = false;
  /// The terminal erases in the current background (ED, EL and ECH paint it): blanks in a
  /// colour may then be erased instead of written.
  bool bce = true;
  size_t lastBytes = 0;

  /// Sizes below 1 become 1; a new size (or no cells yet) makes blank cells and a full repaint.
  void resize(int w, int h);
  /// Every cell a space in these colours, no attributes.
  void clear(tColor fg, tColor bg);
  /// One cell; nothing outside the screen.
  void set(int x, int y, int32_t r, tStyle st);
  void fill(int x, int y, int width, int height, int32_t r, tStyle st);
  /// Draws `s` from column x of row y within `max` columns; the columns advanced.
  int text(int x, int y, std::string_view s, tColor fg, tColor bg, uint8_t attr, int max);
  /// Appends one frame: only what changed since the last flush, inside a synchronized update.
  /// The same as `diff` then `keep`.
  void flush(std::string& out);
  /// Appends the frame's bytes; what the terminal shows is taken as known only at `keep`, so
  /// the copy of the cells can wait until the frame has gone out.
  void diff(std::string& out);
  /// The terminal shows the cells: the next frame writes what differs from them.
  void keep();
  /// The background most blank cells have, 0 when that is the terminal's default.
  tColor groundColor() const;

 private:
  // What one frame writes, kept between frames so that a frame reuses their room.
  enum segKind : uint8_t { segText, segErase, segEraseLine };
  struct seg {
    int y, x, n;
    uint32_t group;
    segKind kind;
  };
  std::vector<seg> segs_;
  std::vector<tStyle> groups_;  ///< the styles of the pieces, in the order they first came
  std::unordered_map<uint64_t, uint32_t> groupIndex_;
  std::unordered_map<tColor, uint32_t> plainByBg_;  ///< the first style without underline of each background
  std::vector<uint32_t> order_, starts_;
  std::vector<tCell> groundRow_;  ///< a row of the erased blank, to skip such rows' ends at once
};

tScreen newScreen(int w, int h, colorMode mode);

/// The SGR sequence of a style, always from a reset.
void sgr(std::string& out, tColor fg, tColor bg, uint8_t attr, colorMode mode);
/// ";BASE;2;R;G;B" or ";BASE;5;N" for a real colour in a colour mode; nothing otherwise.
void color(std::string& out, tColor c, int base, colorMode mode);
/// The nearest colour of the xterm 256-colour palette.
int xterm256(int r, int g, int b);

/// 0, 1 or 2 columns, from this client's own table (never the locale's).
int runeWidth(int32_t r);
/// A character other people's text may hold that is never drawn nor put in a title: C0 and
/// DEL, C1, and the marks, embeddings, overrides and isolates that change the direction of what
/// follows.
bool unsafeRune(int32_t r);
int strWidth(std::string_view s);
/// At most `max` columns, with "…" where it was cut.
std::string clip(std::string_view s, int max);
/// Lines of at most `width` columns, broken at spaces where there are any.
std::vector<std::string> wrapText(std::string_view s, int width);
/// Cut at line feeds; a carriage return before one (and one at the very end) is dropped.
std::vector<std::string> splitLines(std::string_view s);

}  // namespace vxm
