// The "clean" selection text: for text a program laid out itself (leader marks, indents,
// lists, its own line breaks), leaders and common indent are dropped and paragraph lines the
// program broke near the right edge are joined again.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "screen_internal.h"
#include "term/term.h"

namespace {

// One logical line, possibly merged from several wrapped rows. The three vectors run in parallel,
// and a wide character has a single entry of width 2.
struct VLine {
  std::vector<uint32_t> cps;
  std::vector<int> cols;    // source column of each code point
  std::vector<int> widths;  // cells of each code point
  int end = -1;             // column after the last non-space cell, -1 when none
};

// For "  - item" cs is 2, at the marker, and ts is 4, at the text. After a leader, cs points past
// the leader and its spaces.
struct Shape {
  bool content = false, leader = false, box = false, list = false;
  size_t cs = 0, ts = 0;  // content start, text start (indices)
};

bool is_box(uint32_t c) { return c >= 0x2500 && c <= 0x257F; }

// Three of these are also box-drawing characters, which is why copy_line_shape tests them further.
bool is_leader(uint32_t c) {
  switch (c) {
    case 0x23BF:
    case 0x23FA:
    case 0x2502:
    case 0x2503:
    case 0x2575:
    case 0x258C:
    case 0x258D:
    case 0x258E:
    case 0x276F:
    case 0x25CF: return true;
    default: return false;
  }
}

Shape copy_line_shape(const VLine& l) {
  Shape s;
  size_t n = l.cps.size(), i = 0;
  while (i < n && l.cps[i] == ' ') i++;
  if (i < n && is_leader(l.cps[i]) && (i + 1 == n || l.cps[i + 1] == ' ')) {
    bool lead = true;
    uint32_t c = l.cps[i];
    // A vertical bar is a leader only when the line has no other box character: "│ note" loses its
    // bar, while the table row "│ a │ b │" keeps all of them.
    if (c == 0x2502 || c == 0x2503 || c == 0x2575) {
      for (size_t j = 0; j < n && lead; j++) {
        if (j != i && is_box(l.cps[j])) lead = false;
      }
    }
    if (lead) {
      s.leader = true;
      i++;
      while (i < n && l.cps[i] == ' ') i++;
    }
  }
  s.cs = i;
  s.content = i < n;
  if (!s.content) return s;
  for (size_t j = i; j < n; j++) s.box |= is_box(l.cps[j]);
  size_t t = i;
  uint32_t c = l.cps[t];
  if ((c == '*' || c == '-' || c == 0x2022) && t + 1 < n && l.cps[t + 1] == ' ') {
    s.list = true;
    t += 2;
  } else if (c >= '0' && c <= '9') {
    size_t d = t;
    while (d < n && l.cps[d] >= '0' && l.cps[d] <= '9') d++;
    // "12. text" is a list item, but "3.5 text" is not, as a space must follow the mark.
    if (d + 1 < n && (l.cps[d] == ')' || l.cps[d] == '.') && l.cps[d + 1] == ' ') {
      s.list = true;
      t = d + 2;
    }
  }
  while (t < n && l.cps[t] == ' ') t++;
  s.ts = t;
  return s;
}

// A cell's character with its combining marks.
void put_cell(std::string& out, const Term* t, uint32_t cp) {
  char e[TERM_CLUSTER_MAX * 4];
  out.append(e, static_cast<size_t>(term_cell_utf8(t, cp, e)));
}

// Line numbers are absolute: history lies below base_line and the screen starts at it. Both end
// columns are inclusive.
std::vector<VLine> gather(const Term* t, int64_t l0, int c0, int64_t l1, int c1) {
  std::vector<VLine> lines;
  bool run_on = false;
  int64_t first_hist = t->base_line - t->hist_count;
  for (int64_t line = l0; line <= l1; line++) {
    const Cell* cells = nullptr;
    int len = 0;
    bool wrapped = false;
    if (line < first_hist) continue;
    if (line < t->base_line) {
      // History belongs to the main screen, so it is skipped while the alternate one is shown.
      if (t->alt) continue;
      const HistLine* h = term_hist_line(t, static_cast<int>(line - first_hist));
      cells = h->cells;
      len = h->len;
      wrapped = h->wrap != 0;
    } else if (line - t->base_line < t->rows) {
      int y = static_cast<int>(line - t->base_line);
      cells = t->grid[t->alt][y];
      len = t->cols;
      wrapped = t->wrapped[t->alt][y] != 0;
    } else {
      continue;
    }
    if (!run_on || lines.empty()) lines.emplace_back();
    VLine& v = lines.back();
    int from = line == l0 ? std::max(c0, 0) : 0;
    int to = line == l1 ? std::min(c1, len - 1) : len - 1;
    for (int x = from; x <= to; x++) {
      const Cell& c = cells[x];
      if (c.wide == WIDE_RIGHT || c.wide == WIDE_FILL) continue;
      // Empty cells and no-break spaces become plain spaces, so that indents, word ends and
      // trailing blanks are recognised.
      uint32_t cp = (c.wide & 0x08) || c.cp == 0 || c.cp == 160 ? ' ' : c.cp;
      int w = c.wide == WIDE_LEFT ? 2 : 1;
      v.cps.push_back(cp);
      v.cols.push_back(x);
      v.widths.push_back(w);
      if (cp != ' ') v.end = x + w;
    }
    // The next row is merged only if this one was taken up to its last cell.
    run_on = wrapped && line != l1 && to >= len - 1;
  }
  for (VLine& v : lines) {
    // Trimming waits until rows are merged, so spaces at a wrap inside a line survive.
    while (!v.cps.empty() && v.cps.back() == ' ') {
      v.cps.pop_back();
      v.cols.pop_back();
      v.widths.pop_back();
    }
  }
  return lines;
}

}  // namespace

