#include "tui/markdown.h"

#include "base/text.h"

namespace vxm {

namespace {

struct cell {
  char32_t r;
  tStyle st;
};

std::string_view trimBlanksLeft(std::string_view s) {
  size_t i = s.find_first_not_of(' ');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::vector<seg> runsOf(const std::vector<cell>& cells) {
  std::vector<seg> out;
  for (const cell& c : cells) {
    if (out.empty() || !(out.back().st == c.st)) out.push_back(seg{{}, c.st});
    base::appendRune(out.back().s, c.r);
  }
  return out;
}

}  // namespace

std::vector<seg> inlineRuns(const tuiPal& pal, std::string_view text, tColor fg, tColor bg, bool bold) {
  std::vector<seg> out;
  bool code = false, strong = false;
  auto styleNow = [&] {
    tStyle st = code ? tStyle{pal.synStr, 0, 0} : tStyle{fg, bg, static_cast<uint8_t>(bold ? attrBold : 0)};
    if (strong) st.attr |= attrBold;
    return st;
  };
  tStyle st = styleNow();
  std::string run;
  auto close = [&] {
    if (!run.empty()) out.push_back(seg{std::move(run), st});
    run.clear();
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '`') {
      close();
      code = !code;
      st = styleNow();
    } else if (!code && text[i] == '*' && i + 1 < text.size() && text[i + 1] == '*') {
      close();
      i++;
      strong = !strong;
      st = styleNow();
    } else {
      run += text[i];
    }
  }
  close();
  return out;
}

std::vector<std::vector<seg>> wrapSegs(const std::vector<seg>& segs, int width, int indent) {
  width = std::max(width, 1);
  // An indent as wide as the row would leave no room for the text after it.
  indent = std::clamp(indent, 0, width - 1);
  std::vector<std::vector<seg>> rows;
  std::vector<cell> row;
  int rowW = 0;
  long lastBlank = -1;

  auto add = [&](const cell& c, int cw, auto& self) -> void {
    if (!row.empty() && rowW + cw > width) {
      std::vector<cell> carried;
      if (lastBlank > 0) {
        carried.assign(row.begin() + lastBlank + 1, row.end());
        row.resize(static_cast<size_t>(lastBlank));
      }
      rows.push_back(runsOf(row));
      row.assign(static_cast<size_t>(indent), cell{U' ', tStyle{}});
      rowW = indent;
      lastBlank = -1;
      // The carried word is laid out again: with the indent in front it can need more than
      // one row. It holds no blank, so this is the plain carry whenever it fits.
      for (const cell& k : carried) self(k, runeWidth(static_cast<int32_t>(k.r)), self);
      if (row.size() > static_cast<size_t>(indent) && rowW + cw > width) {
        rows.push_back(runsOf(row));
        row.assign(static_cast<size_t>(indent), cell{U' ', tStyle{}});
        rowW = indent;
      }
    }
    if (c.r == U' ') lastBlank = static_cast<long>(row.size());
    row.push_back(c);
    rowW += cw;
  };

  for (const seg& s : segs) {
    for (size_t i = 0; i < s.s.size();) {
      auto [r, n] = base::decodeRune(std::string_view(s.s).substr(i));
      i += n ? n : 1;
      if (r == U'\t') r = U' ';
      add(cell{r, s.st}, runeWidth(static_cast<int32_t>(r)), add);
    }
  }
  rows.push_back(runsOf(row));
  return rows;
}

namespace {

// One logical line of a reply (no line break in it), after the lines before it left the
// code-block state `inCode`.
void renderLine(const tuiPal& pal, std::string_view line, int width, bool& inCode, std::vector<sline>& out) {
  std::string_view t = trimBlanksLeft(line);
  if (t.starts_with("```")) {
    std::string label(base::trimSpace(t.substr(3)));
    // The label is cut to the row like everything else drawn here.
    if (!inCode && !label.empty())
      out.push_back(sline{{seg{" " + clip(label, width - 1), tStyle{pal.codeDim, pal.codeBg, 0}}}, pal.codeBg});
    inCode = !inCode;
    return;
  }
  if (inCode) {
    for (std::string& piece : wrapText(line, width - 1))
      out.push_back(sline{{seg{" " + piece, tStyle{pal.codeFg, pal.codeBg, 0}}}, pal.codeBg});
    return;
  }
  tColor fg = pal.fg;
  bool bold = false;
  std::string prefix;
  std::string_view body = line;
  if (t.starts_with('#')) {
    size_t hashes = t.find_first_not_of('#');
    body = base::trimSpace(hashes == std::string_view::npos ? std::string_view() : t.substr(hashes));
    fg = pal.hd;
    bold = true;
  } else if (t.starts_with("- ") || t.starts_with("* ")) {
    prefix = std::string(line.size() - t.size(), ' ') + "\u2022 ";
    body = t.substr(2);
  }
  std::vector<seg> runs = inlineRuns(pal, body, fg, 0, bold);
  if (!prefix.empty()) runs.insert(runs.begin(), seg{prefix, tStyle{pal.acc, 0, 0}});
  for (auto& row : wrapSegs(runs, width, strWidth(prefix))) out.push_back(sline{std::move(row), 0});
}

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::vector<sline> renderMarkdown(const tuiPal& pal, std::string_view text, int width) {
  mdLines m;
  return m.update(pal, text, width);
}

const std::vector<sline>& mdLines::update(const tuiPal& pal, std::string_view text, int width) {
  width = std::max(width, 1);
  if (width != width_ || !(pal == pal_) || text.size() < done_) {
    lines_.clear();
    complete_ = 0;
    done_ = 0;
    inCode_ = false;
    width_ = width;
    pal_ = pal;
  }
  lines_.resize(complete_);
  for (size_t nl; (nl = text.find('\n', done_)) != std::string_view::npos;) {
    renderLine(pal, withoutCR(text.substr(done_, nl - done_)), width, inCode_, lines_);
    done_ = nl + 1;
  }
  complete_ = lines_.size();
  // The last line, finished or not, is rendered on a copy of the state: the next piece may
  // still add to it.
  bool code = inCode_;
  renderLine(pal, withoutCR(text.substr(done_)), width, code, lines_);
  return lines_;
}

void mdLines::reset() { *this = mdLines(); }

}  // namespace vxm
