// Styled lines for every text view of the full-screen client, and the small part of Markdown a
// reply is drawn with: fenced code, headings, bullet items, inline code and strong text, word
// wrapped with their styles kept.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/screen.h"
#include "tui/tui.h"

namespace vxm {

/// One styled run of text.
struct seg {
  std::string s;
  tStyle st;
  bool operator==(const seg&) const = default;
};

/// One styled line; `bg` (0: none) fills the line's width and shows under runs without a
/// background of their own.
struct sline {
  std::vector<seg> segs;
  tColor bg = 0;
  bool operator==(const sline&) const = default;
};

/// The lines of a reply text at `width` columns, in the palette's colours (a monochrome
/// palette is all zeros, the terminal's defaults).
std::vector<sline> renderMarkdown(const tuiPal& pal, std::string_view text, int width);

/// The lines of a reply that grows at its end: each `update` renders only from the start of
/// the text's last line, the code-block state carried, so a streamed reply costs its new bytes
/// rather than its whole length. `text` must extend the text of the last call; a shorter text,
/// another width or another palette renders it all again, and `reset` after any other change.
class mdLines {
 public:
  const std::vector<sline>& update(const tuiPal& pal, std::string_view text, int width);
  void reset();
  /// The lines of the last update.
  const std::vector<sline>& lines() const { return lines_; }

 private:
  std::vector<sline> lines_;
  size_t complete_ = 0;  ///< lines of the text's finished lines, which never change again
  size_t done_ = 0;      ///< bytes of those finished lines, their line breaks included
  bool inCode_ = false;  ///< the code-block state after them
  int width_ = 0;
  tuiPal pal_{};
};

/// The runs of one line of prose: backquotes switch inline code on and off, "**" strong text;
/// neither marker is shown, and one left open keeps its style to the line's end.
std::vector<seg> inlineRuns(const tuiPal& pal, std::string_view text, tColor fg, tColor bg, bool bold);

/// One logical line's runs cut into rows of at most `width` cells at its last blank, every row
/// after the first starting with `indent` blanks. Only a character wider than the room left
/// makes a row wider. Empty input gives one empty row.
std::vector<std::vector<seg>> wrapSegs(const std::vector<seg>& segs, int width, int indent);

}  // namespace vxm
