// Frames of a termGrid for remote viewers, and the bytes that turn one frame into the next:
// only the rows that changed, or a full redraw, with new history lines pushed into the
// viewer's scrollback first.
#include <algorithm>

#include "screen/termgrid.h"

namespace vxm {

namespace {

// At most this many history lines travel with one frame; the rest are only counted.
constexpr int64_t kFrameHist = 400;

constexpr std::string_view kRedraw = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
constexpr std::string_view kUpdate = "\x1b[0m\x1b[r";

}  // namespace

gFrame termGrid::frame() const {
  gFrame f;
  f.cols = cols;
  f.rows = rows;
  f.alt = alt;
  f.pushed = pushed;
  const gScreen& s = screen();
  f.lines.resize(s.size());
  for (size_t i = 0; i < s.size(); i++) encodeRow(f.lines[i], s[i], true, cols);
  tail(f.tail);
  return f;
}

gFrame termGrid::frameSince(const gFrame* prev) const {
  gFrame f = frame();
  if (!prev || alt || prev->alt || f.cols != prev->cols || f.rows != prev->rows) return f;
  const int64_t d = f.pushed - prev->pushed;
  if (d > 0) {
    const int64_t n = std::min({kFrameHist, int64_t(hist.size()), d});
    f.skipped = d - n;
    f.hist.reserve(size_t(n));
    for (size_t i = hist.size() - size_t(n); i < hist.size(); i++) f.hist.push_back(hist[i]);
    f.main.reserve(main.size());
    for (const gRow& row : main) f.main.push_back(lineOf(row, cols));
  }
  return f;
}

std::string frameDiff(const gFrame* prev, const gFrame& next) {
  std::string buf;
  if (prev && (!next.hist.empty() || next.skipped > 0)) {
    buf.append(gReplayStart);
    gLine marker;
    if (next.skipped > 0) {
      auto b = std::make_shared<std::string>("\x1b[2m[");
      b->append(std::to_string(next.skipped));
      b->append(" lines not shown here]\x1b[0m");
      marker.b = std::move(b);
    }
    std::vector<const gLine*> list;
    list.reserve(next.hist.size() + 1);
    if (next.skipped > 0) list.push_back(&marker);
    for (const gLine& l : next.hist) list.push_back(&l);
    writeLines(buf, list);
    buf.append("\x1b[0m");
    for (int i = 0; i < next.rows; i++) buf.append("\r\n");
    prev = nullptr;
  }
  const bool full = !prev || prev->cols != next.cols || prev->rows != next.rows || prev->alt != next.alt;
  if (full) {
    if (next.alt) buf.append("\x1b[?1049h");
    else if (prev && prev->alt) buf.append("\x1b[?1049l");
    buf.append(kRedraw);
  } else {
    buf.append(kUpdate);
  }
  for (size_t i = 0; i < next.lines.size(); i++) {
    if (!full && i < prev->lines.size() && prev->lines[i] == next.lines[i]) continue;
    cup(buf, int(i), 0);
    if (!full) buf.append("\x1b[2K");
    buf.append(next.lines[i]);
  }
  buf.append(next.tail);
  return buf;
}

}  // namespace vxm
