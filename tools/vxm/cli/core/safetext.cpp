// Texts from elsewhere made safe to show: one cleaning for every feature that shows them.
#include "core/safetext.h"

#include <algorithm>

#include "base/text.h"

namespace vxm {

// Control, format and private-use characters, line separators and undecodable bytes each become
// one '?', so "a\x1b[K" turns into "a?[K".
std::string rcClean(std::string_view text) {
  std::string out;
  size_t count = 0;
  std::string_view rest = text;
  bool cut = false;
  while (!rest.empty()) {
    auto [cp, n] = base::decodeRune(rest);
    rest.remove_prefix(n ? n : 1);
    // Checked only while text remains, so exactly 300 runes pass without "..." and the 301st
    // brings it.
    if (count == 300) {
      cut = true;
      break;
    }
    std::string_view cat = base::runeCategory(cp);
    bool bad = cp == base::kRuneError || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cat == "Co" ||
               cat == "Cf" || cp == 0x2028 || cp == 0x2029;
    if (bad) {
      out += '?';
    } else {
      base::appendRune(out, cp);
    }
    count++;
  }
  if (cut) out += "...";
  return out;
}

// Cuts between runes, never inside one; a step of at least one byte keeps the loop moving.
std::string firstRunes(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < text.size() && runes < n; runes++)
    i += std::max<size_t>(1, base::decodeRune(text.substr(i)).second);
  return std::string(text.substr(0, i));
}

}  // namespace vxm
