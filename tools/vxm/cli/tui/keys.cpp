// Keys from the terminal's byte stream. One pass over the bytes; a sequence cut by the end of a
// read waits for the next one, and every sequence that waits for its end has a bound.
#include "tui/keys.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/text.h"

namespace vxm {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

tKey key(keyKind k) { return tKey{k, 0, {}}; }
escResult res(keyKind k, size_t used) { return {key(k), used}; }

// The leading decimal number of `s`; false when there is none or it does not fit.
bool leadingInt(std::string_view s, int& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p != s.data();
}

// The parameters split at ";".
std::vector<std::string_view> params(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    out.push_back(s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

escResult paste(std::string_view b, size_t start, bool flush) {
  size_t end = b.find(kPasteEnd, start);
  if (end != std::string_view::npos)
    return {tKey{keyPaste, 0, std::string(b.substr(start, end - start))}, end + kPasteEnd.size()};
  if (flush && b.size() > kPasteMax) return {tKey{keyPaste, 0, std::string(b.substr(start))}, b.size()};
  return {};
}

escResult mouse(std::string_view par, char fin) {
  int btn = 0;
  if (fin != 'M' || !leadingInt(params(par.substr(1))[0], btn)) return res(keyNone, 0);
  btn &= ~(4 | 8 | 16);
  if (btn == 64) return res(keyWheelUp, 0);
  if (btn == 65) return res(keyWheelDown, 0);
  return res(keyNone, 0);
}

keyKind kittyKey(std::string_view par) {
  auto ps = params(par);
  int code = 0, mods = 1;
  if (!leadingInt(ps[0], code)) return keyNone;
  if (ps.size() > 1 && !ps[1].empty() && !leadingInt(ps[1], mods)) mods = 1;
  switch (code) {
    case 9: return mods == 2 ? keyBackTab : keyTab;
    case 13: return mods < 2 ? keyEnter : keyNewline;
    case 27: return keyEsc;
    default: return keyNone;
  }
}

keyKind tildeKey(std::string_view par) {
  if (par == "1" || par == "7") return keyHome;
  if (par == "4" || par == "8") return keyEnd;
  if (par == "3") return keyDelete;
  if (par == "5") return keyPgUp;
  if (par == "6") return keyPgDn;
  auto ps = params(par);
  if (ps.size() == 3 && ps[0] == "27" && ps[2] == "13") return keyNewline;
  return keyNone;
}

// The terminator is looked for only within the bound, so the outcome never depends on how the
// bytes were cut into reads; a body past the bound is dropped, and what follows is read as keys.
escResult osc(std::string_view b, bool flush) {
  size_t end = std::min(b.size(), kOscMax + 2);
  for (size_t i = 2; i < end; i++) {
    if (b[i] == '\a') return {tKey{keyReply, 0, std::string(b.substr(2, i - 2))}, i + 1};
    if (b[i] == '\x1b' && i + 1 < b.size() && b[i + 1] == '\\')
      return {tKey{keyReply, 0, std::string(b.substr(2, i - 2))}, i + 2};
  }
  if (b.size() > kOscMax + 2) return res(keyNone, kOscMax + 2);
  if (flush) return res(keyNone, b.size());
  return {};
}

}  // namespace

escResult parseCSI(std::string_view b, bool flush) {
  // As for OSC answers, the final byte counts only within the bound.
  size_t end = std::min(b.size(), kCsiMax + 1);
  size_t fin = 2;
  while (fin < end && (static_cast<unsigned char>(b[fin]) < 0x40 || static_cast<unsigned char>(b[fin]) > 0x7E)) fin++;
  if (fin >= end) {
    if (flush || b.size() > kCsiMax) return res(keyEsc, 1);
    return {};
  }
  std::string_view par = b.substr(2, fin - 2);
  char f = b[fin];
  size_t used = fin + 1;
  if (par == "200" && f == '~') return paste(b, used, flush);
  if (!par.empty() && par[0] == '<' && (f == 'M' || f == 'm')) {
    escResult m = mouse(par, f);
    m.used = used;
    return m;
  }
  switch (f) {
    case 'A': return res(keyUp, used);
    case 'B': return res(keyDown, used);
    case 'C': return res(keyRight, used);
    case 'D': return res(keyLeft, used);
    case 'H': return res(keyHome, used);
    case 'F': return res(keyEnd, used);
    case 'Z': return res(keyBackTab, used);
    case 'u': return res(kittyKey(par), used);
    case '~': return res(tildeKey(par), used);
    default: return res(keyNone, used);
  }
}

escResult parseEsc(std::string_view b, bool flush) {
  if (b.size() < 2) return flush ? res(keyEsc, 1) : escResult{};
  unsigned char c = static_cast<unsigned char>(b[1]);
  if (c == 13) return res(keyNewline, 2);
  if (c == 27) return res(keyEsc, 1);
  if (c == 'O') {
    if (b.size() < 3) return flush ? res(keyEsc, 1) : escResult{};
    switch (b[2]) {
      case 'A': return res(keyUp, 3);
      case 'B': return res(keyDown, 3);
      case 'C': return res(keyRight, 3);
      case 'D': return res(keyLeft, 3);
      case 'F': return res(keyEnd, 3);
      case 'H': return res(keyHome, 3);
      default: return res(keyNone, 3);
    }
  }
  if (c == '[') return parseCSI(b, flush);
  if (c == ']') return osc(b, flush);
  if (c >= 32 && c <= 127) return {tKey{keyRune, static_cast<int32_t>(c), {}}, 2};
  return res(keyEsc, 1);
}

std::pair<std::vector<tKey>, std::string> parseKeys(std::string_view b, bool flush) {
  std::vector<tKey> out;
  size_t i = 0;
  while (i < b.size()) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    keyKind k = keyNone;
    switch (c) {
      case 1: k = keyHome; break;
      case 3: k = keyCtrlC; break;
      case 4: k = keyCtrlD; break;
      case 5: k = keyEnd; break;
      case 8:
      case 127: k = keyBackspace; break;
      case 9: k = keyTab; break;
      case 10: k = keyNewline; break;
      case 12: k = keyCtrlL; break;
      case 13: k = keyEnter; break;
      case 21: k = keyCtrlU; break;
      case 23: k = keyCtrlW; break;
      default: break;
    }
    if (k != keyNone) {
      out.push_back(key(k));
      i++;
      continue;
    }
    if (c == 27) {
      escResult e = parseEsc(b.substr(i), flush);
      if (e.used == 0) break;
      if (e.key.k != keyNone) out.push_back(std::move(e.key));
      i += e.used;
      continue;
    }
    if (c >= 32 && c <= 126) {
      out.push_back(tKey{keyRune, static_cast<int32_t>(c), {}});
      i++;
      continue;
    }
    if (c < 128) {  // the other control bytes
      i++;
      continue;
    }
    char32_t cp = 0;
    int n = base::utf8Sequence(reinterpret_cast<const unsigned char*>(b.data() + i), b.size() - i, cp);
    if (n == 0 && !flush) break;
    if (n <= 0) {
      out.push_back(tKey{keyRune, static_cast<int32_t>(base::kRuneError), {}});
      i++;
      continue;
    }
    out.push_back(tKey{keyRune, static_cast<int32_t>(cp), {}});
    i += static_cast<size_t>(n);
  }
  return {std::move(out), std::string(b.substr(i))};
}

std::vector<tKey> keyReader::feed(std::string_view bytes) {
  // A long paste comes in many reads: only the new bytes are searched for its end marker, so a
  // paste costs one pass however it is cut.
  if (rest_.size() > kPasteStart.size() && std::string_view(rest_).substr(0, kPasteStart.size()) == kPasteStart) {
    size_t from = rest_.size() - (kPasteEnd.size() - 1);
    // One allocation for the whole paste: growing a long buffer step by step would copy it
    // again at every step.
    if (rest_.capacity() < kPasteMax + kPasteEnd.size()) rest_.reserve(kPasteMax + kPasteEnd.size());
    rest_.append(bytes);
    size_t end = std::string_view(rest_).find(kPasteEnd, std::max(from, kPasteStart.size()));
    if (end == std::string::npos) {
      if (rest_.size() <= kPasteMax) return {};
      return idle(0x7fffffff);
    }
    // The paste's text takes the buffer itself: a second megabyte-sized copy would let the
    // allocator hand both back to the system, and the next paste would fault every page in again.
    std::string after = rest_.substr(end + kPasteEnd.size());
    rest_.resize(end);
    rest_.erase(0, kPasteStart.size());
    // Pushed, not listed: an initializer list would copy the megabyte once more.
    std::vector<tKey> out;
    out.push_back(tKey{keyPaste, 0, std::move(rest_)});
    rest_ = std::string();
    auto more = feed(after);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return out;
  }
  rest_.append(bytes);
  auto [keys, rest] = parseKeys(rest_, false);
  rest_ = std::move(rest);
  if (rest_.size() > kPasteMax) {
    auto [more, left] = parseKeys(rest_, true);
    keys.insert(keys.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    rest_ = std::move(left);
  }
  return keys;
}

std::vector<tKey> keyReader::idle(int idleMs) {
  if (rest_.empty() || idleMs < 30) return {};
  auto [keys, rest] = parseKeys(rest_, true);
  rest_ = std::move(rest);
  // A paste whose end marker was lost would hold every later key: after 2 s it is delivered.
  if (idleMs >= 2000 && std::string_view(rest_).substr(0, kPasteStart.size()) == kPasteStart) {
    keys.push_back(tKey{keyPaste, 0, rest_.substr(kPasteStart.size())});
    rest_.clear();
  }
  return keys;
}

}  // namespace vxm
