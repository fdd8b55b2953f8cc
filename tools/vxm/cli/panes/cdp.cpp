// The Chrome bridge's client side: frames, request numbers, answers and events.
#include "panes/cdp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "panes/panes.h"
#include "plat/net.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr auto kCdpWriteLimit = 5s;
// A post has no caller to collect the answer, so sweepLoop throws its slot away after this time if
// no answer has removed it.
constexpr auto kCdpPostForget = 10s;
constexpr size_t kCdpReadChunk = 1 << 20;
// Counts containers open at once: 512 are accepted, and one more makes the value invalid.
constexpr int kCdpMaxDepth = 512;

const char* const kClosed = "Chrome connection closed";

// ---- a JSON scanner that checks a value and gives its extent without building it

struct scanner {
  std::string_view s;
  size_t i = 0;

  void blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    i++;
    const char* p = s.data();
    size_t n = s.size();
    for (;;) {
      // The long runs (a picture's base64) are plain bytes: step over them without branching much.
      while (i < n) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        i++;
      }
      if (i >= n) return false;
      char c = p[i];
      if (c == '"') {
        i++;
        return true;
      }
      if (c != '\\') return false;
      if (++i >= n) return false;
      char e = p[i++];
      if (e == 'u') {
        if (i + 4 > n) return false;
        for (int k = 0; k < 4; k++)
          if (!hex(p[i + k])) return false;
        i += 4;
      } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
        // strchr also matches the zero that ends its list, so a zero byte after the backslash is
        // refused by the e == 0 test.
        return false;
      }
    }
  }
  // Takes a number by JSON's grammar and leaves what follows to the caller: of 012 it takes the 0,
  // and the caller then fails on the 1, which is neither a comma nor a closing bracket.
  bool number() {
    size_t st = i;
    if (i < s.size() && s[i] == '-') i++;
    if (i >= s.size()) return false;
    if (s[i] == '0') {
      i++;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    } else {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      i++;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
      size_t d = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
      if (i == d) return false;
    }
    return i > st;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  /// One value of any kind; nesting is followed with a stack of its own, not recursion.
  bool value() {
    // For {"a":[1,2]} the brace is pushed and the key with its colon read, then the bracket is
    // pushed. 1 is read, its comma leads back to the top for 2, then ] and } pop one entry each,
    // and the empty stack ends the scan. At the top of the outer loop a value, not a key, is due.
    std::vector<char> open;  // '{' or '['
    for (;;) {
      blanks();
      if (i >= s.size()) return false;
      char c = s[i];
      if (c == '{' || c == '[') {
        if (open.size() >= kCdpMaxDepth) return false;
        open.push_back(c);
        i++;
        blanks();
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          i++;
          open.pop_back();
        } else {
          if (c == '{') {
            if (!string()) return false;
            blanks();
            if (i >= s.size() || s[i] != ':') return false;
            i++;
          }
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't') {
        if (!word("true")) return false;
      } else if (c == 'f') {
        if (!word("false")) return false;
      } else if (c == 'n') {
        if (!word("null")) return false;
      } else if (!number()) {
        return false;
      }
      // After a value: a comma, a close, or the end of the outermost value.
      for (;;) {
        if (open.empty()) return true;
        blanks();
        if (i >= s.size()) return false;
        char close = open.back() == '{' ? '}' : ']';
        if (s[i] == close) {
          i++;
          open.pop_back();
          continue;
        }
        if (s[i] != ',') return false;
        i++;
        // A comma must be followed by another member, so trailing commas fail: {"a":1,} at the
        // string() below, and [1,] at number() on the next turn.
        if (open.back() == '{') {
          blanks();
          if (!string()) return false;
          blanks();
          if (i >= s.size() || s[i] != ':') return false;
          i++;
        }
        break;
      }
    }
  }
};

std::optional<std::string> textOf(std::string_view raw) {
  if (raw == "null") return std::string();
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  // Plain texts (no escapes) need no decoder.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto j = base::jsonParse(raw);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// Highest byte first, the order in which readLoop puts the length together again: 300 becomes the
// bytes 0, 0, 1, 44.
void putU32(std::string& out, uint32_t n) {
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
}

}  // namespace

// True for exactly one JSON value with nothing but blanks around it. write depends on this, since
// it copies params into the frame unchanged.
bool cdpValidJSON(std::string_view text) {
  scanner sc{text};
  if (!sc.value()) return false;
  sc.blanks();
  return sc.i == text.size();
}

