// The line editor under random keys. Input: one byte for the width and the form, then key
// bytes, each choosing a key (a printable character, a paste of the bytes after it up to a
// NUL, or an editing key). The cursor stays within the text, every visual row fits the width
// (or holds one character wider than it), the rows cover the text in order, and the cursor's
// row is one of them or the one after the last.
#include <cstdlib>

#include "fuzz_input.h"
#include "tui/lineedit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int width = data[0] % 64 + 1;
  bool multi = data[0] & 64;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  static const vxm::keyKind kinds[] = {vxm::keyNewline, vxm::keyUp,    vxm::keyDown,  vxm::keyLeft,
                                       vxm::keyRight,   vxm::keyHome,  vxm::keyEnd,   vxm::keyBackspace,
                                       vxm::keyDelete,  vxm::keyCtrlU, vxm::keyCtrlW, vxm::keyEsc};
  vxm::lineEdit e;
  vxm::tScreen scr = vxm::newScreen(width + 2, 1, vxm::colorTrue);
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t b = static_cast<uint8_t>(in[i]);
    vxm::tKey k;
    if (b >= 0x20 && b < 0x7f) {
      k = {vxm::keyRune, b, {}};
    } else if (b == 0x7f || b >= 0xf0) {
      size_t end = in.find('\0', i + 1);
      if (end == std::string_view::npos) end = in.size();
      k = {vxm::keyPaste, 0, std::string(in.substr(i + 1, end - i - 1))};
      i = end;
    } else {
      k = {kinds[b % std::size(kinds)], 0, {}};
    }
    e.key(k, multi);
    if (e.pos > e.r.size()) std::abort();
    if (!multi && e.r.find(U'\n') != std::u32string::npos) std::abort();
  }

  auto m = e.rows(width);
  if (m.ranges.empty() || m.rowOf.size() != e.r.size() + 1) std::abort();
  size_t expect = 0;
  for (auto [a, b] : m.ranges) {
    if (a != expect && !(a == expect + 1 && e.r[expect] == U'\n')) std::abort();
    if (b < a || b > e.r.size()) std::abort();
    int w = 0;
    for (size_t i = a; i < b; i++) w += vxm::runeWidth(static_cast<int32_t>(e.r[i]));
    if (w > width && b - a > 1) std::abort();
    expect = b;
  }
  if (expect != e.r.size()) std::abort();
  auto [row, col] = e.cursorRC(width);
  if (row > m.ranges.size() || col < 0 || col >= width) std::abort();
  e.drawLine(scr, 1, 0, width, 0, 0, 0);
  if (scr.cursorX < 1 || scr.cursorX > width) std::abort();
  return 0;
}
