/*
 * Checks a JSON text in one pass and records it as a flat list of nodes in document order, which
 * light views then read by index. A node's `end` is the index just past everything inside it, so
 * lookups and loops step over nested values without visiting them. Strings and numbers stay as
 * offsets into the text given to `parse` and are decoded only when asked for. That text and the
 * document must therefore outlive the views, and a new `parse` makes older views meaningless.
 */
#include "jsonview.h"

#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace vxm {

namespace {

// Just the four characters JSON allows between tokens; form feeds and other white space are
// refused.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view t, size_t& p) {
  while (p < t.size() && space(t[p])) p++;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p`, or -1.
int hex4(std::string_view t, size_t p) {
  if (p + 4 > t.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < 4; i++) {
    int d = hexDigit(t[p + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The default range fits any continuation byte. Callers narrow it for a second byte whose range
// depends on the first.
bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }

// The length of the well-formed UTF-8 sequence of two to four bytes at `s`, or 0.
size_t utf8Seq(const unsigned char* s, size_t left) {
  // Leads C0 and C1, a lone continuation byte and anything above F4 fall through to 0. So does
  // ASCII, which the caller has to handle before.
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate half.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(s[1], lo, hi) && cont(s[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would pass
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(s[1], lo, hi) && cont(s[2]) && cont(s[3]) ? 4 : 0;
  }
  return 0;
}

// The power of ten of a number's leading digit (digits "123.4" → 2, "0.005" → -3), from its
// mantissa's bytes; tells an overflow from an underflow when the value is out of range.
int64_t leadingPower(std::string_view mant) {
  size_t dot = mant.find('.');
  std::string_view whole = mant.substr(0, dot);
  size_t nz = whole.find_first_not_of('0');
  if (nz != std::string_view::npos) return static_cast<int64_t>(whole.size() - nz) - 1;
  // A mantissa of zeros has no leading digit. Half of the minimum is low enough to count as tiny
  // and still leaves room to add the exponent without overflow.
  if (dot == std::string_view::npos) return INT64_MIN / 2;
  std::string_view frac = mant.substr(dot + 1);
  size_t f = frac.find_first_not_of('0');
  // For "0.005" the fraction is "005" with its first other digit at index 2, which gives -3.
  return f == std::string_view::npos ? INT64_MIN / 2 : -static_cast<int64_t>(f) - 1;
}

}  // namespace

bool jsonDoc::parse(std::string_view text) {
  text_ = text;
  // A document read again keeps its storage, unless one huge text made it large.
  if (nodes_.capacity() > (1 << 16)) std::vector<node>().swap(nodes_);
  nodes_.clear();
  ok_ = false;
  size_t p = 0;
  skipSpace(text, p);
  if (!value(p, 0)) {
    // A failed parse leaves no half-built tree behind.
    nodes_.clear();
    return false;
  }
  skipSpace(text, p);
  // The full parser takes a NUL byte where a token could start as the end of the text.
  ok_ = p == text.size() || text[p] == '\0';
  if (!ok_) nodes_.clear();
  return ok_;
}

// Expects `p` at the first character of a value and leaves it just past the end. On failure `p`
// and the nodes are left half done, and `parse` clears the nodes.
bool jsonDoc::value(size_t& p, int depth) {
  const std::string_view t = text_;
  if (p >= t.size()) return false;
  const auto at = static_cast<uint32_t>(nodes_.size());
  // Takes the slot before any children so that a parent always comes before them. The facts are
  // gathered in the local `n` and stored at the end, since adding children may move the vector's
  // storage and break a reference into it.
  nodes_.push_back(node{});
  node n{};
  const char c = t[p];
  if (c == '{' || c == '[') {
    const bool obj = c == '{';
    const char close = obj ? '}' : ']';
    // Bounds the recursion, here and in `jsonView::json`, so deep nesting fails instead of using
    // up the stack.
    if (depth >= base::kJsonMaxDepth) return false;
    n.k = obj ? kind::object : kind::array;
    p++;
    skipSpace(t, p);
    if (p < t.size() && t[p] == close) {
      p++;
    } else {
      for (;;) {
        if (obj) {
          skipSpace(t, p);
          if (p >= t.size() || t[p] != '"') return false;
          const auto key = static_cast<uint32_t>(nodes_.size());
          node kn{.k = kind::string};
          if (!string(p, kn)) return false;
          // A key is a leaf and its value is the very next node. For {"a":1,"b":[2]} the nodes are
          // object, "a", 1, "b", array, 2, and both the object and the array end at 6.
          kn.end = key + 1;
          nodes_.push_back(kn);
          skipSpace(t, p);
          if (p >= t.size() || t[p] != ':') return false;
          p++;
        }
        skipSpace(t, p);
        if (!value(p, depth + 1)) return false;
        skipSpace(t, p);
        if (p >= t.size()) return false;
        if (t[p] == ',') {
          p++;
          // The next round demands a key or a value, so a comma right before the closing bracket
          // is refused.
          continue;
        }
        if (t[p] != close) return false;
        p++;
        break;
      }
    }
  } else if (c == '"') {
    n.k = kind::string;
    if (!string(p, n)) return false;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    n.k = kind::number;
    if (!number(p, n)) return false;
  } else {
    constexpr std::pair<std::string_view, kind> words[] = {
        {"true", kind::boolTrue}, {"false", kind::boolFalse}, {"null", kind::null}};
    bool found = false;
    for (const auto& [w, k] : words)
      if (t.substr(p, w.size()) == w) {
        n.k = k;
        p += w.size();
        found = true;
        break;
      }
    if (!found) return false;
  }
  n.end = static_cast<uint32_t>(nodes_.size());
  nodes_[at] = n;
  return true;
}

// Starts at the opening quote and leaves `p` after the closing one; the recorded span excludes
// both. Every escape and multi-byte character is checked here, which is what lets `text` decode
// without checks.
bool jsonDoc::string(size_t& p, node& n) {
  const std::string_view t = text_;
  const auto* s = reinterpret_cast<const unsigned char*>(t.data());
  const size_t size = t.size();
  size_t i = p + 1;
  bool escaped = false;
  for (;;) {
    // Eight bytes at a time while none of them is a quote, a backslash, a control byte or
    // a byte of a multi-byte character.
    while (i + 8 <= size) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      // XOR turns a wanted byte into zero, and subtracting 1 from a zero byte sets its high bit.
      // Subtracting 0x20 does the same for control bytes, and `w` itself has that bit for bytes
      // from 0x80 up. A borrow can flag an innocent neighbour, which only hands these eight bytes
      // to the loop below.
      uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
      uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
      if (special & highs) break;
      i += 8;
    }
    while (i < size && s[i] >= 0x20 && s[i] < 0x80 && s[i] != '"' && s[i] != '\\') i++;
    if (i >= size) return false;
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      escaped = true;
      if (++i >= size) return false;
      switch (s[i]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': i++; continue;
        case 'u': break;
        default: return false;
      }
      const int cp = hex4(t, i + 1);
      if (cp < 0) return false;
      // Steps over the "u" and its four digits.
      i += 5;
      // A low surrogate half may only follow a high one, and a high one needs a low one right
      // behind it; `text` relies on both halves being there.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (i + 1 >= size || s[i] != '\\' || s[i + 1] != 'u') return false;
        const int lo = hex4(t, i + 2);
        if (lo < 0xDC00 || lo > 0xDFFF) return false;
        i += 6;
      }
      continue;
    }
    const size_t len = utf8Seq(s + i, size - i);
    if (len == 0) return false;
    i += len;
  }
  n.off = static_cast<uint32_t>(p + 1);
  n.len = static_cast<uint32_t>(i - p - 1);
  n.escaped = escaped;
  p = i + 1;
  return true;
}

bool jsonDoc::number(size_t& p, node& n) {
  const std::string_view t = text_;
  auto digits = [&](size_t& i) {
    size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') i++;
    return i > from;
  };
  size_t i = p;
  if (t[i] == '-') i++;
  if (i >= t.size()) return false;
  // A leading zero ends the whole part. For "01" the number stops after "0" and the caller refuses
  // the "1".
  if (t[i] == '0') i++;
  else if (!digits(i)) return false;
  bool plainInt = true;
  if (i < t.size() && t[i] == '.') {
    i++;
    if (!digits(i)) return false;
    plainInt = false;
  }
  const size_t mantEnd = i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) i++;
    if (!digits(i)) return false;
    plainInt = false;
  }
  n.off = static_cast<uint32_t>(p);
  n.len = static_cast<uint32_t>(i - p);
  // A number too large for a double is refused, as the full parser refuses it; short plain
  // integers never are.
  if (!plainInt || n.len > 300) {
    double v = 0;
    std::string_view tok = t.substr(p, n.len);
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // `from_chars` reports too large and too small with the same code, so the size is worked out
    // by hand. "1e400" gives 0 + 400 and is refused; "1e-400" gives 0 - 400 and is accepted.
    if (r.ec == std::errc::result_out_of_range) {
      std::string_view mant = t.substr(p, mantEnd - p);
      if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
      int64_t exp = 0;
      if (mantEnd < i) {
        std::string_view e = t.substr(mantEnd + 1, i - mantEnd - 1);
        bool neg = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
        // Leading zeros go first so that the length counts real digits: "0000000000400" is still
        // 400. Up to nine digits fit the sum with ease, longer ones are replaced by a fixed large
        // value.
        size_t nz = e.find_first_not_of('0');
        e = nz == std::string_view::npos ? std::string_view() : e.substr(nz);
        // Exponents this long are far past either end of the range.
        exp = e.size() > 9 ? 1'000'000'000 : 0;
        if (e.size() <= 9)
          for (char d : e) exp = exp * 10 + (d - '0');
        if (neg) exp = -exp;
      }
      if (leadingPower(mant) + exp > 0) return false;
    } else if (r.ec != std::errc()) {
      return false;
    }
  }
  p = i;
  return true;
}

// Needs a node that `string` accepted: the reads past a backslash have no bounds checks of their
// own.
std::string jsonDoc::text(const node& n) const {
  std::string_view raw = text_.substr(n.off, n.len);
  if (!n.escaped) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto cp = static_cast<uint32_t>(hex4(raw, i + 1));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          auto lo = static_cast<uint32_t>(hex4(raw, i + 3));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        base::appendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default: out += e;  // '"', '\\' and '/' stand for themselves
    }
  }
  return out;
}

// A view without a document, as a failed lookup returns, counts as null; the other tests are false
// for it.
bool jsonView::isNull() const { return !doc_ || doc_->nodes_[at_].k == jsonDoc::kind::null; }
bool jsonView::isObject() const { return doc_ && doc_->nodes_[at_].k == jsonDoc::kind::object; }
bool jsonView::isArray() const { return doc_ && doc_->nodes_[at_].k == jsonDoc::kind::array; }
bool jsonView::isString() const { return doc_ && doc_->nodes_[at_].k == jsonDoc::kind::string; }
bool jsonView::isNumber() const { return doc_ && doc_->nodes_[at_].k == jsonDoc::kind::number; }
bool jsonView::isBool() const {
  return doc_ && (doc_->nodes_[at_].k == jsonDoc::kind::boolTrue || doc_->nodes_[at_].k == jsonDoc::kind::boolFalse);
}

// Anything but an object gives an empty view, so lookups can be chained without a check at each
// step. The search walks all keys in order, so its cost grows with their number.
jsonView jsonView::operator[](std::string_view key) const {
  if (!isObject()) return {};
  const auto& nodes = doc_->nodes_;
  jsonView found;
  for (uint32_t k = at_ + 1; k < nodes[at_].end; k = nodes[k + 1].end) {
    const auto& kn = nodes[k];
    // A key without escapes is compared in place; only an escaped one has to be decoded into a new
    // string.
    bool same = kn.escaped ? doc_->text(kn) == key : doc_->text_.substr(kn.off, kn.len) == key;
    // No early exit: with duplicate keys the last one wins, the same as in `json`, where later
    // values overwrite earlier ones.
    if (same) found = jsonView(doc_, k + 1);
  }
  return found;
}

std::string jsonView::str() const { return isString() ? doc_->text(doc_->nodes_[at_]) : std::string(); }

bool jsonView::boolean() const { return doc_ && doc_->nodes_[at_].k == jsonDoc::kind::boolTrue; }

double jsonView::number() const {
  if (!isNumber()) return 0;
  const auto& n = doc_->nodes_[at_];
  // Stays 0 when the number is too small for a double, because `from_chars` leaves the value alone
  // when it is out of range.
  double v = 0;
  std::from_chars(doc_->text_.data() + n.off, doc_->text_.data() + n.off + n.len, v);
  return v;
}

nlohmann::json jsonView::json() const {
  if (!doc_) return nullptr;
  const auto& nodes = doc_->nodes_;
  const auto& n = nodes[at_];
  switch (n.k) {
    case jsonDoc::kind::null: return nullptr;
    case jsonDoc::kind::boolFalse: return false;
    case jsonDoc::kind::boolTrue: return true;
    // The full parser picks the number's kind (signed, unsigned or floating), which its
    // encoding shows.
    case jsonDoc::kind::number: return nlohmann::json::parse(doc_->text_.substr(n.off, n.len));
    case jsonDoc::kind::string: return str();
    case jsonDoc::kind::array: {
      auto out = nlohmann::json::array();
      for (jsonView e : *this) out.push_back(e.json());
      return out;
    }
    case jsonDoc::kind::object: {
      auto out = nlohmann::json::object();
      for (uint32_t k = at_ + 1; k < n.end; k = nodes[k + 1].end)
        out[doc_->text(nodes[k])] = jsonView(doc_, k + 1).json();
      return out;
    }
  }
  return nullptr;
}

jsonView::iterator& jsonView::iterator::operator++() {
  // Jumps to the node after the whole element, so in [[1,2],3] the step from the inner array lands
  // on 3.
  at_ = doc_->nodes_[at_].end;
  return *this;
}

// For anything but an array both ends are the same position, so a range loop runs zero times, also
// over objects and missing values.
jsonView::iterator jsonView::begin() const { return isArray() ? iterator(doc_, at_ + 1) : iterator(doc_, 0); }
jsonView::iterator jsonView::end() const {
  return isArray() ? iterator(doc_, doc_->nodes_[at_].end) : iterator(doc_, 0);
}

}  // namespace vxm