// Walks the outer object and keeps params and result as raw JSON text, so a large answer is not
// built into values here. A malformed part gives nullopt for the whole message; unknown keys are
// checked and skipped, and the last of a repeated key counts.
std::optional<cdpMsg> cdpDecode(std::string_view body) {
  scanner sc{body};
  sc.blanks();
  if (sc.i >= body.size() || body[sc.i] != '{') return std::nullopt;
  sc.i++;
  cdpMsg m;
  sc.blanks();
  bool first = true;
  for (;;) {
    sc.blanks();
    if (sc.i < body.size() && body[sc.i] == '}' && first) {
      sc.i++;
      break;
    }
    size_t ks = sc.i;
    if (!sc.string()) return std::nullopt;
    std::string_view keyRaw = body.substr(ks, sc.i - ks);
    sc.blanks();
    if (sc.i >= body.size() || body[sc.i] != ':') return std::nullopt;
    sc.i++;
    sc.blanks();
    size_t vs = sc.i;
    if (!sc.value()) return std::nullopt;
    std::string_view raw = body.substr(vs, sc.i - vs);
    auto key = textOf(keyRaw);
    if (!key) return std::nullopt;
    if (*key == "id") {
      if (raw == "null") {
        m.id = 0;
      } else {
        // An integer only: digits with an optional minus, within 64 bits.
        size_t k = raw[0] == '-' ? 1 : 0;
        // Eighteen digits stay below 2^63, about 9.22e18, so v cannot overflow. "-12" starts at k
        // = 1 and gives -12, while "1.5" is refused at the point.
        if (k == raw.size() || raw.size() - k > 18) return std::nullopt;
        int64_t v = 0;
        for (; k < raw.size(); k++) {
          if (raw[k] < '0' || raw[k] > '9') return std::nullopt;
          v = v * 10 + (raw[k] - '0');
        }
        m.id = raw[0] == '-' ? -v : v;
      }
    } else if (*key == "method" || *key == "sessionId" || *key == "relayError") {
      auto t = textOf(raw);
      if (!t) return std::nullopt;
      (*key == "method" ? m.method : *key == "sessionId" ? m.sessionId : m.relayError) = std::move(*t);
    } else if (*key == "params") {
      m.params = raw == "null" ? std::string_view() : raw;
    } else if (*key == "result") {
      m.result = raw == "null" ? std::string_view() : raw;
    } else if (*key == "error") {
      if (raw == "null") {
        m.error.reset();
      } else {
        auto j = base::jsonParse(raw);
        if (!j || !j->is_object()) return std::nullopt;
        std::string msg;
        if (auto it = j->find("message"); it != j->end() && !it->is_null()) {
          if (!it->is_string()) return std::nullopt;
          msg = it->get<std::string>();
        }
        // An error object without a message still sets error, to an empty text, so that call
        // reports a failure and not an empty result.
        m.error = std::move(msg);
      }
    }
    first = false;
    sc.blanks();
    if (sc.i >= body.size()) return std::nullopt;
    if (body[sc.i] == '}') {
      sc.i++;
      break;
    }
    if (body[sc.i] != ',') return std::nullopt;
    sc.i++;
  }
  sc.blanks();
  if (sc.i != body.size()) return std::nullopt;
  return m;
}

// Gives the value undecoded, as a slice of obj, whose bytes must outlive it. The scan goes on to
// the closing brace, so a malformed member after the key still gives nullopt, and a repeated key
// gives its last value.
std::optional<std::string_view> cdpRawMember(std::string_view obj, std::string_view key) {
  scanner sc{obj};
  sc.blanks();
  if (sc.i >= obj.size() || obj[sc.i] != '{') return std::nullopt;
  sc.i++;
  sc.blanks();
  std::optional<std::string_view> found;
  if (sc.i < obj.size() && obj[sc.i] == '}') return std::nullopt;
  for (;;) {
    sc.blanks();
    size_t ks = sc.i;
    if (!sc.string()) return std::nullopt;
    auto name = textOf(obj.substr(ks, sc.i - ks));
    sc.blanks();
    if (!name || sc.i >= obj.size() || obj[sc.i] != ':') return std::nullopt;
    sc.i++;
    sc.blanks();
    size_t vs = sc.i;
    if (!sc.value()) return std::nullopt;
    if (*name == key) found = obj.substr(vs, sc.i - vs);
    sc.blanks();
    if (sc.i >= obj.size()) return std::nullopt;
    if (obj[sc.i] == '}') break;
    if (obj[sc.i] != ',') return std::nullopt;
    sc.i++;
  }
  return found;
}

