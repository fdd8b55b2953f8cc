// vxmd1 frames: a header line of a verb and escaped key=value fields, then an optional
// payload announced by "len"; and the one-request-at-a-time client on a box stream.
#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "box/box.h"
#include "box/bufread.h"
#include "core/exitcode.h"

namespace vxm {

namespace {

bool plainByte(unsigned char ch) {
  return std::isalnum(ch) || std::string_view("._~/:,+@-").find(static_cast<char>(ch)) != std::string_view::npos;
}

// A value with a broken escape is kept as it came.
std::string unescape(std::string_view v) {
  if (v.find('%') == std::string_view::npos) return std::string(v);
  return base::percentDecodeStrict(v).value_or(std::string(v));
}

// Space, tab, line feed, vertical tab, form feed, carriage return: all at or below ' ', so most
// bytes are told apart by one compare.
bool isSpace(char c) {
  auto u = static_cast<unsigned char>(c);
  return u <= ' ' && (u == ' ' || (u >= '\t' && u <= '\r'));
}

// The words of a header line as base::fields splits them, seen in place: the stream's every
// frame paid for a list of copies of them before.
template <class F>
void eachWord(std::string_view s, F&& f) {
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !isSpace(s[j])) j++;
    if (j > i) f(s.substr(i, j - i));
    i = j;
  }
}

void addKey(frameKeys& keys, std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos) return;
  keys[std::string(word.substr(0, eq))] = unescape(word.substr(eq + 1));
}

// A decimal count, or -1 when the text is not one.
long long decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return -1;
  long long n = 0;
  size_t i = 0;
  bool neg = s[0] == '-' || s[0] == '+';
  if (neg) i = 1;
  if (i == s.size()) return -1;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return -1;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

}  // namespace

