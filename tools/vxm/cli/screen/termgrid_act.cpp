// What the termGrid parser's controls, escape sequences, control sequences, modes, renditions
// and operating-system commands do to the screen model. Status and size queries are never
// answered: the grid has no way back to the program.
#include <algorithm>

#include "base/text.h"
#include "screen/termgrid.h"

namespace vxm {

namespace {

// A title re-emitted inside OSC must not carry controls that could end or escape it.
std::string cleanTitle(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [cp, len] = base::decodeRune(s);
    if (len == 0) break;
    const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) out.append(s.substr(0, len));
    s.remove_prefix(len);
  }
  return out;
}

// [from, to) widened over the wide characters it cuts, as the terminal's engine erases: a half
// left behind would be drawn as a character by one terminal and as a blank by another, so
// snapshots and frames would not replay into what the program drew.
void eraseWhole(gRow& row, int from, int to, int cols, int32_t bg) {
  const gCell* c = row.c.data();
  if (from < to) {
    if (from > 0 && (c[from].fl & flCont)) from--;
    if (to < cols && (c[to].fl & flCont)) to++;
  }
  eraseCells(row, from, to, bg);
}

// A colour given whole in one colon field, 38, 48 or 58 added: above every value csiParams
// gives, so no rendition reads it as its own.
constexpr int kColonColour = 1 << 21;

}  // namespace

void termGrid::ctl(int32_t r) {
  switch (r) {
    case 0x08:
      cx = std::max(0, cx - 1);
      pend = false;
      return;
    case 0x09: tabForward(1); return;  // a pending wrap stays, as in the terminal
    case 0x0A:
    case 0x0B:
    case 0x0C:
      lineDown();
      pend = false;
      return;
    case 0x0D:
      cx = 0;
      pend = false;
      return;
    default: return;
  }
}

void termGrid::saveCursor() { saved[alt] = gSaved{cx, cy, fg, bg, at, origin, g0Graphics}; }

// A slot never saved into restores the home position and the default pen.
void termGrid::restoreCursor() {
  const gSaved& s = saved[alt];
  cx = std::min(s.cx, cols - 1);
  cy = std::min(s.cy, rows - 1);
  fg = s.fg;
  bg = s.bg;
  at = s.at;
  origin = s.origin;
  g0Graphics = s.g0Graphics;
  pend = false;
}

// To the next tab stop, n times; the last column ends the move.
void termGrid::tabForward(int n) {
  for (int i = 0; i < n; i++) {
    int x = cx + 1;
    while (x < cols - 1 && !tabs[size_t(x)]) x++;
    if (x >= cols - 1) {
      cx = cols - 1;
      return;
    }
    cx = x;
  }
}

void termGrid::tabBack(int n) {
  cx = std::min(cx, cols - 1);
  for (int i = 0; i < n && cx > 0; i++) {
    int x = cx - 1;
    while (x > 0 && !tabs[size_t(x)]) x--;
    cx = x;
  }
}

// Row n (1-based) as CUP and VPA count it: from the region's top in origin mode, which also
// keeps the cursor inside the region.
void termGrid::cursorRow(int n) {
  int y = n - 1 + (origin ? top : 0);
  y = std::min(y, rows - 1);
  if (origin) y = std::min(y, bot);
  cy = std::max(y, 0);
}

void termGrid::esc(int32_t r) {
  switch (r) {
    case '7': saveCursor(); return;
    case '8': restoreCursor(); return;
    case 'D': lineDown(); return;
    case 'E':
      cx = 0;
      pend = false;
      lineDown();
      return;
    case 'M':
      if (cy == top) scrollDown(1);
      else if (cy > 0) cy--;
      return;
    case 'H': tabs[size_t(cx)] = 1; return;
    case 'c': reset(); return;
    default: return;
  }
}

// A row kept wider than a narrowed screen loses its cells past the edge when an erase or a
// delete reaches the end of the row: a terminal of this width has no such cells, and they
// must not come back into view or into snapshots, frames and the history.
void termGrid::clipRow(gRow& row) const {
  if (int(row.c.size()) <= cols) return;
  row.c.resize(size_t(cols));
  row.rlen = std::min(row.rlen, cols);
}