std::string extSockPath() { return deskRuntimeDir() + "/chrome-ext.sock"; }

// Reads a number, or a text that is a number from end to end: "12.5" gives 12.5, while "12px", "
// 12" and a missing key give 0. A caller cannot tell a real 0 from an absent one.
double fnum(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return 0;
    return v;
  }
  return 0;
}

// 150000 ms gives "2m30s", 3600000 gives "1h0m0s" and 500 gives "500ms".
std::string cdpDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    // Adding 1000 keeps the leading zeros of the fraction: 50 becomes "1050", then "050", then
    // "05", so 1050 ms reads "1.05s".
    std::string f = std::to_string(1000 + frac).substr(1);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + sec + "s";
}

// ---- the connection

/// One answer's place: one slot, so the reader never waits on a caller that has gone.
struct cdpConn::slot {
  std::mutex mu;
  std::condition_variable cv;
  // call waits for either flag: got means result and error are filled in, closed means the
  // connection ended first. mu guards all four.
  bool closed = false, got = false;
  std::string result;
  std::optional<std::string> error;
};

cdpConn::cdpConn(plat::Fd fd, eventFn onEvent) : fd_(std::move(fd)), onEvent_(std::move(onEvent)) {}

cdpConn::~cdpConn() {
  // Wakes both threads, which has to happen before the joins or they could wait without end. The
  // last owner must not let go on the reader's thread, as from onEvent_, because a thread cannot
  // join itself.
  close("closed");
  if (reader_.joinable()) reader_.join();
  if (sweeper_.joinable()) sweeper_.join();
}

base::Result<std::shared_ptr<cdpConn>> cdpDial(const std::string& path, cdpConn::eventFn onEvent) {
  auto fd = plat::unixConnect(path, 1000);
  if (!fd) return std::unexpected(base::newError(fd.error().text()));
  return cdpOver(std::move(*fd), std::move(onEvent));
}

base::Result<std::shared_ptr<cdpConn>> cdpOver(plat::Fd fd, cdpConn::eventFn onEvent) {
  // readLoop and write try the descriptor first and then wait on it together with doneEv_. A
  // descriptor that blocks would hold them where that event cannot wake them.
  if (auto e = plat::setNonBlocking(fd.get(), true)) return std::unexpected(base::newError(e.text()));
  std::shared_ptr<cdpConn> c(new cdpConn(std::move(fd), std::move(onEvent)));
  // The threads hold a plain pointer. A shared one would keep the object alive, and the destructor
  // that ends and joins them would not run.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  c->sweeper_ = std::thread([p = c.get()] { p->sweepLoop(); });
  return c;
}

bool cdpConn::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

std::string cdpConn::err() const {
  std::lock_guard lk(mu_);
  return err_;
}

size_t cdpConn::waiting() const {
  std::lock_guard lk(mu_);
  return waits_.size();
}

