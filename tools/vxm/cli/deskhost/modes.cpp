// The private modes a replay ring's dropped bytes switched, and the ring's trim.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "deskhost/host.h"

namespace vxm {

namespace {

struct modeDefault {
  int mode;
  bool on;
};

constexpr modeDefault kModes[] = {{1, false},    {7, true},     {9, false},    {25, true},    {47, false},
                                  {1000, false}, {1002, false}, {1003, false}, {1004, false}, {1006, false},
                                  {1007, true},  {1015, false}, {1047, false}, {1049, false}, {2004, false}};

const modeDefault* tracked(int mode) {
  for (const auto& m : kModes)
    if (m.mode == mode) return &m;
  return nullptr;
}

bool mouseGroup(int mode) { return mode == 9 || mode == 1000 || mode == 1002 || mode == 1003; }

constexpr size_t kCarryMax = 31;

}  // namespace

void termModes::scan(std::string_view in) {
  std::string joined;
  std::string_view data = in;
  if (!carry.empty()) {
    joined = carry;
    joined.append(in);
    carry.clear();
    data = joined;
  }
  // Only "ESC [ ?" sequences count. Their "?" is rare in output, where escapes are not (every
  // colour change is one), so the search is for it.
  size_t i = 0;
  for (;;) {
    const void* hit = std::memchr(data.data() + i, '?', data.size() - i);
    if (!hit) break;
    size_t q = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    if (q < i + 2 || data[q - 2] != 27 || data[q - 1] != '[') {
      i = q + 1;
      continue;
    }
    size_t esc = q - 2;
    size_t j = q + 1;
    while (j < data.size() && ((data[j] >= '0' && data[j] <= '9') || data[j] == ';')) j++;
    if (j == data.size()) {
      if (data.size() - esc <= kCarryMax) carry.assign(data.substr(esc));
      return;
    }
    char final = data[j];
    if (final == 'h' || final == 'l') {
      std::string_view params = data.substr(esc + 3, j - esc - 3);
      size_t k = 0;
      while (k <= params.size()) {
        size_t semi = params.find(';', k);
        std::string_view part = params.substr(k, semi == std::string_view::npos ? std::string_view::npos : semi - k);
        if (!part.empty() && part.size() < 10) {
          int mode = 0;
          for (char ch : part) mode = mode * 10 + (ch - '0');
          if (tracked(mode)) {
            bool set = final == 'h';
            if (set && mouseGroup(mode))
              for (int m : {9, 1000, 1002, 1003})
                if (m != mode) on.erase(m);
            on[mode] = set;
          }
        }
        if (semi == std::string_view::npos) break;
        k = semi + 1;
      }
    }
    i = j + 1;
  }
  // A start at the very end waits for the rest.
  size_t n = data.size();
  if (n >= i + 1 && data[n - 1] == 27) carry.assign("\x1b");
  else if (n >= i + 2 && data[n - 2] == 27 && data[n - 1] == '[') carry.assign("\x1b[");
}

std::string termModes::preamble() const {
  std::string out;
  for (const auto& [mode, set] : on) {  // the map keeps the numbers in order
    const modeDefault* d = tracked(mode);
    if (!d || d->on == set) continue;
    out += "\x1b[?" + std::to_string(mode) + (set ? "h" : "l");
  }
  return out;
}

void ringTrim(replayRing& ring, size_t max, termModes& modes) {
  if (ring.size() <= max) return;
  size_t cut = ring.start + (ring.size() - max);
  size_t look = std::min(ring.buf.size(), cut + 4096);
  if (const void* nl = std::memchr(ring.buf.data() + cut, '\n', look - cut))
    cut = static_cast<size_t>(static_cast<const char*>(nl) - ring.buf.data()) + 1;
  modes.scan(std::string_view(ring.buf).substr(ring.start, cut - ring.start));
  ring.start = cut;
  // The dropped bytes stay in the storage until they outgrow the kept ones: each byte is then
  // moved at most once more, so appends and trims stay linear.
  if (ring.start > ring.buf.size() - ring.start) {
    ring.buf.erase(0, ring.start);
    ring.start = 0;
  }
}

std::string xdReplayTail(std::string_view ring, size_t n) {
  if (n == 0 || n >= ring.size()) return std::string(ring);
  // Only a cut tail starts mid-line; a whole ring keeps its first line.
  std::string_view tail = ring.substr(ring.size() - n);
  size_t nl = tail.substr(0, 4096).find('\n');
  if (nl != std::string_view::npos) tail.remove_prefix(nl + 1);
  return std::string(tail);
}

base::Error xdPump(base::Chan<std::string>& ch, const std::function<base::Error(std::string_view)>& write,
                   const xdKeyMark* keys) {
  constexpr size_t kGatherMax = 61440, kFrameMax = 65536, kSmall = 1024;
  constexpr auto kGatherWait = std::chrono::milliseconds(25);
  std::optional<std::string> carry;
  auto lastArrival = std::chrono::steady_clock::time_point();
  for (;;) {
    bool busy = carry.has_value();
    std::optional<std::string> first = busy ? std::move(carry) : ch.recv(base::Context::background());
    carry.reset();
    if (!first) return {};
    auto now = std::chrono::steady_clock::now();
    // Output that keeps coming is gathered for up to 25 ms. A chunk with nothing queued behind
    // it that is small (a typed key's echo) or ends a quiet spell (a prompt, a command's first
    // answer) goes out at once: waiting would only delay what the person is looking for.
    // Output that follows a key is its answer (an echo, a line drawn again): what is queued
    // goes with it, and nothing more is waited for.
    const bool keyed = keys && keys->recent(now);
    std::optional<std::string> more = busy ? std::nullopt : ch.tryRecv();
    if (!busy && !more) busy = first->size() >= kSmall && now - lastArrival < kGatherWait;
    lastArrival = now;
    std::string buf = std::move(*first);
    auto end = now + kGatherWait;
    while (buf.size() < kGatherMax) {
      if (!more) more = ch.tryRecv();
      if (!more && busy && !keyed) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        more = ch.recvFor(left);
      }
      if (!more) break;
      busy = true;
      lastArrival = std::chrono::steady_clock::now();
      // A frame's reader takes at most 64 KiB: the chunk that would pass it opens the next.
      if (buf.size() + more->size() > kFrameMax) {
        carry = std::move(more);
        break;
      }
      buf += *more;
      more.reset();
    }
    if (base::Error err = write(buf)) return err;
  }
}

}  // namespace vxm
