// The box console's byte protocol and the console layer's in-band escapes over pipes.
#include "pty.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/text.h"
#include "box/bufread.h"
#include "core/exitcode.h"

namespace vxm {

// ---- the open line and its answer ----

std::string ptyOpen::line() const {
  std::string s = fmt::format("PTY1 cols={} rows={} term={}", cols, rows, escapeValue(term));
  if (!color.empty()) s += " colorterm=" + escapeValue(color);
  if (pxW > 0 && pxH > 0) s += fmt::format(" px={}:{}", pxW, pxH);
  s += " console=" + escapeValue(console);
  s += " want=" + escapeValue(want);
  s += "\n";
  return s;
}

std::string unescapeValue(std::string_view v) { return base::percentDecode(v); }

std::pair<std::string, std::map<std::string, std::string>> parseLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::pair<std::string, std::map<std::string, std::string>> out;
  bool first = true;
  for (;;) {
    size_t sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    if (first) {
      out.first = std::string(word);
      first = false;
    } else if (size_t eq = word.find('='); eq != std::string_view::npos) {
      out.second[std::string(word.substr(0, eq))] = unescapeValue(word.substr(eq + 1));
    }
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  return out;
}

// ---- the streams ----

std::pair<std::optional<ptyEnd>, base::Error> ptyDecoder::decode(std::string_view p, base::Writer& w) {
  std::string out;
  out.reserve(p.size());
  auto flush = [&]() -> base::Error { return out.empty() ? base::Error() : w.write(out); };
  for (char ch : p) {
    auto b = static_cast<unsigned char>(ch);
    switch (state) {
      case 0:
        if (b == 0xFF) state = 1;
        else out += ch;
        break;
      case 1:
        state = 0;
        if (b == 'T') {
          ptyEnd e;
          e.taken = true;
          return {e, flush()};
        }
        if (b == 'X') state = 2;
        else if (b == 0xFF) out += ch;
        break;
      default: {
        ptyEnd e;
        e.exited = true;
        e.status = b;
        state = 0;
        return {e, flush()};
      }
    }
  }
  return {std::nullopt, flush()};
}

std::pair<std::string, bool> ptyEncoder::encode(std::string_view typed) {
  std::string out;
  out.reserve(typed.size() + 2);
  for (char ch : typed) {
    auto b = static_cast<unsigned char>(ch);
    if (b == 0x1C) {
      if (quits == 2) {
        quits = 0;
        out += "\377D";
        return {out, true};
      }
      quits++;
      continue;
    }
    out += flushQuits();
    if (b == 0xFF) out += "\xff\xff";
    else out += ch;
  }
  return {out, false};
}

std::string ptyEncoder::flushQuits() {
  std::string s(static_cast<size_t>(quits), '\x1c');
  quits = 0;
  return s;
}

std::string resizeBytes(int rows, int cols, int pxW, int pxH) {
  std::string s = "\377W";
  for (int v : {rows, cols, pxW, pxH}) {
    auto u = static_cast<uint16_t>(v);
    s += static_cast<char>(u >> 8);
    s += static_cast<char>(u & 0xFF);
  }
  return s;
}

// ---- in-band escapes over pipes ----

namespace {

struct inBand {
  std::string_view prefix;
  size_t maxLen;
};
constexpr inBand kInBand[] = {{"\x1b]7720;", 64}, {"\x1b]7721;", 16384}};

bool readInt(std::string_view s, int& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::pair<std::string, std::string> resizeFilter::scan(std::string_view b, bool atEnd) {
  std::string pass;
  while (!b.empty()) {
    size_t esc = b.find('\x1b');
    if (esc == std::string_view::npos) {
      pass += b;
      return {pass, {}};
    }
    pass += b.substr(0, esc);
    b.remove_prefix(esc);
    int row = -1;
    bool partial = false;
    for (int i = 0; i < 2; i++) {
      std::string_view pre = kInBand[i].prefix;
      size_t n = std::min(pre.size(), b.size());
      if (b.substr(0, n) == pre.substr(0, n)) {
        row = i;
        partial = b.size() < pre.size();
        break;
      }
    }
    if (row < 0) {
      pass += '\x1b';
      b.remove_prefix(1);
      continue;
    }
    if (partial) {
      if (atEnd || b.size() < 3) {
        pass += b;
        return {pass, {}};
      }
      return {pass, std::string(b)};
    }
    const inBand& e = kInBand[row];
    size_t term = std::string_view::npos, termLen = 0;
    for (size_t i = e.prefix.size(); i < b.size() && i < e.maxLen; i++) {
      if (b[i] == '\x07') {
        term = i;
        termLen = 1;
        break;
      }
      if (b[i] == '\x1b' && i + 1 < b.size()) {
        if (b[i + 1] == '\\') {
          term = i;
          termLen = 2;
          break;
        }
      }
    }
    if (term == std::string_view::npos) {
      if (b.size() >= e.maxLen || atEnd) {
        pass += '\x1b';
        b.remove_prefix(1);
        continue;
      }
      return {pass, std::string(b)};
    }
    std::string_view payload = b.substr(e.prefix.size(), term - e.prefix.size());
    if (row == 0) {
      size_t semi = payload.find(';');
      if (semi != std::string_view::npos) {
        std::string_view second = payload.substr(semi + 1);
        second = second.substr(0, second.find(';'));
        int r = 0, c = 0;
        if (readInt(payload.substr(0, semi), r) && readInt(second, c) && r > 0 && r < 10000 && c > 0 && c < 10000 &&
            resize_)
          resize_(r, c);
      }
    } else if (auto path = base::decodeBase64(payload); path && !path->empty() && attach_) {
      attach_(*path);
    }
    b.remove_prefix(term + termLen);
  }
  return {pass, {}};
}

base::Result<size_t> resizeFilter::readCtx(const base::Context& ctx, std::span<char> buf) {
  while (outPos_ >= out_.size()) {
    out_.clear();
    outPos_ = 0;
    char tmp[4096];
    auto r = base::readWith(ctx, *r_, std::span<char>(tmp, sizeof tmp));
    if (!r && ctx.done()) return std::unexpected(r.error());
    bool atEnd = !r || *r == 0;
    std::string b = std::move(held_);
    held_.clear();
    if (!atEnd) b.append(tmp, *r);
    auto [pass, hold] = scan(b, atEnd);
    out_ = std::move(pass);
    held_ = std::move(hold);
    if (atEnd && out_.empty()) {
      if (!r) return std::unexpected(r.error());
      return 0;
    }
  }
  size_t n = std::min(buf.size(), out_.size() - outPos_);
  std::memcpy(buf.data(), out_.data() + outPos_, n);
  outPos_ += n;
  return n;
}

// ---- small pieces of the client ----

base::Error crlfWriter::write(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 16);
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    if (data[i] == '\n') out += '\r';
    out += data[i];
  }
  return w_.write(out);
}

base::Result<streamPtr> waitStarting(const base::Context& ctx, base::Clock::duration budget,
                                     const std::function<base::Result<streamPtr>()>& attempt, const sleepFn& sleep,
                                     const std::function<void(const std::string&)>& say) {
  using namespace std::chrono_literals;
  base::Clock::duration wait = 1s;
  bool said = false;
  for (;;) {
    auto r = attempt();
    if (r) return r;
    const apiError* ae = base::as<apiError>(r.error());
    if (!ae || ae->Status != 503 || budget <= base::Clock::duration::zero()) return r;
    if (!said) {
      say("Your computer is starting. This usually takes less than a minute...");
      said = true;
    }
    if (base::Error e = sleep(ctx, jitter(wait))) return std::unexpected(e);
    wait = wait <= base::Clock::duration::zero() ? base::Clock::duration(1s)
                                                 : std::min<base::Clock::duration>(wait * 2, 30s);
    budget -= wait;
  }
}

bool retryable(const base::Error& err) {
  if (!err) return false;
  if (const apiError* ae = base::as<apiError>(err)) return ae->Status >= 500;
  if (base::is(err, base::errEOF) || base::is(err, errUnexpectedEOF)) return true;
  // The transport's errors are texts: dials, reads and writes of the socket, its time-outs
  // and closes, and the gateway that broke off an answer.
  static constexpr std::string_view marks[] = {"dial tcp",
                                               "could not reach",
                                               "gateway:",
                                               "read: ",
                                               "write: ",
                                               "i/o timeout",
                                               "use of closed network connection",
                                               "connection reset by peer",
                                               "connection refused",
                                               "broken pipe",
                                               "EOF"};
  return base::walkChain(err, [](const base::Error& e) {
    std::string t = e.text();
    for (std::string_view m : marks)
      if (t.find(m) != std::string::npos) return true;
    return false;
  });
}

}  // namespace vxm