// The first call sets the reason and later ones return at once, so the destructor's "closed" does
// not replace an earlier error. It joins no thread, which lets the reader call it.
void cdpConn::close(const std::string& reason) {
  std::map<int64_t, std::shared_ptr<slot>> left;
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    err_ = reason;
    // done_ and this swap share one hold of mu_, and write checks done_ under the same lock, so no
    // slot can be added afterwards and miss being woken.
    left.swap(waits_);
    posted_.clear();
    postedHead_ = 0;
    // The reader and any writer wake on the event; the descriptor itself goes with the object.
    doneEv_.signal();
    plat::shutdownBoth(fd_.get());
  }
  sweepCv_.notify_all();
  // Slots are marked after mu_ is let go. mu_ and a slot's mu are not held together here, in
  // deliver or in call, so the two cannot deadlock.
  for (auto& [id, s] : left) {
    {
      std::lock_guard sl(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
  }
}

void cdpConn::readLoop() {
  // One buffer of the reader's size, grown only for a frame longer than it; bytes kept are
  // buf[start, end).
  std::vector<char> buf(kCdpReadChunk);
  size_t start = 0, end = 0;
  auto fill = [&](size_t want) -> bool {
    while (end - start < want) {
      // When want would run past the end, the unread bytes slide to the front, and the buffer
      // grows only if that is not enough. Afterwards end < start + want <= buf.size(), so recvSome
      // has room; a read into no room would look like the end of the stream.
      if (start + want > buf.size()) {
        std::memmove(buf.data(), buf.data() + start, end - start);
        end -= start;
        start = 0;
        if (want > buf.size()) buf.resize(want);
      }
      auto n = plat::recvSome(fd_.get(), buf.data() + end, buf.size() - end);
      if (n.n > 0) {
        end += static_cast<size_t>(n.n);
        continue;
      }
      if (n.err && n.err.is(plat::errWouldBlock)) {
        auto w = plat::waitIO(fd_.get(), false, -1, -1, doneEv_.fd());
        if (!w) {
          close(w.error().text());
          return false;
        }
        if (*w != plat::Wake::ready) return false;
        continue;
      }
      close(n.err ? n.err.text() : std::string("EOF"));
      return false;
    }
    return true;
  };
  for (;;) {
    if (!fill(4)) return;
    auto* b = reinterpret_cast<const unsigned char*>(buf.data() + start);
    uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    if (n > kCdpFrameMax) {
      close("frame too large");
      return;
    }
    // start still points at the length, so want counts its 4 bytes too. This call may move or
    // regrow buf, which makes b stale; body is therefore taken anew from start.
    if (!fill(4 + static_cast<size_t>(n))) return;
    std::string_view body(buf.data() + start + 4, n);
    auto m = cdpDecode(body);
    // A body that does not decode is passed over; its length still tells where the next frame
    // begins.
    if (m) {
      if (!m->relayError.empty()) {
        close(m->relayError);
        return;
      }
      if (m->isEvent()) {
        // Runs on the reader's thread: answers wait while the handler works, and a call made from
        // inside it gets no answer before its limit. The frame's bytes are reused after it
        // returns.
        if (onEvent_) onEvent_(*m);
      } else {
        deliver(*m);
      }
    }
    start += 4 + static_cast<size_t>(n);
    // Only with nothing unread may the buffer be cut, or the start of the next frame would be
    // lost.
    if (start == end) {
      start = end = 0;
      // A very long frame's room is given back once it has been handled.
      if (buf.size() > kCdpReadChunk) {
        buf.resize(kCdpReadChunk);
        buf.shrink_to_fit();
      }
    }
  }
}

void cdpConn::deliver(const cdpMsg& m) {
  std::shared_ptr<slot> s;
  {
    std::lock_guard lk(mu_);
    auto it = waits_.find(m.id);
    // The caller has timed out or sweepLoop has dropped the slot, so the answer is let go.
    if (it == waits_.end()) return;
    s = std::move(it->second);
    waits_.erase(it);
  }
  {
    std::lock_guard sl(s->mu);
    s->got = true;
    s->result.assign(m.result);
    s->error = m.error;
  }
  s->cv.notify_all();
}

void cdpConn::sweepLoop() {
  std::unique_lock lk(mu_);
  while (!done_) {
    // Each entry gets the same delay and is appended under mu_, so the list is in time order and
    // only its head needs watching. Entries before postedHead_ are finished with.
    if (postedHead_ == posted_.size()) {
      sweepCv_.wait(lk);
      continue;
    }
    // A copy, not a reference: waiting lets go of mu_, and an append or close may then move or
    // clear posted_.
    auto [id, at] = posted_[postedHead_];
    if (std::chrono::steady_clock::now() < at) {
      sweepCv_.wait_until(lk, at);
      continue;
    }
    waits_.erase(id);
    // Cutting the front moves what is left, so it is put off until more than 64 entries and over
    // half the list are used up: with 100 entries it happens at head 65 and leaves 35.
    if (++postedHead_ * 2 > posted_.size() && postedHead_ > 64) {
      posted_.erase(posted_.begin(), posted_.begin() + static_cast<std::ptrdiff_t>(postedHead_));
      postedHead_ = 0;
    }
  }
}

base::Result<std::pair<int64_t, std::shared_ptr<cdpConn::slot>>> cdpConn::write(std::string_view method,
                                                                                std::optional<std::string_view> params,
                                                                                std::string_view session,
                                                                                bool forPost) {
  // Without this check, params such as 1,"id":9 would put a member of their own into the frame.
  if (params && !cdpValidJSON(*params)) return std::unexpected(base::newError("json: the params are not JSON"));
  int64_t id;
  auto s = std::make_shared<slot>();
  {
    std::lock_guard lk(mu_);
    if (done_) return std::unexpected(base::newError(kClosed));
    id = ++next_;
    // The slot is in place before a byte is sent, or a fast answer would find none and be dropped.
    waits_[id] = s;
    if (forPost) {
      bool wasIdle = postedHead_ == posted_.size();
      posted_.emplace_back(id, std::chrono::steady_clock::now() + kCdpPostForget);
      // Only an idle sweeper sleeps without a time; otherwise it already wakes for an earlier
      // entry.
      if (wasIdle) sweepCv_.notify_all();
    }
  }
  std::string frame;
  std::string_view p = params ? *params : (forPost ? std::string_view("null") : std::string_view("{}"));
  frame.reserve(64 + method.size() + p.size() + session.size());
  frame.append(4, '\0');
  frame += "{\"id\":";
  frame += std::to_string(id);
  frame += ",\"method\":";
  base::jsonQuoteTo(frame, method, false);
  frame += ",\"params\":";
  frame += p;
  if (!session.empty()) {
    frame += ",\"sessionId\":";
    base::jsonQuoteTo(frame, session, false);
  }
  frame += "}";
  std::string len;
  putU32(len, static_cast<uint32_t>(frame.size() - 4));
  std::memcpy(frame.data(), len.data(), 4);

  base::Error failed;
  {
    // Held until the last byte is out, or the bytes of two callers' frames would mix. mu_ is free
    // meanwhile, so answers are still delivered.
    std::lock_guard wl(wmu_);
    auto end = std::chrono::steady_clock::now() + kCdpWriteLimit;
    std::string_view left = frame;
    while (!left.empty()) {
      auto n = plat::sendSome(fd_.get(), left.data(), left.size());
      if (n.n > 0) {
        left.remove_prefix(static_cast<size_t>(n.n));
        continue;
      }
      if (n.err && !n.err.is(plat::errWouldBlock)) {
        failed = base::newError(n.err.text());
        break;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (ms <= 0) {
        failed = base::newError("write: i/o timeout");
        break;
      }
      auto w = plat::waitIO(fd_.get(), true, -1, static_cast<int>(ms), doneEv_.fd());
      if (!w) {
        failed = base::newError(w.error().text());
        break;
      }
      if (*w == plat::Wake::timeout) {
        failed = base::newError("write: i/o timeout");
        break;
      }
      if (*w != plat::Wake::ready) {
        failed = base::newError(kClosed);
        break;
      }
    }
  }
  if (failed) {
    // Part of the frame may already be out, and the other side could not find where the next one
    // starts, so the whole connection ends. close also removes the slot made above.
    close(failed.text());
    return std::unexpected(failed);
  }
  return std::make_pair(id, s);
}

base::Result<std::string> cdpConn::call(std::string_view method, std::optional<std::string_view> params,
                                        std::string_view session, std::chrono::milliseconds limit) {
  auto w = write(method, params ? params : std::optional<std::string_view>("{}"), session, false);
  if (!w) return std::unexpected(w.error());
  auto& [id, s] = *w;
  std::unique_lock sl(s->mu);
  if (!s->cv.wait_for(sl, limit, [&] { return s->got || s->closed; })) {
    sl.unlock();
    {
      std::lock_guard lk(mu_);
      // An answer that comes later finds no slot in deliver and is dropped. The limit covers only
      // this wait, not the time write took.
      waits_.erase(id);
    }
    return std::unexpected(base::newError(std::string(method) + ": no answer from Chrome in " + cdpDuration(limit)));
  }
  if (!s->got) return std::unexpected(base::newError(kClosed));
  if (s->error) return std::unexpected(base::newError(*s->error));
  return std::move(s->result);
}

// Absent params go out as null here and as {} from call. The caller is not told of a failure,
// though a failed send still closes the connection and shows in done().
void cdpConn::post(std::string_view method, std::optional<std::string_view> params, std::string_view session) {
  (void)write(method, params, session, true);
}

}  // namespace vxm
