// The termGrid byte parser: UTF-8 decoding with chunk carry-over, and the state machine that
// sorts code points into printable characters, controls, escape sequences, control sequences,
// operating-system commands and ignored strings. What each of them does is grid_act.cpp.
#include <algorithm>

#include "base/text.h"
#include "screen/termgrid.h"

namespace vxm {

namespace {

// Parser states.
enum : int {
  stGround = 0,
  stEscape = 1,
  stCsi = 2,
  stOsc = 3,
  stOscEsc = 4,
  stIgnore = 5,
  stCharset = 6,
  stIgnoreEsc = 7,
};

constexpr int32_t ESC = 0x1B, BEL = 0x07;

// Bounds on one control sequence; far beyond any real one (SGR with two direct colours and
// every attribute is under 60 bytes). A longer sequence is read to its end and dropped.
constexpr size_t kMaxParams = 512, kMaxInter = 16;
// OSC text is collected while it holds fewer bytes than this.
constexpr size_t kMaxOsc = 4096;

}  // namespace

void termGrid::write(std::string_view p) {
  if (p.empty()) return;
  ver++;
  std::string joined;
  if (!carry.empty()) {
    joined = carry;
    joined.append(p);
    carry.clear();
    p = joined;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(p.data());
  const size_t n = p.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      if (st == stGround && c >= 0x20 && c < 0x7F && !g0Graphics) {
        i += putAscii(b + i, n - i);
        continue;
      }
      if (st == stGround && c == ESC) {
        const size_t used = csiWhole(b + i, n - i);
        if (used) {
          i += used;
          continue;
        }
      }
      feed(c);
      i++;
      continue;
    }
    char32_t cp = 0;
    const int len = base::utf8Sequence(b + i, n - i, cp);
    if (len == 0) {
      carry.assign(p.substr(i));
      return;
    }
    if (len < 0) {
      feed(int32_t(base::kRuneError));
      i++;
      continue;
    }
    // Printable text goes straight to the screen; C1 controls have no effect.
    if (st == stGround) {
      if (cp > 0x9F) put(static_cast<int32_t>(cp));
    } else {
      feed(static_cast<int32_t>(cp));
    }
    i += size_t(len);
  }
}

// A control sequence that lies whole in the chunk, read in one go; the same as feeding its
// bytes one by one. Returns the bytes used, 0 when the state machine must read them.
size_t termGrid::csiWhole(const unsigned char* b, size_t n) {
  if (n < 3 || b[1] != '[') return 0;
  size_t j = 2, nParams = 0, nInter = 0;
  for (; j < n; j++) {
    if (b[j] >= 0x30 && b[j] <= 0x3F) nParams++;
    else if (b[j] >= 0x20 && b[j] <= 0x2F) nInter++;
    else break;
  }
  if (j == n || b[j] < 0x40 || b[j] > 0x7E) return 0;
  // Sequences with intermediate bytes, and those past the bounds, are dropped whole. The
  // parameters are read where they lie in the chunk.
  if (nInter == 0 && nParams <= kMaxParams) csi(std::string_view(reinterpret_cast<const char*>(b + 2), nParams), b[j]);
  return j + 1;
}

void termGrid::feed(int32_t r) {
  switch (st) {
    case stGround:
      if (r == ESC) st = stEscape;
      else if (r < 0x20 || r == 0x7F) ctl(r);
      else if (r >= 0x80 && r <= 0x9F)
        ;  // C1 controls have no effect
      else put(r);
      return;
    case stEscape:
      if (r == '[') {
        st = stCsi;
        params.clear();
        inter.clear();
        over = false;
      } else if (r == ']') {
        st = stOsc;
        osc.clear();
      } else if (r == 'P' || r == 'X' || r == '^' || r == '_') {
        st = stIgnore;
      } else if (r == '(' || r == ')' || r == '*' || r == '+' || r == '#' || r == '%') {
        st = stCharset;
        desig = char(r);
      } else {
        st = stGround;
        esc(r);
      }
      return;
    case stCsi:
      if (r >= 0x30 && r <= 0x3F) {
        if (params.size() < kMaxParams) params.push_back(char(r));
        else over = true;
      } else if (r >= 0x20 && r <= 0x2F) {
        if (inter.size() < kMaxInter) inter.push_back(char(r));
        else over = true;
      } else if (r >= 0x40 && r <= 0x7E) {
        st = stGround;
        if (!over && inter.empty()) csi(params, r);
      } else {
        st = stGround;  // the sequence and this code point are dropped
      }
      return;
    case stOsc:
      if (r == BEL) {
        st = stGround;
        oscDone();
      } else if (r == ESC) {
        st = stOscEsc;
      } else if (osc.size() < kMaxOsc) {
        base::appendRune(osc, char32_t(r));
      }
      return;
    case stOscEsc:
      st = stGround;
      if (r == '\\') oscDone();
      return;
    case stIgnore:
      if (r == ESC) st = stIgnoreEsc;
      else if (r == BEL) st = stGround;
      return;
    case stCharset:
      st = stGround;
      if (desig == '(') g0Graphics = r == '0';  // every other set for G0 draws as ASCII
      return;
    case stIgnoreEsc: st = r == '\\' ? stGround : stIgnore; return;
    default: st = stGround; return;
  }
}

void csiParams(std::string_view s, std::vector<int>& out) {
  out.clear();
  const size_t n = s.size();
  for (size_t i = 0;; i++) {
    int v = -1;
    // The digits that begin the field make its value; the rest of the field is dropped.
    for (; i < n && s[i] >= '0' && s[i] <= '9'; i++) v = std::min((v < 0 ? 0 : v) * 10 + (s[i] - '0'), 1048576);
    while (i < n && s[i] != ';') i++;
    out.push_back(v);
    if (i == n) return;
  }
}

}  // namespace vxm
