// The one text editor of the full-screen client: the chat input (many lines, soft-wrapped),
// the mail reply, the message composer and the prompts of menus (one line).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/keys.h"
#include "tui/screen.h"

namespace vxm {

struct lineEdit {
  std::u32string r;  ///< the text; a newline is a character of it
  size_t pos = 0;    ///< the cursor: the index of the character it stands before

  /// Applies one key; `multi` for the many-line form, where the newline key breaks the line.
  void key(const tKey& k, bool multi);
  /// The cursor one logical line up or down, keeping its column in characters.
  void vertical(bool up);

  /// The visual rows at `width` cells, laid out without word breaks: each row's range of
  /// characters, and for every cursor index (0 to the length) its row.
  struct rowMap {
    std::vector<std::pair<size_t, size_t>> ranges;
    std::vector<size_t> rowOf;
  };
  rowMap rows(int width) const;
  /// The text of each visual row.
  std::vector<std::string> layout(int width) const;
  /// The cursor's visual row and column; after a full row it is column 0 of the next row.
  std::pair<size_t, int> cursorRC(int width) const;
  /// The same from rows already laid out at `width`.
  std::pair<size_t, int> cursorRC(const rowMap& m, int width) const;
  /// The text of one visual row.
  std::string rowText(const rowMap& m, size_t row) const;
  /// Draws the text on one row, scrolled so the cursor shows, and places the cursor there.
  void drawLine(tScreen& scr, int x, int y, int w, tColor fg, tColor bg, uint8_t attr) const;

  std::string text() const;
  void setText(std::string_view s);
};

}  // namespace vxm
