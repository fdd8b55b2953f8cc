// Reply Markdown and the styled wrap. Input: one byte for the width (2 to 129) and the
// indent, then the reply. No row may be wider than the width unless a single character,
// wider than the room the indent leaves, stands after the row's blanks; the wrap loses no
// character but the blanks it cuts at; a reply streamed in pieces renders as the whole.
#include <cstdlib>

#include "base/text.h"
#include "fuzz_input.h"
#include "tui/markdown.h"

namespace {

int widthOf(const std::vector<vxm::seg>& row, int* chars, int* lastLead) {
  int w = 0;
  *chars = 0;
  *lastLead = 0;
  bool lead = true;
  for (const auto& g : row)
    for (size_t i = 0; i < g.s.size();) {
      auto [r, n] = base::decodeRune(std::string_view(g.s).substr(i));
      i += n ? n : 1;
      if (lead && r == U' ') {
        (*lastLead)++;
      } else {
        lead = false;
        (*chars)++;
      }
      w += vxm::runeWidth(static_cast<int32_t>(r));
    }
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int width = data[0] % 128 + 2;
  int indent = data[0] / 128 * 4;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  vxm::tuiPal pal = vxm::tuiPalette("frost", true);

  for (const auto& line : vxm::renderMarkdown(pal, in, width)) {
    int chars = 0, lead = 0;
    if (widthOf(line.segs, &chars, &lead) > width && chars > 1) std::abort();
  }

  // A reply streamed in pieces renders as the whole of what has come so far.
  size_t piece = in.size() % 13 + 1;
  vxm::mdLines stream;
  for (size_t at = piece; at < in.size() + piece; at += piece) {
    std::string_view seen = in.substr(0, std::min(at, in.size()));
    if (stream.update(pal, seen, width) != vxm::renderMarkdown(pal, seen, width)) std::abort();
  }

  std::vector<vxm::seg> runs{{std::string(in), {}}};
  auto rows = vxm::wrapSegs(runs, width, indent);
  if (rows.empty()) std::abort();
  auto nonBlank = [](std::string_view t) {
    size_t n = 0;
    for (size_t i = 0; i < t.size();) {
      auto [r, k] = base::decodeRune(t.substr(i));
      i += k ? k : 1;
      if (r != U' ' && r != U'\t') n++;
    }
    return n;
  };
  size_t kept = 0;
  for (const auto& row : rows)
    for (const auto& g : row) kept += nonBlank(g.s);
  if (kept != nonBlank(in)) std::abort();
  for (const auto& row : rows) {
    int chars = 0, lead = 0;
    if (widthOf(row, &chars, &lead) > width && chars > 1) std::abort();
    for (size_t i = 1; i < row.size(); i++)
      if (row[i].st == row[i - 1].st) std::abort();  // neighbours of one style are one run
  }
  return 0;
}
