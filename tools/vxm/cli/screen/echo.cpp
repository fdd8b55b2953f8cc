// The local echo predictor of the box console.
#include "screen/echo.h"

#include <charconv>

#include <fmt/format.h>

namespace vxm {

namespace {

constexpr char ESC = 0x1B, BEL = 0x07;
// A private sequence's payload stops growing here; the rest up to its end is dropped.
constexpr size_t kMaxCap = 8388608;
// Predicted keys kept for redrawing after the box's cursor.
constexpr size_t kMaxTail = 4096;
// No terminal line is wider; a hint beyond it is not trusted to size a wipe.
constexpr int64_t kMaxColumn = 9999;

// The state outlives a Write call, so a sequence cut between two chunks is still recognised.
enum : int { stPlain = 0, stEsc = 1, stNumber = 2, stPayload = 3, stPayloadEsc = 4 };

struct hintValues {
  int64_t e = 0, r = 0, c = 0, m = 0, n = 0, p = 0;
};

// A malformed or overflowing number is skipped and leaves its field at 0. With "c=x5" the column
// stays 0, and hint() refuses it because columns start at 1.
hintValues parseHint(std::string_view s) {
  hintValues h;
  while (!s.empty()) {
    const size_t semi = s.find(';');
    std::string_view pair = s.substr(0, semi);
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = pair.substr(0, eq), v = pair.substr(eq + 1);
    int64_t x = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) continue;
    if (k == "e") h.e = x;
    else if (k == "r") h.r = x;
    else if (k == "c") h.c = x;
    else if (k == "m") h.m = x;
    else if (k == "n") h.n = x;
    else if (k == "p") h.p = x;
  }
  return h;
}

void moveTo(std::string& o, int64_t row, int64_t col) { fmt::format_to(std::back_inserter(o), "\33[{};{}H", row, col); }

bool isPrivateKind(std::string_view digits) {
  return digits == "7711" || digits == "7712" || digits == "7713" || digits == "7714";
}

}  // namespace

base::Result<size_t> echoFilter::Write(std::string_view p) {
  std::lock_guard lock(mu);
  std::string o;
  o.reserve(p.size());
  for (const char c : p) {
    switch (st) {
      case stPlain:
        if (c == ESC) {
          held.assign(1, ESC);
          st = stEsc;
        } else {
          // Ordinary output may move the cursor, so the last hint no longer says where a key would
          // appear.
          valid = false;
          o.push_back(c);
        }
        break;
      case stEsc:
        if (c == ']') {
          held.push_back(c);
          st = stNumber;
          break;
        }
        valid = false;
        o.append(held);
        held.clear();
        if (c == ESC) {
          held.assign(1, ESC);
        } else {
          o.push_back(c);
          st = stPlain;
        }
        break;
      case stNumber:
        // `held` is ESC, "]" and the digits, so size 6 means four digits. A fifth is still held
        // but can no longer match: "77111;" is passed on untouched.
        if (c >= '0' && c <= '9' && held.size() < 7) {
          held.push_back(c);
        } else if (c == ';' && held.size() == 6 && isPrivateKind(std::string_view(held).substr(2))) {
          kind = held.substr(2);
          cap.clear();
          held.clear();
          st = stPayload;
        } else {
          valid = false;
          o.append(held);
          o.push_back(c);
          held.clear();
          st = stPlain;
        }
        break;
      case stPayload:
        if (c == ESC) st = stPayloadEsc;
        else if (c == BEL) done(o);
        else if (cap.size() < kMaxCap) cap.push_back(c);
        break;
      case stPayloadEsc:
        if (c == '\\') {
          done(o);
        } else {
          st = stPayload;
          if (cap.size() < kMaxCap) {
            cap.push_back(ESC);
            cap.push_back(c);
          }
        }
        break;
    }
  }
  if (!o.empty())
    if (base::Error err = out.write(o)) return std::unexpected(err);
  return p.size();
}

// Runs with `mu` held, so a handler must not call Write, key or reset on this filter. A payload
// with the wrong letter, or without a handler, is dropped.
void echoFilter::done(std::string& o) {
  st = stPlain;
  const std::string_view c = cap;
  if (kind == "7713") {
    if (github && c.starts_with("Q;")) github(std::string(c.substr(2)));
  } else if (kind == "7714") {
    if (session && c.starts_with("S;")) session(std::string(c.substr(2)));
  } else if (kind == "7712") {
    if (report && c.starts_with("R;")) report(std::string(c.substr(2)));
  } else if (kind == "7711") {
    hint(c, o);
  }
}