// Returns a malloc'd, NUL-terminated buffer that the caller frees; `len` leaves out the
// terminator. An empty selection gives an empty string, and a failure gives null with `len` 0.
char* sel_text_clean(const Term* t, int64_t l0, int c0, int64_t l1, int c1, int width, size_t* len) {
  *len = 0;
  std::string out;
  try {
    std::vector<VLine> lines = gather(t, l0, c0, l1, c1);
    std::vector<Shape> shapes;
    int indent = -1;
    for (const VLine& v : lines) {
      shapes.push_back(copy_line_shape(v));
      const Shape& s = shapes.back();
      if (s.content) indent = indent < 0 ? v.cols[s.cs] : std::min(indent, v.cols[s.cs]);
    }
    if (indent < 0) indent = 0;
    const int W = width;
    bool para = false;
    int para_col = 0;
    for (size_t k = 0; k < lines.size(); k++) {
      const VLine& v = lines[k];
      const Shape& s = shapes[k];
      bool joined = false;
      // A continuation must start in the column where the paragraph's text started, which for a
      // list item is the column after its marker.
      if (k > 0 && para && s.content && !s.leader && !s.box && !s.list && v.cols[s.cs] == para_col) {
        const VLine& p = lines[k - 1];
        int word = 0;
        for (size_t i = s.cs; i < v.cps.size() && v.cps[i] != ' '; i++) word += v.widths[i];
        uint32_t last = p.cps.empty() ? 0 : p.cps.back();
        bool stop = last == '.' || last == '!' || last == ':' || last == '?';
        // The break counts as the program's own if the next word would not have fitted. At width
        // 80, a line ending at 72 before a 6-cell word gives 79 > 77 and joins; one ending at 60
        // gives 67 and does not. After a sentence mark, the line must also end beyond 65.
        joined = p.end >= 0 && p.end + word + 1 > W - 3 && (p.end > W - 15 || !stop);
      }
      if (joined) {
        // A line that filled the whole width may have been cut inside a word, so it gets no space.
        if (lines[k - 1].end < W) out += ' ';
      } else {
        if (k > 0) out += "\r\n";
        // `indent` is the smallest content column, so this difference cannot be negative.
        if (s.content) out.append(static_cast<size_t>(v.cols[s.cs] - indent), ' ');
      }
      if (s.content) {
        for (size_t i = s.cs; i < v.cps.size(); i++) put_cell(out, t, v.cps[i]);
      }
      // A joined line leaves para_col as it was, so later lines are still measured against the
      // paragraph's first one.
      if (!joined) {
        if (s.content && !s.box) {
          para = true;
          para_col = s.ts < v.cps.size() ? v.cols[s.ts] : v.cols[s.cs];
        } else {
          para = false;
        }
      }
    }
  } catch (...) {
    return nullptr;
  }
  char* buf = static_cast<char*>(malloc(out.size() + 1));
  if (!buf) return nullptr;
  if (!out.empty()) memcpy(buf, out.data(), out.size());
  buf[out.size()] = 0;
  *len = out.size();
  return buf;
}