std::string escapeValue(std::string_view v) {
  std::string out;
  for (unsigned char ch : v) {
    if (plainByte(ch)) out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

std::string encodeFrame(const std::string& verb, std::string_view payload, const std::vector<std::string>& kv) {
  std::string out = verb;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    out += ' ';
    out += kv[i];
    out += '=';
    out += escapeValue(kv[i + 1]);
  }
  if (!payload.empty()) out += fmt::format(" len={}", payload.size());
  out += '\n';
  out += payload;
  return out;
}

base::Error writeFrame(base::Writer& w, const std::string& verb, std::string_view payload,
                       const std::vector<std::string>& kv) {
  return w.write(encodeFrame(verb, payload, kv));
}

frameKeys headerKeys(const std::vector<std::string>& words) {
  frameKeys keys;
  for (size_t i = 1; i < words.size(); i++) addKey(keys, words[i]);
  return keys;
}

long long payloadLen(const frameKeys& keys) {
  auto it = keys.find("len");
  return it == keys.end() ? -1 : decimal(it->second);
}

namespace {

// The frame of a header line, its payload read after it.
base::Result<frame> frameOf(const std::string& line, bufReader& br, size_t maxPayload) {
  frame f;
  bool verb = true;
  eachWord(line, [&](std::string_view w) {
    if (verb) {
      f.verb = w;
      verb = false;
    } else {
      addKey(f.keys, w);
    }
  });
  if (verb) return std::unexpected(errEmptyHeader);
  long long n = payloadLen(f.keys);
  if (n > 0) {
    if (static_cast<unsigned long long>(n) > maxPayload) return std::unexpected(errTooLong);
    auto p = br.readFull(static_cast<size_t>(n));
    if (!p) return std::unexpected(p.error());
    f.payload = std::move(*p);
  }
  return f;
}

// Drops a character the end of `s` cut short.
void dropSplitChar(std::string& s) {
  size_t k = s.size();
  while (k > 0 && s.size() - k < 3 && (static_cast<unsigned char>(s[k - 1]) & 0xC0) == 0x80) k--;
  if (k == 0 || static_cast<unsigned char>(s[k - 1]) < 0xC0) return;
  unsigned char lead = static_cast<unsigned char>(s[k - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (s.size() - (k - 1) < need) s.resize(k - 1);
}

}  // namespace

base::Result<frame> readFrame(bufReader& br, size_t maxPayload) {
  auto line = br.readLine(kMaxFrameHeader);
  if (!line) return std::unexpected(line.error());
  return frameOf(*line, br, maxPayload);
}

base::Result<frame> readRowFrame(bufReader& br, size_t maxPayload) {
  bool cut = false;
  auto line = br.readLineCut(kMaxFrameHeader, cut);
  if (!line) return std::unexpected(line.error());
  if (!cut) return frameOf(*line, br, maxPayload);
  // The cut may fall inside a character or an escape: both are dropped with what followed.
  std::string& l = *line;
  size_t pct = l.rfind('%');
  if (pct != std::string::npos && l.size() - pct < 3) l.resize(pct);
  dropSplitChar(l);
  auto words = base::fields(l);
  if (words.empty()) return std::unexpected(errEmptyHeader);
  frame f;
  f.verb = words[0];
  f.keys = headerKeys(words);
  if (words.size() > 1) {
    const std::string& last = words.back();
    size_t eq = last.find('=');
    if (eq != std::string::npos) {
      std::string& v = f.keys[last.substr(0, eq)];
      // Escaped bytes decode to part of a character as well.
      dropSplitChar(v);
      v += "\u2026";
    }
  }
  // Its payload length may be what was cut, so no payload is read: a row has none.
  f.keys.erase("len");
  return f;
}

std::string_view frameView::raw(std::string_view k) const {
  for (auto it = words.rbegin(); it != words.rend(); ++it)
    if (it->first == k) return it->second;
  return {};
}

frame frameView::copy() const {
  frame f;
  f.verb = verb;
  for (const auto& [k, v] : words) f.keys[std::string(k)] = unescape(v);
  f.payload = payload;
  return f;
}

vxmd::vxmd(streamPtr s, size_t bufSize)
    : s_(std::move(s)),
      br_(std::make_unique<bufReader>([st = s_.get()](std::span<char> b) { return st->Read(b); }, bufSize)) {}
vxmd::~vxmd() = default;

base::Result<frame> vxmd::next() { return readFrame(*br_); }

base::Result<const frameView*> vxmd::nextView() {
  if (base::Error e = readFrameView(*br_, view_)) return std::unexpected(e);
  return &view_;
}

base::Error readFrameView(bufReader& br, frameView& v, size_t maxPayload) {
  v.words.clear();
  v.payload = {};
  v.head_.clear();
  v.owned_.clear();
  // The header line, as readLine would give it, found where it lies; one longer than the
  // reader's room is read by readLine itself.
  std::string_view line;
  bool inPlace = true;
  for (size_t scanned = 0;;) {
    auto held = br.want(scanned + 1);
    if (!held) return held.error();
    const void* nl = std::memchr(held->data() + scanned, '\n', held->size() - scanned);
    if (nl) {
      line = held->substr(0, static_cast<size_t>(static_cast<const char*>(nl) - held->data()) + 1);
      break;
    }
    scanned = held->size();
    if (scanned > kMaxFrameHeader) return errTooLong;
    if (scanned == br.size()) {
      auto l = br.readLine(kMaxFrameHeader);
      if (!l) return l.error();
      v.head_ = std::move(*l);
      line = v.head_;
      inPlace = false;
      break;
    }
  }
  if (line.size() > kMaxFrameHeader) return errTooLong;
  // The words as eachWord splits them, each key cut at its first '=' as addKey cuts it.
  bool verb = true;
  for (const char *p = line.data(), *end = p + line.size(); p < end;) {
    while (p < end && isSpace(*p)) p++;
    const char *w = p, *eq = nullptr;
    for (; p < end && !isSpace(*p); p++)
      if (*p == '=' && !eq) eq = p;
    if (p == w) break;
    if (verb) {
      v.verb = std::string_view(w, static_cast<size_t>(p - w));
      verb = false;
    } else if (eq) {
      v.words.emplace_back(std::string_view(w, static_cast<size_t>(eq - w)),
                           std::string_view(eq + 1, static_cast<size_t>(p - eq - 1)));
    }
  }
  if (verb) return errEmptyHeader;
  std::string_view lenText = v.raw("len");
  long long n = lenText.empty()                               ? -1
                : lenText.find('%') == std::string_view::npos ? decimal(lenText)
                                                              : decimal(unescape(lenText));
  const size_t hl = line.size();
  auto rebase = [&](const char* from, const char* to) {
    auto moved = [&](std::string_view s) { return std::string_view(to + (s.data() - from), s.size()); };
    v.verb = moved(v.verb);
    for (auto& [k, val] : v.words) {
      k = moved(k);
      val = moved(val);
    }
  };
  if (n <= 0) {
    if (inPlace) br.skip(hl);
    return {};
  }
  if (static_cast<unsigned long long>(n) > maxPayload) return errTooLong;
  const size_t len = static_cast<size_t>(n);
  if (inPlace && hl + len <= br.size()) {
    // The payload is read in beside its header; what was held may move to the front for it.
    auto held = br.want(hl + len);
    if (!held) return held.error() == base::errEOF ? errUnexpectedEOF : held.error();
    rebase(line.data(), held->data());
    v.payload = held->substr(hl, len);
    br.skip(hl + len);
    return {};
  }
  // A payload larger than the reader is read whole into a string of its own, the header
  // kept beside it, as the reader's room is reused for it.
  if (inPlace) {
    v.head_.assign(line);
    rebase(line.data(), v.head_.data());
    br.skip(hl);
  }
  auto p = br.readFull(len);
  if (!p) return p.error();
  v.owned_ = std::move(*p);
  v.payload = v.owned_;
  return {};
}
base::Result<frame> vxmd::nextRow() { return readRowFrame(*br_); }

base::Error vxmd::send(const std::string& verb, const std::vector<std::string>& kv) {
  return s_->Write(encodeFrame(verb, {}, kv));
}

base::Result<frame> vxmd::request(const std::string& verb, std::string_view payload, const eventHandler& onEvent,
                                  const std::vector<std::string>& kv) {
  if (base::Error e = s_->Write(encodeFrame(verb, payload, kv))) return std::unexpected(base::makeError<connError>(e));
  for (;;) {
    auto f = readFrame(*br_);
    if (!f) {
      // A frame the reader refuses leaves the link out of step, so it is as lost as a closed
      // one; the text says what the box did.
      if (badFrame(f.error()))
        return std::unexpected(base::makeError<connError>(base::errorf("your box sent a bad frame: {}", f.error())));
      base::Error cause = f.error() == base::errEOF ? base::newError("EOF") : f.error();
      return std::unexpected(base::makeError<connError>(base::errorf("connection to your box closed: {}", cause)));
    }
    if (f->verb == "OK") return f;
    if (f->verb == "ERR") {
      std::string lv = verb;
      for (char& ch : lv) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::unexpected(base::makeError<vxmdErr>(lv, f->keys["code"], f->keys["msg"]));
    }
    if (f->verb == "EVENT" && onEvent) onEvent(f->verb, f->keys, f->payload);
  }
}

base::Error codedVxmd(const base::Error& err, const std::string& id) {
  const vxmdErr* ve = base::as<vxmdErr>(err);
  if (ve && ve->code == "nosession") return coded(9, base::errorf("no such chat {} (vxm chat ls lists them)", id));
  return err;
}

base::Result<std::pair<std::unique_ptr<vxmd>, frame>> helloDial(client& c, const base::Context& ctx,
                                                                const std::string& clientName) {
  auto s = connect(c, ctx, "vxmd1");
  if (!s) return std::unexpected(s.error());
  // The conversation lives as long as the caller's context: every read of it ends with it.
  (*s)->bind(ctx);
  auto r = std::make_unique<vxmd>(*s);
  // A box that took the upgrade and never greets is as silent as one that never answered it:
  // the same wait holds for its HELLO answer.
  auto until = base::Clock::now() + kAnswerWait;
  (*s)->setDeadline(until);
  auto ok = r->request("HELLO", {}, nullptr, {"proto", "1", "client", clientName});
  (*s)->setDeadline(std::nullopt);
  if (!ok) {
    (*s)->Close();
    if (base::as<connError>(ok.error()) && base::Clock::now() >= until && !ctx.done())
      return std::unexpected(coded(8, base::errorf("gateway: your box did not answer: {}", ok.error()), true));
    return std::unexpected(ok.error());
  }
  return std::make_pair(std::move(r), std::move(*ok));
}

const base::Error errEmptyHeader = base::newError("empty frame header");

bool badFrame(const base::Error& err) { return base::is(err, errTooLong) || base::is(err, errEmptyHeader); }

std::string keyOr(const frameKeys& keys, const std::string& k) {
  auto it = keys.find(k);
  return it == keys.end() ? std::string() : it->second;
}

}  // namespace vxm