void echoFilter::hint(std::string_view payload, std::string& o) {
  const hintValues h = parseHint(payload);
  valid = false;
  allowed = false;
  if (!on || h.e != 1) return;
  if (h.r < 1 || h.c < 1 || h.m < h.c) return;
  if (h.r > kMaxColumn || h.m > kMaxColumn) return;
  if (!cal) {
    if (sent == 0) {
      offset = h.n;
    } else {
      // With keys under way, `n` cannot be matched to `sent`. After more than a second of quiet
      // all are assumed taken: n=54 with 4 sent gives offset 50.
      if (now() - lastSend <= std::chrono::seconds(1)) return;  // wait for a quiet moment
      offset = h.n - sent;
    }
    cal = true;
  }
  const int64_t b = h.n - offset;
  // The box cannot have taken more than was sent, so the calibration is dropped and a later hint
  // starts it anew.
  if (b < 0 || b > sent) {
    cal = false;
    return;
  }
  valid = true;
  row = h.r;
  max = h.m;
  ph = h.p == 1;
  if (b == sent) {
    pcol = h.c;
    allowed = true;
    if (guessed && !ph) {
      // Wipe what was predicted but not taken in.
      moveTo(o, row, h.c);
      // Column `m` is included: c=13 and m=80 give 68 blanks.
      o.append(size_t(h.m - h.c + 1), ' ');
      moveTo(o, row, h.c);
    }
    guessed = false;
    tail.clear();
    return;
  }
  const int64_t k = sent - b;
  // `k` keys are still on their way. They can be redrawn only if the box is past the last
  // unpredicted input and `tail` still holds them all. With "abc" sent and one byte taken, k is 2
  // and "bc" is drawn at the box's cursor.
  if (b < unpred || int64_t(tail.size()) < k) return;
  pcol = h.c + k;
  allowed = h.m >= h.c + k;
  ph = false;
  moveTo(o, row, h.c);
  o.append(std::string_view(tail).substr(tail.size() - size_t(k)));
}

void echoFilter::key(std::string_view typed, std::string_view wire) {
  std::lock_guard lock(mu);
  // Counts the bytes as the box will: a doubled 0xFF is one, and 0xFF with any other byte is none.
  int64_t i = 0;
  for (size_t j = 0; j < wire.size(); j++) {
    if (uint8_t(wire[j]) != 0xFF) {
      i++;
    } else if (j + 1 < wire.size()) {
      if (uint8_t(wire[j + 1]) == 0xFF) i++;
      j++;
    }
  }
  bool printable = !typed.empty() && typed.size() == wire.size();
  for (const char c : typed) printable = printable && c >= 0x20 && c <= 0x7E;
  const int64_t len = int64_t(typed.size());
  // The prediction must end before column `max`: from column 5 with max 8, "abc" is drawn and
  // "abcd" is not.
  if (printable && on && valid && allowed && pcol + len - 1 < max) {
    std::string o;
    moveTo(o, row, pcol);
    o.append(typed);
    pcol += len;
    if (ph) {
      // The first key clears the rest of the placeholder: after a key at column 14 with max 20, 6
      // blanks follow.
      o.append(size_t(std::max<int64_t>(max - pcol + 1, 0)), ' ');
      moveTo(o, row, pcol);
      ph = false;
    }
    (void)out.write(o);  // a failed prediction is only a missing preview
    guessed = true;
    tail.append(typed);
    if (tail.size() > kMaxTail) tail.erase(0, tail.size() - kMaxTail);
  } else if (i > 0) {
    // The effect of this input on the line is unknown, so prediction stops until a hint shows that
    // the box has taken everything up to `unpred`.
    allowed = false;
    unpred = sent + i;
    tail.clear();
  }
  // Added last, because `unpred` above needs the count from before this chunk.
  sent += i;
  if (i > 0) lastSend = now();
}

// Clearing `sent` and `cal` together lets the first hint of the new connection calibrate at once.
// A half-received sequence is discarded, not printed.
void echoFilter::reset() {
  std::lock_guard lock(mu);
  cal = valid = allowed = guessed = false;
  sent = unpred = 0;
  tail.clear();
  held.clear();
  st = stPlain;
}

}  // namespace vxm