void termGrid::eraseRowWhole(gRow& row) {
  clipRow(row);
  eraseCells(row, 0, cols, bg);
  row.wrapped = 0;
}

void termGrid::insertCells(gRow& row, int n) {
  n = std::min(n, cols - cx);
  gCell* c = row.c.data();
  // The wide character under the cursor, and one pushed into the last column without its right
  // half, are blanked whole.
  const gCell blank{0x20, -1, bg, 0, 0};
  if (cx > 0 && (c[cx].fl & flCont)) c[cx - 1] = c[cx] = blank;
  std::move_backward(c + cx, c + cols - n, c + cols);
  if (c[cols - 1].fl & flWide) c[cols - 1] = blank;
  // The content moves with the cells: an erase in the default colour that reached the end of
  // the written part must not shorten it (that would hide the moved characters), so the
  // written length is never taken below what it was before the erase.
  const int before = row.rlen;
  eraseCells(row, cx, std::min(cx + n, int(row.c.size())), bg);
  row.rlen = std::min(cols, std::max(std::max(row.rlen, before) + n, cx + n));
}

void termGrid::csi(std::string_view ps, int32_t final) {
  char marker = 0;
  if (!ps.empty() && (ps[0] == '?' || ps[0] == '>' || ps[0] == '<' || ps[0] == '=')) {
    marker = ps[0];
    ps.remove_prefix(1);
  }
  csiParams(ps, ps_);
  if (marker) {
    if (marker == '?' && (final == 'h' || final == 'l'))
      for (int p : ps_) mode(p, final == 'h');
    return;
  }
  // Renditions, most of the control sequences in colourful output, change the pen alone.
  if (final == 'm') {
    // Sub-parameters after ":" belong to their field alone: "4:N" names an underline style
    // (4:0 and 4: none), a colour given in one field (38:5:n, 48:2::r:g:b, 58:...) takes no
    // ";" field after it, and the other colon forms keep only their first number.
    if (ps.find(':') != std::string_view::npos) {
      for (size_t k = 0, at = 0; k < ps_.size(); k++) {
        const size_t end = ps.find(';', at);
        const std::string_view f = ps.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (const size_t colon = f.find(':'); colon != std::string_view::npos) {
          const int v = ps_[k];
          if (v == 4) {
            bool on = false;
            for (size_t i = colon + 1; i < f.size() && f[i] != ':'; i++) on |= f[i] >= '1' && f[i] <= '9';
            ps_[k] = on ? 4 : 24;
          } else if (v == 38 || v == 48 || v == 58) {
            ps_[k] = kColonColour + v;
          }
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
      }
    }
    sgrSet(ps_);
    return;
  }
  auto arg = [&](size_t i) { return i < ps_.size() ? ps_[i] : -1; };
  auto count = [&](size_t i) { return std::max(arg(i), 1); };
  const int n = count(0);
  gScreen& s = shown();
  gRow& row = s[size_t(cy)];
  // Erases to the end of the row and deletes work on the row as wide as the screen.
  if (final == 'J' || final == 'K' || final == 'P') {
    const int p = std::max(arg(0), 0);
    if (final == 'P' || ((final == 'K' || (final == 'J' && p < 4)) && p != 1)) clipRow(row);
  }
  const int cells = int(row.c.size());
  switch (final) {
    case '@': insertCells(row, n); break;
    case 'A': cy = std::max(cy >= top ? top : 0, cy - n); break;
    case 'B': cy = std::min(cy <= bot ? bot : rows - 1, cy + n); break;
    case 'C': cx = std::min(cols - 1, cx + n); break;
    case 'D': cx = std::max(0, std::min(cx, cols - 1) - n); break;
    case 'E':
      cx = 0;
      cy = std::min(rows - 1, cy + n);
      break;
    case 'F':
      cx = 0;
      cy = std::max(0, cy - n);
      break;
    case 'G':
    case '`': cx = std::min(n - 1, cols - 1); break;
    case 'H':
    case 'f':
      cursorRow(n);
      cx = std::min(count(1) - 1, cols - 1);
      break;
    case 'I': tabForward(n); return;  // as a tab, a pending wrap stays
    case 'J': {
      const int p = std::max(arg(0), 0);
      if (p == 0) {
        eraseWhole(row, cx, std::min(cells, cols), cols, bg);
        row.wrapped = 0;
        for (int y = cy + 1; y < rows; y++) eraseRowWhole(s[size_t(y)]);
      } else if (p == 1) {
        for (int y = 0; y < cy; y++) eraseRowWhole(s[size_t(y)]);
        eraseWhole(row, 0, std::min(cx + 1, cells), cols, bg);
      } else if (p == 2 || p == 3) {
        for (gRow& r : s) eraseRowWhole(r);
        if (p == 3) hist.clear();
      }
      break;
    }
    case 'K': {
      const int p = std::max(arg(0), 0);
      if (p == 0) {
        eraseWhole(row, cx, std::min(cells, cols), cols, bg);
        row.wrapped = 0;
      } else if (p == 1) {
        eraseWhole(row, 0, std::min(cx + 1, cells), cols, bg);
      } else {
        eraseRowWhole(row);
      }
      break;
    }
    case 'L':
    case 'M':
      if (top <= cy && cy <= bot) {
        const int keep = top;
        top = cy;
        if (final == 'L') scrollDown(n);
        else scrollUp(n, false);
        top = keep;
        cx = 0;
      }
      break;
    case 'P': {
      const int k = std::min(n, cols - cx);
      gCell* c = row.c.data();
      // A wide character the delete cuts goes whole: no half of it is left behind.
      if (cx > 0 && cx < cells && (c[cx].fl & flCont)) eraseCells(row, cx - 1, cx, bg);
      std::move(c + cx + k, c + cells, c + cx);
      if (cx < cells && (c[cx].fl & flCont)) eraseCells(row, cx, cx + 1, bg);
      // The written part loses only the cells deleted from it: a delete at or past its end
      // leaves it as it was. A coloured erase of the cells that come in counts as written.
      const int len = std::min(row.rlen, cols);
      const int kept = len <= cx ? len : std::max(cx, len - k);
      eraseCells(row, std::max(cols - k, 0), std::min(cells, cols), bg);
      row.rlen = bg == -1 ? kept : cols;
      break;
    }
    case 'S': scrollUp(n); break;
    case 'T': scrollDown(n); break;
    case 'X': eraseWhole(row, cx, std::min(cx + n, cells), cols, bg); break;
    case 'd': cursorRow(n); break;
    case 'r': {
      const int t = count(0);
      const int b = arg(1) > 0 ? arg(1) : rows;
      if (t < b && b <= rows) {
        top = t - 1;
        bot = b - 1;
        cx = 0;
        cy = origin ? top : 0;
      }
      break;
    }
    case 's': saveCursor(); break;
    case 'u': restoreCursor(); break;
    // Sequences that ncurses sends for TERM=xterm-256color: repeat the last character,
    // insert mode, back tab, tab stops.
    case 'b': repeat(n); return;  // the characters written leave the pending wrap as they set it
    case 'h':
    case 'l':
      for (int p : ps_)
        if (p == 4) insert = final == 'h';
      break;
    case 'Z': tabBack(n); break;
    case 'g': {
      const int p = std::max(arg(0), 0);
      if (p == 0) tabs[size_t(std::min(cx, cols - 1))] = 0;
      else if (p == 3) std::fill(tabs.begin(), tabs.end(), 0);
      return;  // clearing stops leaves a pending wrap
    }
    default: break;
  }
  if (final != 'n') pend = false;
}

void termGrid::mode(int number, bool set) {
  switch (number) {
    case 1: appCursor = set; return;
    case 6:
      origin = set;
      cy = set ? top : 0;
      cx = 0;
      pend = false;
      return;
    case 7: awm = set; return;
    case 9:
    case 1000:
    case 1002:
    case 1003: mouse = set ? number : 0; return;
    case 25: cursorOn = set; return;
    case 47:
    case 1047:
    case 1049:
      // Each screen has its own saved cursor. 1049 saves the main screen's on the way in and
      // gives the alternate screen a copy; leaving restores the main screen's, whatever the
      // program saved and restored in between.
      if (alt == set) return;
      if (set) {
        if (number == 1049) saveCursor();
        altB.assign(size_t(rows), blankRow(-1));
        alt = true;
        if (number == 1049) saved[1] = saved[0];
      } else {
        alt = false;
        if (number == 1049) restoreCursor();
      }
      return;
    case 1048:
      if (set) saveCursor();
      else restoreCursor();
      return;
    case 1004: focus = set; return;
    case 1006: sgr = set; return;
    case 1007: altScroll = set; return;
    case 1015: urxvt = set; return;
    case 2004: paste = set; return;
    case 2026: sync = set; return;
    default: return;
  }
}

void termGrid::sgrSet(const std::vector<int>& p) {
  if (p.empty() || (p.size() == 1 && p[0] < 0)) {
    fg = bg = -1;
    at = 0;
    return;
  }
  auto arg = [&](size_t i) { return i < p.size() ? p[i] : -1; };
  auto low8 = [](int v) { return v < 0 ? 255 : (v & 0xFF); };
  for (size_t i = 0; i < p.size(); i++) {
    const int v = std::max(p[i], 0);
    if (v == 0) {
      fg = bg = -1;
      at = 0;
    } else if (v == 1) {
      at |= atBold;
    } else if (v == 2) {
      at |= atFaint;
    } else if (v == 3) {
      at |= atItalic;
    } else if (v == 4) {
      at |= atUnderline;
    } else if (v == 7) {
      at |= atInverse;
    } else if (v == 22) {
      at &= uint8_t(~(atBold | atFaint));
    } else if (v == 23) {
      at &= uint8_t(~atItalic);
    } else if (v == 24) {
      at &= uint8_t(~atUnderline);
    } else if (v == 27) {
      at &= uint8_t(~atInverse);
    } else if (v >= 30 && v <= 37) {
      fg = v - 30;
    } else if (v == 39) {
      fg = -1;
    } else if (v >= 40 && v <= 47) {
      bg = v - 40;
    } else if (v == 49) {
      bg = -1;
    } else if (v >= 90 && v <= 97) {
      fg = v - 82;
    } else if (v >= 100 && v <= 107) {
      bg = v - 92;
    } else if (v == 38 || v == 48) {
      int32_t colour = -1;
      const int kind = arg(i + 1);
      if (kind == 5) {
        colour = low8(arg(i + 2));
        i += 2;
      } else if (kind == 2) {
        colour = 0x1000000 + low8(arg(i + 2)) * 65536 + low8(arg(i + 3)) * 256 + low8(arg(i + 4));
        i += 4;
      }
      (v == 38 ? fg : bg) = colour;
    } else if (v == 58) {
      // 58 takes an underline colour, as programs send it and as the terminal's engine reads
      // it: 5;n or 2;r;g;b after it, or its own sub-parameters (58:5:n, 58:2::r:g:b, which
      // reach here as kColonColour + 58 and match nothing), are its colour and never
      // renditions. A cell keeps no underline colour, so the colour itself is dropped.
      const int kind = arg(i + 1);
      if (kind == 5) i += 2;
      else if (kind == 2) i += 4;
      else return;
    } else if (v == kColonColour + 38) {
      fg = -1;  // the colon forms of 38 and 48 set the default colour
    } else if (v == kColonColour + 48) {
      bg = -1;
    }
  }
}

void termGrid::oscDone() {
  if (osc.size() >= 2 && osc[1] == ';' && (osc[0] == '0' || osc[0] == '2'))
    title = cleanTitle(std::string_view(osc).substr(2));
}

}  // namespace vxm
