// The browser tools inside a desk agent tab: each tool call becomes requests on the pane's
// socket and page-script calls in the tab, with the person asked before a new site or an
// action that may submit, pay, delete or enter a secret.
#include "webpane.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "core/settings.h"
#include "plat/fs.h"
#include "plat/net.h"
#include "plat/proc.h"

namespace vxm {

using json = nlohmann::json;
using namespace std::chrono_literals;
using clock_ = std::chrono::steady_clock;

namespace {

// Reported in two cases: a call on a link whose descriptor was already dropped, and a link that
// ends while an answer is awaited. The agent sees the same words for both.
constexpr const char* kGone = "Vexmoor Desktop's browser pane went away";
constexpr const char* kNoAnswer = "the page gave no answer";
// A line longer than this is no answer of a pane; the link is given up rather than grown
// without end.
constexpr size_t kLineMax = size_t{256} << 20;
// Room added to the buffer for one receive. The buffer is cut back to the bytes that really
// arrived, so a short answer does not leave a mebibyte of zero bytes behind it.
constexpr size_t kChunk = size_t{1} << 20;

// A missing key and a value that is no object both read as a shared null, so callers can chain
// type checks without testing for presence first. The result is a reference into r or to the
// static null, so r must outlive it.
const json& member(const json& r, const char* key) {
  static const json none;
  if (!r.is_object()) return none;
  auto it = r.find(key);
  return it == r.end() ? none : *it;
}

// A key given with the value null counts as absent, so a tool argument sent as null gets the same
// default as one left out.
bool present(const json& r, const char* key) { return !member(r, key).is_null(); }

std::string text(const json& r, const char* key) { return mcpVal(member(r, key)); }

// Casting a double outside the range of int64_t is undefined, so such values, infinities and NaN
// become 0. Other fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3. The limits sit a
// little inside the true range of about 9.223e18.
int64_t whole(double d) {
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. An accented
// letter stored in two bytes counts as one. Nothing checks that the text is valid UTF-8.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Names an element for the person and for results, as role and quoted name, for example button
// "Save".
std::string describe(const json& el) { return text(el, "role") + " " + base::quote(text(el, "name")); }

base::Error fail(std::string s) { return base::newError(std::move(s)); }

}  // namespace

// ---- readings and texts

const json& webMember(const json& r, const char* key) { return member(r, key); }

// Reads a number that may arrive as JSON number or as text, since tool arguments come in both
// forms. Anything else, including a value that is not finite, gives def, so callers need no error
// path.
double wnum(const json& v, double def) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : def;
  }
  if (!v.is_string()) return def;
  const std::string& s = v.get_ref<const std::string&>();
  // Only a plain decimal: no "inf", "nan" or hexadecimal form reaches a script.
  if (s.empty() || s.find_first_not_of("0123456789.eE+-") != std::string::npos) return def;
  const char* b = s.data();
  // std::from_chars takes a minus sign but no leading plus, so "+5" is read from the digit on.
  if (*b == '+') b++;
  double d = 0;
  auto r = std::from_chars(b, s.data() + s.size(), d, std::chars_format::general);
  // The whole string must be used up: "12-3" passes the character test above but parsing stops
  // after 12, so it yields def instead of 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d)) return def;
  return d;
}

// Writes a number for use inside a page script, in the shortest digits that read back to the same
// double. Exponents from -4 to 5 are written plainly and others in scientific form: 0.5 stays
// "0.5", while 1234567 becomes "1.234567e+06". A value that is not finite becomes "0", so the
// script text stays valid.
std::string gnum(double d) {
  if (!std::isfinite(d)) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // The scientific form is produced first just to learn the decimal exponent after rounding. It
  // decides which form is returned, and it keeps the fixed form below short enough for the buffer.
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    int a = exp < 0 ? -exp : exp;
    return mant + "e" + (exp < 0 ? "-" : "+") + (a < 10 ? "0" : "") + std::to_string(a);
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string limitText(std::chrono::milliseconds d) { return base::durationText(d); }

// Shortens to at most n code points, the ellipsis included, and does not split a UTF-8 sequence.
// With n = 5, "abcdefg" becomes "abcd" and the ellipsis. Text that fits is returned unchanged.
// Callers pass a positive n.
std::string cutText(std::string_view s, size_t n) {
  if (runes(s) <= n) return std::string(s);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The test runs at the first byte of a code point, so the continuation bytes of the last one
      // kept have already been copied when the loop ends.
      if (kept == n - 1) break;
      kept++;
    }
    out += s[i];
  }
  return out + "\u2026";
}

// ---- origins

namespace {

struct urlParts {
  std::string scheme;  // lower case; empty: none
  std::string rest;    // what follows "scheme:"
};

// Splits a URL at its scheme and refuses control characters. A scheme starts with a letter, so
// "example.com/x" stops at the slash and has none, while "localhost:3000" reads as scheme
// "localhost" with rest "3000". A colon in first place is refused.
bool parseURL(std::string_view u, urlParts& p) {
  for (unsigned char c : u)
    if (c < 0x20 || c == 0x7f) return false;
  size_t i = 0;
  for (; i < u.size(); i++) {
    char c = u[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) continue;
    break;
  }
  if (i < u.size() && u[i] == ':') {
    if (i == 0) return false;
    p.scheme = base::lower(u.substr(0, i));
    p.rest = std::string(u.substr(i + 1));
  } else {
    p.scheme.clear();
    p.rest = std::string(u);
  }
  return true;
}

// The host and port of an http URL's authority, as written; false when it does not parse.
bool authority(std::string_view rest, std::string& host) {
  host.clear();
  if (!base::hasPrefix(rest, "//")) return true;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view a = rest.substr(0, end);
  // User information ends at the last @, so a name written before it is not mistaken for the host
  // that the browser would contact.
  if (size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed IPv6 address contains colons of its own, so its port is looked for after the
  // closing bracket. Without brackets a second colon is an error.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = a.rfind(':'); colon != std::string_view::npos) {
    port = a.substr(colon + 1);
    if (a.substr(0, colon).find(':') != std::string_view::npos) return false;
  }
  if (!port.empty() && !base::allDigits(port)) return false;
  // A percent sign must be followed by two hexadecimal digits. The escape is checked but not
  // decoded, so the host keeps it as written.
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] == '%') {
      if (i + 2 >= a.size() || !std::isxdigit(static_cast<unsigned char>(a[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(a[i + 2])))
        return false;
    }
  host = std::string(a);
  return true;
}

// Four decimal parts of 0 to 255, without leading zeros.
bool ipv4(std::string_view s, unsigned char out[4]) {
  // The first three parts end at a dot and the last takes all that is left, so a fifth part fails
  // the digit test: in "1.2.3.4.5" the fourth part is "4.5". On failure out may be partly written.
  for (int i = 0; i < 4; i++) {
    size_t end = i < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos) return false;
    std::string_view part = s.substr(0, end);
    // The length limit keeps the value at 999 or less before std::atoi sees it.
    if (part.empty() || part.size() > 3 || !base::allDigits(part) || (part.size() > 1 && part[0] == '0')) return false;
    int v = std::atoi(std::string(part).c_str());
    if (v > 255) return false;
    out[i] = static_cast<unsigned char>(v);
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  return s.empty();
}

// Eight groups of up to four hexadecimal digits, one run of zero groups written "::", and the
// last two groups possibly written as an IPv4 address.
bool ipv6(std::string_view s, unsigned char out[16]) {
  // Groups before "::" collect in head and those after it in tail. The zero groups between them
  // can be counted only at the end, when the length of both is known.
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::vector<uint16_t>* into = &head;
  // A leading "::" is handled here because the loop below expects a group first. It would
  // otherwise meet an empty group and fail.
  if (base::hasPrefix(s, "::")) {
    gap = true;
    into = &tail;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    size_t end = s.find(':');
    std::string_view g = s.substr(0, end);
    if (g.find('.') != std::string_view::npos) {
      unsigned char v4[4];
      if (end != std::string_view::npos || !ipv4(g, v4)) return false;
      into->push_back(static_cast<uint16_t>(v4[0] << 8 | v4[1]));
      into->push_back(static_cast<uint16_t>(v4[2] << 8 | v4[3]));
      s = {};
      break;
    }
    if (g.empty() || g.size() > 4) return false;
    for (char c : g)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    into->push_back(static_cast<uint16_t>(std::stoul(std::string(g), nullptr, 16)));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
    // After the colon that ended a group, another colon means "::". A second gap is refused, since
    // the split of zeros between two gaps would be ambiguous. A single colon at the very end is
    // refused as well.
    if (base::hasPrefix(s, ":")) {
      if (gap) return false;
      gap = true;
      into = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  size_t n = head.size() + tail.size();
  // A gap stands for at least one group, so at most seven may be written beside it. Without a gap
  // all eight are required.
  if (gap ? n > 7 : n != 8) return false;
  std::vector<uint16_t> all = head;
  // Zeros fill the space between the two halves. For "fe80::1" head has one group and tail one, so
  // head grows to seven groups and the tail makes eight.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (size_t i = 0; i < 8; i++) {
    out[2 * i] = static_cast<unsigned char>(all[i] >> 8);
    out[2 * i + 1] = static_cast<unsigned char>(all[i] & 0xff);
  }
  return true;
}

}  // namespace

std::string webOrigin(std::string_view url) {
  if (url.empty() || url == "about:blank") return "about:blank";
  urlParts p;
  if (!parseURL(url, p)) return "about:blank";
  if (p.scheme.empty()) return ":";
  if (p.scheme == "http" || p.scheme == "https") {
    std::string host;
    if (!authority(p.rest, host)) return "about:blank";
    return p.scheme + "://" + host;
  }
  return p.scheme + ":";
}

bool webLoopback(std::string_view origin) {
  urlParts p;
  if (!parseURL(origin, p) || (p.scheme != "http" && p.scheme != "https")) return false;
  std::string host;
  if (!authority(p.rest, host) || host.empty()) return false;
  std::string name;
  if (host[0] == '[') {
    // authority() has already refused an opening bracket without a closing one, so the search for
    // it succeeds here.
    name = host.substr(1, host.find(']') - 1);
  } else {
    name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  }
  name = base::lower(name);
  if (name == "localhost" || base::hasSuffix(name, ".localhost")) return true;
  unsigned char a4[4];
  if (ipv4(name, a4)) return a4[0] == 127;
  unsigned char a6[16];
  if (ipv6(name, a6)) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a6, loop, 16) == 0) return true;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a6, mapped, 12) == 0 && a6[12] == 127;
  }
  return false;
}

// ---- keys

base::Result<webKey> webParseKey(std::string_view spec) {
  // Spellings are looked up in lower case. Of these named keys only space also carries text; Enter
  // and Tab have none, and key() relies on that to tell typing keys from the others.
  static const std::map<std::string, std::string> keys = {{"enter", "Enter"},
                                                          {"return", "Enter"},
                                                          {"tab", "Tab"},
                                                          {"escape", "Escape"},
                                                          {"esc", "Escape"},
                                                          {"backspace", "Backspace"},
                                                          {"delete", "Delete"},
                                                          {"space", " "},
                                                          {"pageup", "PageUp"},
                                                          {"pagedown", "PageDown"},
                                                          {"arrowup", "ArrowUp"},
                                                          {"up", "ArrowUp"},
                                                          {"arrowdown", "ArrowDown"},
                                                          {"down", "ArrowDown"},
                                                          {"arrowleft", "ArrowLeft"},
                                                          {"left", "ArrowLeft"},
                                                          {"arrowright", "ArrowRight"},
                                                          {"right", "ArrowRight"},
                                                          {"home", "Home"},
                                                          {"end", "End"}};
  // One bit for each modifier, so several can be combined. key() tests the lowest three together
  // as the modifiers that turn a key into a command.
  static const std::map<std::string, int> mods = {{"alt", 1},  {"option", 1}, {"ctrl", 2},    {"control", 2},
                                                  {"meta", 4}, {"cmd", 4},    {"command", 4}, {"shift", 8}};
  webKey k;
  std::string_view rest = spec;
  // Everything before the last plus is a modifier and the remainder is the key. "ctrl+shift+a"
  // gives 2 | 8 = 10 in mods and "a" as key and text.
  for (size_t plus; (plus = rest.find('+')) != std::string_view::npos; rest.remove_prefix(plus + 1)) {
    std::string_view m = rest.substr(0, plus);
    auto it = mods.find(base::lower(m));
    if (it == mods.end()) return std::unexpected(fail("unknown modifier " + std::string(m)));
    k.mods |= it->second;
  }
  std::string low = base::lower(rest);
  if (auto it = keys.find(low); it != keys.end()) {
    k.key = it->second;
    if (low == "space") k.text = " ";
    return k;
  }
  // A single code point is typed as it was written, so "A" stays upper case although named keys
  // ignore case. The test comes before the function keys, which makes a lone "f" a letter.
  if (!rest.empty() && runes(rest) == 1) {
    k.key = k.text = std::string(rest);
    return k;
  }
  // Accepts f1 to f12. A leading zero is refused, so "f01" is not another name for F1.
  if (low.size() >= 2 && low.size() <= 3 && low[0] == 'f' && base::allDigits(low.substr(1)) && low[1] != '0') {
    int n = std::atoi(low.c_str() + 1);
    if (n >= 1 && n <= 12) {
      k.key = "F" + std::to_string(n);
      return k;
    }
  }
  return std::unexpected(fail("unknown key " + std::string(rest)));
}

// ---- the allow file

std::string webAllowPath() { return configDirOf(runSettings()) + "/browser-allow.json"; }

// Writes one origin on a line in the map's sorted order, so the file stays easy to edit by hand.
// Entries that are false are left out, as absence already means not allowed.
std::string webAllowText(const std::map<std::string, bool>& allow) {
  std::string out = "{";
  bool first = true;
  for (const auto& [origin, yes] : allow) {
    if (!yes) continue;
    out += first ? "\n " : ",\n ";
    first = false;
    base::jsonQuoteTo(out, origin, false);
    out += ": true";
  }
  return out + "\n}";
}

// Damaged text or a document that is no object gives an empty map, so the person is asked again
// instead of the agent failing. Only a literal true grants an origin; 1 or "true" does not.
std::map<std::string, bool> webAllowRead(std::string_view t) {
  std::map<std::string, bool> out;
  auto doc = base::jsonParse(t);
  if (!doc || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it)
    if (it->is_boolean() && it->get<bool>()) out[it.key()] = true;
  return out;
}

namespace {

// A file that cannot be read, or is larger than 16 MiB, counts as holding no permissions.
std::map<std::string, bool> readAllowFile(const std::string& path) {
  auto raw = base::readRegularFile(path, size_t{16} << 20);
  return raw ? webAllowRead(*raw) : std::map<std::string, bool>{};
}

// Several agent tabs' servers add origins while the others run: the save keeps what they
// wrote since this one read the file.
void saveAllowFile(const std::string& path, std::map<std::string, bool>& allow) {
  // When the directory cannot be made nothing is saved, and the permission just given lasts as
  // long as this agent object.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::makeDirs(dir, 0700)) return;
  auto lock = plat::openFd(dir + "/.browser-allow.lock",
                           plat::oflags::readWrite | plat::oflags::create | plat::oflags::noFollow, 0600);
  bool held = lock && !plat::lockFirstByte(lock->get(), true);
  // Read again after taking the lock and before writing. Read earlier, an origin saved by another
  // process in between would be lost. The merge also goes into the caller's map, so this agent
  // accepts those origins from now on.
  for (const auto& [origin, yes] : readAllowFile(path)) allow.emplace(origin, yes);
  (void)base::writeFileAtomic(path, webAllowText(allow), 0600);
  if (held) (void)plat::unlockFirstByte(lock->get());
}

}  // namespace

// ---- the link

base::Result<std::shared_ptr<wpConn>> wpDial(const std::string& path) {
  auto fd = plat::unixConnect(path, 1000);
  if (!fd) return std::unexpected(fail(fd.error().text()));
  // readLine() and call() depend on a descriptor that reports it would block: they wait with their
  // own deadline then. On a blocking one a silent pane could hold them past any limit.
  if (auto e = plat::setNonBlocking(fd->get(), true)) return std::unexpected(fail(e.text()));
  auto c = std::make_shared<wpConn>(std::move(*fd));
  // The first exchange proves that a pane answers on this socket and learns whether it asks the
  // person itself. A pane that does not send a boolean "asks" counts as one that does not, so the
  // agent then does the asking.
  auto hi = c->call("hello", nullptr, 5s);
  if (!hi) {
    c->close();
    return std::unexpected(hi.error());
  }
  const json& asks = member(*hi, "asks");
  c->asks_ = asks.is_boolean() && asks.get<bool>();
  return c;
}

// call() holds the same mutex from sending to answer, so closing waits for a call in flight to
// finish or run out of time. Calls made afterwards fail at once, because the descriptor is no
// longer valid.
void wpConn::close() {
  std::lock_guard lk(mu_);
  fd_.reset();
  buf_.clear();
  scanned_ = 0;
}

// Takes one line from the stream and leaves what follows it in the buffer for the next call. The
// caller holds mu_. The deadline matters only when the socket has nothing ready, so an answer that
// has already arrived is still taken after its time is up.
wpConn::got wpConn::readLine(clock_::time_point until, std::string& line) {
  for (;;) {
    if (size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      line.assign(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      return got::line;
    }
    // Bytes searched once are not searched again. A large screenshot arrives in many pieces, and
    // starting from the front each time would make the work grow with the square of its size.
    scanned_ = buf_.size();
    if (buf_.size() > kLineMax) return got::gone;
    size_t have = buf_.size();
    buf_.resize(have + kChunk);
    auto n = plat::recvSome(fd_.get(), buf_.data() + have, kChunk);
    buf_.resize(have + (n.n > 0 ? static_cast<size_t>(n.n) : 0));
    if (n.n > 0) continue;
    // Receiving nothing without an error means that the other side closed the connection.
    // Would-block is the one error that leads to waiting; others end the link.
    if (!n.err || !n.err.is(plat::errWouldBlock)) return got::gone;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now()).count();
    if (left <= 0) return got::timeout;
    // The remaining time is capped before it is narrowed to int, so a very long limit cannot turn
    // negative.
    auto w = plat::waitIO(fd_.get(), false, -1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (!w) return got::gone;
    if (*w == plat::Wake::timeout) return got::timeout;
  }
}

// Sends one request as a JSON line and waits for the answer with the same id. The mutex is held
// throughout, so calls from several threads run one after another. The limit covers sending and
// receiving together, but not the wait for the mutex.
base::Result<json> wpConn::call(const std::string& op, const json& params, std::chrono::milliseconds limit) {
  std::lock_guard lk(mu_);
  int64_t id = ++next_;
  if (!fd_.valid()) return std::unexpected(fail(kGone));
  auto late = [&] { return fail("the browser pane did not answer " + op + " in " + limitText(limit)); };
  json req = {{"id", id}, {"op", op}};
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) req[it.key()] = *it;
  std::string lineOut = base::jsonEncode(req, false, false) + "\n";
  auto until = clock_::now() + limit;
  std::string_view data = lineOut;
  while (!data.empty()) {
    auto n = plat::sendSome(fd_.get(), data.data(), data.size());
    if (n.n > 0) {
      // A socket may take part of a long line. The view moves past what was sent, and the loop
      // goes on with the rest until the deadline.
      data.remove_prefix(static_cast<size_t>(n.n));
      continue;
    }
    if (n.err && !n.err.is(plat::errWouldBlock)) return std::unexpected(fail(n.err.text()));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now()).count();
    if (left <= 0) return std::unexpected(late());
    auto w = plat::waitIO(fd_.get(), true, -1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (!w) return std::unexpected(fail(w.error().text()));
    if (*w == plat::Wake::timeout) return std::unexpected(late());
  }
  for (std::string line;;) {
    switch (readLine(until, line)) {
      case got::timeout: return std::unexpected(late());
      case got::gone:
        // A lost link is dropped here so that later calls fail immediately. A timeout leaves it
        // open, because the pane may still be working and its late answer can be skipped.
        fd_.reset();
        buf_.clear();
        scanned_ = 0;
        return std::unexpected(fail(kGone));
      case got::line: break;
    }
    auto a = base::jsonParse(line);
    // Lines that are no JSON object, or carry another id, are passed over. This is how the late
    // answer to call 7, which timed out, is kept from being taken for the answer to call 8.
    if (!a || !a->is_object()) continue;
    const json& got = member(*a, "id");
    if (!got.is_number() || got.get<double>() != static_cast<double>(id)) continue;
    a->erase("id");
    // An "error" that is missing, empty or not a string counts as success. The rest of the object
    // then goes to the caller without its id.
    if (const json& e = member(*a, "error"); e.is_string() && !e.get_ref<const std::string&>().empty())
      return std::unexpected(fail(e.get<std::string>()));
    return std::move(*a);
  }
}

// ---- the agent

namespace {

// The names run() accepts. read_page, find and get_page_text have no method of their own and are
// handled at the end of run(), the last without a name test, so a new entry here needs its own
// branch there.
constexpr const char* kToolTable[] = {"tabs_context", "tabs_create",   "tabs_close", "navigate", "read_page",
                                      "find",         "get_page_text", "click",      "type",     "key",
                                      "scroll",       "form_input",    "screenshot", "wait",     "highlight"};

class webAgent final : public browserWeb {
 public:
  // paneAsks_ is read through w_, not through the parameter, which has been moved from by then.
  // This works because w_ is declared before paneAsks_ and members are initialised in order of
  // declaration.
  webAgent(std::shared_ptr<wpConn> w, std::string agent, int64_t term, bool noask)
      : w_(std::move(w)),
        agent_(std::move(agent)),
        term_(term),
        noask_(noask),
        envNoask_(noask),
        paneAsks_(w_->paneAsks()) {
    allowPath_ = webAllowPath();
    allow_ = readAllowFile(allowPath_);
    // The result is ignored on purpose of the fallback: without an answer noask_ keeps the value
    // given by the environment.
    if (paneAsks_) (void)hello(5s);
  }

  base::Result<json> run(const std::string& tool, const json& args) override;
  // A pane that asks itself says whether this tab runs under never-ask, as the desk host
  // judges it: either side's never-ask is this agent's.
  bool hello(std::chrono::milliseconds limit) override {
    // With term 0 no terminal is known, so null is sent and the request carries just its id and
    // op. After a failed call noask_ keeps its last value.
    auto a = w_->call("hello", term_ != 0 ? json{{"term", term_}} : json(), limit);
    if (a && paneAsks_) noask_ = envNoask_ || member(*a, "noask") == true;
    return a.has_value();
  }
  void close() override { w_->close(); }

 private:
  using R = base::Result<json>;
  using E = base::Error;

  // Under never-ask every act goes to the pane saying so, so a pane that asks itself refuses
  // instead of asking.
  R call(const std::string& op, const json& p, std::chrono::milliseconds limit) {
    // Parameters that are no object, such as the null of the "tabs" request, cannot carry the mark
    // and go out unchanged.
    if (!noask_ || !p.is_object()) return w_->call(op, p, limit);
    json q = p;
    q["noask"] = true;
    return w_->call(op, q, limit);
  }

  // Evaluates an expression in the tab. The pane returns the value as a string of JSON inside its
  // own JSON answer, so it is parsed a second time. A stale_ref in the value becomes an error
  // telling the agent to read the page again. The expression is placed after "return", so it must
  // not be a statement.
  R page(int64_t tab, const std::string& expr, std::chrono::milliseconds limit = 30s) {
    auto a = call("eval", {{"tab", tab}, {"js", "return " + expr + ";"}}, limit);
    if (!a) return a;
    const json& j = member(*a, "json");
    auto v = base::jsonParse(j.is_string() ? j.get_ref<const std::string&>() : std::string());
    if (!v) return std::unexpected(fail(kNoAnswer));
    if (const json& stale = member(*v, "stale_ref"); stale.is_string())
      return std::unexpected(fail("ref " + stale.get<std::string>() +
                                  " is not on the page any more: the page changed since it was read; read it again "
                                  "(read_page or find) for new refs"));
    return std::move(*v);
  }
  // For scripts that must return an object. Callers add keys such as "tab" to the result, and
  // nlohmann::json throws when that is done to a string, number or array.
  R pageMap(int64_t tab, const std::string& expr, std::chrono::milliseconds limit = 30s) {
    auto v = page(tab, expr, limit);
    if (!v) return v;
    if (!v->is_object()) return std::unexpected(fail(kNoAnswer));
    return v;
  }
  R state(int64_t tab) {
    auto a = call("state", {{"tab", tab}}, 5s);
    if (!a) return a;
    return json{{"url", member(*a, "url")}, {"title", member(*a, "title")}};
  }
  // Adds the tab's present address and title to a result, replacing keys of the same name. If the
  // state cannot be read the whole call fails, although the work behind rec is done.
  R withState(int64_t tab, json rec) {
    auto s = state(tab);
    if (!s) return s;
    rec["tab"] = tab;
    rec["url"] = (*s)["url"];
    rec["title"] = (*s)["title"];
    return rec;
  }
  // Waits until the pane reports that loading ended and the document is complete. It returns
  // nothing: when the limit passes, the caller simply goes on with the page as it is. The limit is
  // tested between rounds, so a slow inner call can overrun it.
  void settle(int64_t tab, bool afterOpen, std::chrono::milliseconds limit) {
    // Gives a load that was just triggered time to begin. Checked at once, the tab could still
    // report the previous page as finished.
    std::this_thread::sleep_for(afterOpen ? 80ms : 150ms);
    auto until = clock_::now() + limit;
    while (clock_::now() < until) {
      if (auto s = call("state", {{"tab", tab}}, 5s); s) {
        // A missing or non-boolean "loading" counts as still loading, so the loop goes on until
        // the limit.
        const json& l = member(*s, "loading");
        if (l.is_boolean() && !l.get<bool>())
          if (auto rs = page(tab, "document.readyState"); rs && rs->is_string() && *rs == "complete") return;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  base::Result<std::vector<json>> tabs() {
    auto a = call("tabs", nullptr, 5s);
    if (!a) return std::unexpected(a.error());
    std::vector<json> out;
    if (const json& l = member(*a, "tabs"); l.is_array())
      for (const json& t : l) {
        if (!t.is_object()) continue;
        // Keeps an agent to the tabs that belong to its own terminal. With term_ 0 there is
        // nothing to compare with, and the tabs of all terminals are listed.
        if (term_ != 0 && whole(wnum(member(t, "term"), 0)) != term_) continue;
        out.push_back(t);
      }
    return out;
  }
  // Picks the tab in order: the one named, the only one there is, then the last one used if lastOk
  // is set. With tabs 3 and 5 open and none named, a click is refused instead of guessed, while
  // highlight() may fall back to the last one. The list is fetched anew each time, so a closed tab
  // is noticed.
  base::Result<int64_t> tabOf(const json& args) {
    auto list = tabs();
    if (!list) return std::unexpected(list.error());
    auto has = [&](int64_t id) {
      return std::any_of(list->begin(), list->end(), [&](const json& t) { return whole(wnum(t["tab"], 0)) == id; });
    };
    if (present(args, "tab")) {
      int64_t id = whole(wnum(member(args, "tab"), 0));
      if (has(id)) return last_ = id;
      return std::unexpected(
          fail("tab " + std::to_string(id) + " is not one of your browser tabs (tabs_context lists them)"));
    }
    if (list->size() == 1) return last_ = whole(wnum((*list)[0]["tab"], 0));
    if (const json& ok = member(args, "lastOk"); ok.is_boolean() && ok.get<bool>() && last_ != 0 && has(last_))
      return last_;
    if (list->empty())
      return std::unexpected(fail("no browser tab yet: tabs_create opens one in the pane beside your terminal"));
    return std::unexpected(fail("which tab? give tab= (tabs_context lists them)"));
  }
  // Marks the tab as driven by this agent. The result is dropped, since a missing mark is no
  // reason to fail the tool.
  void indicate(int64_t tab) { (void)call("drive", {{"tab", tab}, {"agent", cutText(agent_, 60)}}, 5s); }

  // -- site and sensitive-action rules
  bool confirm(int64_t tab, const std::string& title, const std::string& detail, const std::string& allow) {
    // The long limit leaves a person time to answer. A failed call, a timeout or an answer without
    // a usable "ok" all count as no.
    auto a = call("confirm", {{"tab", tab}, {"title", title}, {"detail", detail}, {"allow", allow}}, 130s);
    if (!a) return false;
    const json& ok = member(*a, "ok");
    if (ok.is_boolean()) return ok.get<bool>();
    return ok.is_number() && ok.get<double>() != 0;
  }
  // Decides whether the agent may use the site of url and returns an empty error if so. Pages
  // other than http are refused before never-ask is looked at, so that setting does not open them.
  // The person is asked last, after the allow list, loopback, never-ask and an origin lent for
  // this tab.
  E site(int64_t tab, const std::string& url, const std::string& why) {
    std::string origin = webOrigin(url);
    if (origin == "about:blank") return {};
    if (!base::hasPrefix(origin, "http")) return fail("the agent browser does not open " + origin + " pages");
    if (allow_.count(origin) || webLoopback(origin) || noask_) return {};
    // tabsCreate() passes 0 because its tab does not exist yet. A lent origin is accepted for this
    // tab and is not added to allow_, so it does not become a lasting permission.
    if (tab != 0)
      if (auto l = call("lent", {{"tab", tab}}, 5s); l) {
        const json& o = member(*l, "origin");
        if (o.is_string() && o.get_ref<const std::string&>() == origin) return {};
      }
    std::string detail =
        "It will read and act on this site in the browser pane beside its terminal, signed in as you if you are. "
        "You can remove the site later from " +
        allowPath_ + ".";
    if (!why.empty()) detail = why + ". " + detail;
    if (!confirm(tab, "Let " + agent_ + " use " + origin + "?", detail, "Allow this site"))
      return fail("declined: the person did not allow " + origin);
    // Kept in memory first, so the permission holds for this agent even if the file cannot be
    // written.
    allow_[origin] = true;
    saveAllowFile(allowPath_, allow_);
    return {};
  }
  // Judges the address the tab is really on, not the one that was asked for, so a redirect to
  // another site is caught. When the address cannot be read the error is returned and the tool
  // stops.
  E siteOfTab(int64_t tab) {
    auto s = state(tab);
    if (!s) return s.error();
    return site(tab, text(*s, "url"), "The agent tab is now on this site");
  }
  // The common start of tools that read or act on a page: choose the tab, check its site, then
  // mark it. tabsClose() and navigate() use tabOf() alone, so an agent can leave or close a page
  // it was not allowed to use.
  base::Result<int64_t> ready(const json& args) {
    auto tab = tabOf(args);
    if (!tab) return tab;
    if (E e = siteOfTab(*tab)) return std::unexpected(e);
    indicate(*tab);
    return tab;
  }
  // Returns an empty error when the act may go ahead. Without never-ask the person decides, here
  // or in the pane. Under never-ask nobody is asked: kinds that webKindWords() flags as never are
  // refused and the rest pass.
  E sensitive(const std::string& kind, int64_t tab, const std::string& element, const std::string& detail) {
    // A pane that asks judges the act itself, on more than this server sees; under never-ask
    // what is refused outright is refused here first.
    if (kind.empty() || (paneAsks_ && !noask_)) return {};
    bool never = false;
    std::string words = webKindWords(kind, &never);
    if (!noask_) {
      // A page can supply a very long name, so it is cut to keep the question readable.
      if (confirm(tab, agent_ + " wants to " + words, cutText(element, 120) + "\n\n" + detail, "Allow")) return {};
      return fail(webDeclined(words, element));
    }
    if (!never) return {};
    return fail(webNotDone(words, element));
  }

  // An op the pane may ask the person about waits for their answer.
  std::chrono::milliseconds asksLimit(std::chrono::milliseconds plain) const { return paneAsks_ ? 140s : plain; }

  // click() and scroll() divide by this value, so a tab without a screenshot, or one with a stored
  // 0, counts as 1.
  double scaleOf(int64_t tab) {
    auto it = scale_.find(tab);
    return it == scale_.end() || it->second == 0 ? 1 : it->second;
  }
  // Points out the target to the person before the act. Zero for both x and y means no point is
  // known, and the middle of the rectangle is used: x 100 and width 40 give 120. With neither
  // there is nothing to show. A failure here does not stop the act.
  void show(int64_t tab, const json& el, double x, double y) {
    const json& rect = member(el, "rect");
    bool hasRect = rect.is_object();
    if (!hasRect && x == 0 && y == 0) return;
    if (hasRect && x == 0 && y == 0) {
      x = wnum(member(rect, "x"), 0) + wnum(member(rect, "w"), 0) / 2;
      y = wnum(member(rect, "y"), 0) + wnum(member(rect, "h"), 0) / 2;
    }
    std::string label = cutText(base::trimSpace(text(el, "name")), 60);
    if (label.empty()) label = text(el, "role");
    auto a = call("point", {{"tab", tab}, {"x", x}, {"y", y}, {"rect", hasRect ? rect : json()}, {"label", label}}, 3s);
    // The pause gives the person time to see the pointer, and is skipped when the pane did not
    // show it.
    if (a && member(*a, "shown").is_boolean() && member(*a, "shown").get<bool>()) std::this_thread::sleep_for(400ms);
  }
  // After an action: the page the tab moved to must be one the agent may use.
  E moved(int64_t tab, const std::string& before, bool knewBefore, json& result) {
    auto s = state(tab);
    if (!s) return {};
    std::string now = text(*s, "url");
    // The address before the act must be known to be compared. If it was not, the tab is treated
    // as moved and its site is checked. An error from that check replaces the tool's result,
    // though the act itself has happened.
    if (knewBefore && now == before) return {};
    result["url"] = (*s)["url"];
    result["title"] = (*s)["title"];
    if (E e = siteOfTab(tab)) return e;
    indicate(tab);
    return {};
  }
  // Encodes the ref as a JSON string, so quotes or backslashes in it stay inside the literal when
  // it is put into a script.
  static std::string ref(const json& args) { return base::jsonEncode(json(text(args, "ref")), false, false); }

  R tabsContext();
  R tabsCreate(const json& args);
  R tabsClose(const json& args);
  R navigate(const json& args);
  R screenshot(const json& args);
  R wait(const json& args);
  R highlight(const json& args);
  R click(const json& args);
  R typeText(const json& args);
  R key(const json& args);
  R scroll(const json& args);
  R formInput(const json& args);

  std::shared_ptr<wpConn> w_;
  std::string agent_;
  int64_t term_ = 0;
  // envNoask_ keeps what the environment said, because hello() computes noask_ afresh from it.
  // Without the second field a never-ask once reported by the pane could not be withdrawn.
  bool noask_ = false, envNoask_ = false;
  // The pane asks before each sensitive action itself, inside the op, and refuses it in the same
  // words: a question of ours first would only ask the person twice.
  bool paneAsks_ = false;
  std::string allowPath_;
  std::map<std::string, bool> allow_;
  // Picture pixels per page unit for each tab, set by screenshot() and used to turn coordinates
  // from the picture back into page coordinates.
  std::map<int64_t, double> scale_;
  // The tab chosen most recently by tabOf(); 0 until there is one.
  int64_t last_ = 0;
};

base::Result<json> webAgent::run(const std::string& tool, const json& in) {
  if (std::find(std::begin(kToolTable), std::end(kToolTable), tool) == std::end(kToolTable))
    return std::unexpected(fail("unknown tool " + tool));
  // Arguments that are no object become an empty one, so the tools can test and index them without
  // checking the type. Binding to a const reference keeps the temporary alive to the end of the
  // function.
  const json& args = in.is_object() ? in : json::object();
  if (tool == "tabs_context") return tabsContext();
  if (tool == "tabs_create") return tabsCreate(args);
  if (tool == "tabs_close") return tabsClose(args);
  if (tool == "navigate") return navigate(args);
  if (tool == "screenshot") return screenshot(args);
  if (tool == "wait") return wait(args);
  if (tool == "highlight") return highlight(args);
  if (tool == "click") return click(args);
  if (tool == "type") return typeText(args);
  if (tool == "key") return key(args);
  if (tool == "scroll") return scroll(args);
  if (tool == "form_input") return formInput(args);
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  if (tool == "read_page") {
    json opts = json::object();
    // These options are passed on just as the agent gave them, and ones left out stay out, so the
    // page script applies its own defaults.
    for (const char* k : {"filter", "ref", "max_chars", "viewport", "hrefs"})
      if (args.contains(k)) opts[k] = args[k];
    auto r = pageMap(*tab, "__vxmAgent.read(" + base::jsonEncode(opts, false, false) + ")");
    if (!r) return r;
    return withState(*tab, std::move(*r));
  }
  if (tool == "find") {
    auto r = pageMap(*tab, "__vxmAgent.find(" + base::jsonEncode(json(text(args, "query")), false, false) + ")");
    if (!r) return r;
    (*r)["tab"] = *tab;
    return r;
  }
  // get_page_text
  json opts = {{"max_chars", wnum(member(args, "max_chars"), 8000)}, {"offset", wnum(member(args, "offset"), 0)}};
  auto r = pageMap(*tab, "__vxmAgent.text(" + base::jsonEncode(opts, false, false) + ")");
  if (!r) return r;
  return withState(*tab, std::move(*r));
}

base::Result<json> webAgent::tabsContext() {
  auto list = tabs();
  if (!list) return std::unexpected(list.error());
  json out = json::array();
  for (const json& t : *list)
    out.push_back({{"tab", member(t, "tab")}, {"url", member(t, "url")}, {"title", member(t, "title")}});
  // No tabs are reported as null and not as an empty array.
  return json{{"tabs", out.empty() ? json() : out}};
}

base::Result<json> webAgent::tabsCreate(const json& args) {
  std::string url(base::trimSpace(text(args, "url")));
  if (!url.empty() && url.find(':') == std::string::npos) url = "https://" + url;
  // The site is checked before the tab opens, so a declined address is not loaded. Tab 0 says that
  // there is no tab to have a lent origin.
  if (!url.empty())
    if (E e = site(0, url, "It asked to open " + cutText(url, 80))) return std::unexpected(e);
  auto a = call("open", {{"url", url}, {"term", term_}, {"agent", agent_}}, 10s);
  if (!a) return a;
  int64_t tab = whole(wnum(member(*a, "tab"), 0));
  if (!url.empty()) {
    // The load may end on another site, so the address reached is checked again after settling. If
    // that is declined the tool fails and the tab stays open.
    settle(tab, true, 20s);
    if (E e = siteOfTab(tab)) return std::unexpected(e);
    indicate(tab);
  }
  return withState(tab, json::object());
}

base::Result<json> webAgent::tabsClose(const json& args) {
  auto tab = tabOf(args);
  if (!tab) return std::unexpected(tab.error());
  if (auto a = call("close", {{"tab", *tab}}, 5s); !a) return a;
  return json{{"closed", *tab}};
}

base::Result<json> webAgent::navigate(const json& args) {
  auto tab = tabOf(args);
  if (!tab) return std::unexpected(tab.error());
  std::string url(base::trimSpace(text(args, "url")));
  // These three words carry no address to judge beforehand. The check after settling covers them,
  // since history can lead to a site that is not allowed.
  if (url != "back" && url != "forward" && url != "reload") {
    if (url.find(':') == std::string::npos) url = "https://" + url;
    if (E e = site(*tab, url, "It asked to open " + cutText(url, 80))) return std::unexpected(e);
  }
  if (auto a = call("nav", {{"tab", *tab}, {"url", url}}, 10s); !a) return a;
  settle(*tab, true, 20s);
  if (E e = siteOfTab(*tab)) return std::unexpected(e);
  indicate(*tab);
  return withState(*tab, json::object());
}

base::Result<json> webAgent::screenshot(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  auto a = call("shot",
                {{"tab", *tab},
                 {"max_width", wnum(member(args, "max_width"), 800)},
                 {"quality", wnum(member(args, "quality"), 55)}},
                20s);
  if (!a) {
    indicate(*tab);
    return a;
  }
  // Stored for later clicks. With a scale of 0.5, a click at x = 200 in the picture lands at 400
  // on the page.
  scale_[*tab] = wnum(member(*a, "scale"), 1);
  json r = {{"tab", *tab},
            {"jpeg_b64", member(*a, "jpeg_b64")},
            {"width", member(*a, "width")},
            {"height", member(*a, "height")},
            {"note", "x,y for click and scroll are in this picture's pixels"}};
  indicate(*tab);
  return r;
}

base::Result<json> webAgent::wait(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  double ms = wnum(member(args, "ms"), 0);
  std::string t = text(args, "text");
  if (present(args, "text") && !t.empty()) {
    // Waiting for text gets ten seconds if no time was given, and 30 seconds is the most. The page
    // is looked at once before the deadline is tested, so even a wait cut to zero checks the text.
    if (ms == 0) ms = 10000;
    auto until = clock_::now() + std::chrono::milliseconds(whole(std::clamp(ms, 0.0, 30000.0)));
    std::string test =
        "document.body ? document.body.innerText.includes(" + base::jsonEncode(json(t), false, false) + ") : false";
    for (;;) {
      // A script that fails, as it may while the page is being replaced, counts as text not seen
      // yet and is tried again.
      if (auto v = page(*tab, test); v && v->is_boolean() && v->get<bool>())
        return json{{"tab", *tab}, {"seen", member(args, "text")}};
      if (clock_::now() >= until) break;
      std::this_thread::sleep_for(250ms);
    }
    return std::unexpected(fail(base::quote(t) + " did not appear"));
  }
  if (ms == 0) ms = 1000;
  // A request for 60000 waits 30000 and a negative one does not wait. The settling below comes on
  // top and is not part of the reported time.
  int64_t waited = whole(std::clamp(ms, 0.0, 30000.0));
  std::this_thread::sleep_for(std::chrono::milliseconds(waited));
  settle(*tab, false, 10s);
  // The time actually waited, so an agent asking for more learns it got less.
  return json{{"tab", *tab}, {"waited_ms", waited}};
}

base::Result<json> webAgent::highlight(const json& args) {
  // lastOk is set because highlighting does not act on the page, so using the last tab is
  // acceptable where a click would have to name it.
  json pick = {{"lastOk", true}};
  if (present(args, "tab")) pick["tab"] = args["tab"];
  auto tab = tabOf(pick);
  if (!tab) return std::unexpected(tab.error());
  if (const json& c = member(args, "clear"); c.is_boolean() && c.get<bool>()) {
    (void)page(*tab, "__vxmAgent.unhighlight()");
    return json{{"tab", *tab}, {"cleared", true}};
  }
  std::string r = text(args, "ref");
  // The site is checked when a ref from the page is used. Clearing, or showing a label without a
  // ref, goes ahead without that check.
  if (!r.empty())
    if (E e = siteOfTab(*tab)) return std::unexpected(e);
  std::string label = cutText(text(args, "text"), 80);
  auto v = pageMap(*tab, "__vxmAgent.highlight(" + base::jsonEncode(json(r), false, false) + ", " +
                             base::jsonEncode(json(label), false, false) + ")");
  if (!v) return v;
  (*v)["tab"] = *tab;
  return v;
}

base::Result<json> webAgent::click(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  json el;
  double x = 0, y = 0;
  if (present(args, "ref")) {
    // For a ref the page script supplies the point, already in page coordinates, so the screenshot
    // scale must not be applied to it.
    auto got = pageMap(*tab, "__vxmAgent.point(" + ref(args) + ")");
    if (!got) return got;
    el = std::move(*got);
    if (const json& d = member(el, "disabled"); d.is_boolean() && d.get<bool>())
      return std::unexpected(fail(describe(el) + " is disabled"));
    x = wnum(member(el, "x"), 0);
    y = wnum(member(el, "y"), 0);
  } else {
    if (!present(args, "x")) return std::unexpected(fail("click needs ref= or x= y="));
    double s = scaleOf(*tab);
    x = wnum(member(args, "x"), 0) / s;
    y = wnum(member(args, "y"), 0) / s;
    // Looks up what lies at the point before clicking, so that a click by coordinates goes through
    // the same sensitive check as one by ref.
    auto got = pageMap(*tab, "__vxmAgent.at(" + gnum(x) + "," + gnum(y) + ")");
    if (!got) return got;
    el = std::move(*got);
  }
  std::string what = describe(el);
  // Has to be read before the click: the question names this site, and moved() compares the
  // address with it afterwards.
  auto before = state(*tab);
  std::string urlBefore = before ? text(*before, "url") : std::string();
  std::string kind = member(el, "sensitive").is_string() ? el["sensitive"].get<std::string>() : std::string();
  if (E e = sensitive(kind, *tab, what, "Pressing it may " + kind + " on " + webOrigin(urlBefore) + "."))
    return std::unexpected(e);
  // Shown after permission was given, so the person does not see a pointer for an act that is then
  // refused.
  show(*tab, el, x, y);
  std::string button = present(args, "button") ? text(args, "button") : std::string("left");
  auto a =
      call("click",
           {{"tab", *tab}, {"x", x}, {"y", y}, {"button", button}, {"clicks", whole(wnum(member(args, "clicks"), 1))}},
           140s);
  if (!a) return a;
  // Settling comes before moved(), which would otherwise read the old address while the click's
  // navigation is still under way.
  settle(*tab, false, 10s);
  json r = {{"tab", *tab}, {"clicked", what}};
  if (const json& c = member(el, "covered"); c.is_string() && !c.get_ref<const std::string&>().empty())
    r["note"] = "something else was on top of it: " + c.get<std::string>();
  if (!kind.empty()) r["sensitive"] = kind;
  if (E e = moved(*tab, urlBefore, before.has_value(), r)) return std::unexpected(e);
  return r;
}

base::Result<json> webAgent::typeText(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  std::string t = text(args, "text");
  // The "text" op names no element; it types into whatever has the focus. A given ref is therefore
  // focused first, and without one the focused element is read so that it can be judged.
  auto el = present(args, "ref") ? pageMap(*tab, "__vxmAgent.focus(" + ref(args) + ")")
                                 : pageMap(*tab, "__vxmAgent.focused()");
  if (!el) return el;
  std::string kind = text(*el, "secret");
  // A card number is recognised by its digits even when the field is not marked as secret.
  if (kind.empty() && luhnCard(t)) kind = "card";
  std::string what = describe(*el);
  // The person, and the agent's result, get the number of characters and not the text itself.
  if (E e = sensitive(kind, *tab, what,
                      "It would type " + std::to_string(runes(t)) + " characters (not shown) into this field."))
    return std::unexpected(e);
  show(*tab, *el, 0, 0);
  if (auto a = call("text", {{"tab", *tab}, {"text", t}}, asksLimit(10s)); !a) return a;
  return json{{"tab", *tab}, {"typed", runes(t)}, {"into", what}};
}

base::Result<json> webAgent::key(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  std::string spec = present(args, "keys") ? text(args, "keys") : present(args, "key") ? text(args, "key") : "";
  std::vector<std::string> specs = base::fields(spec);
  if (specs.empty()) return std::unexpected(fail("key needs keys=, e.g. keys=Enter or keys=\"ctrl+a Backspace\""));
  // With ctrl, alt or meta held a key is a command and types nothing.
  auto types = [](const base::Result<webKey>& k) { return k && !k->text.empty() && !(k->mods & 7); };
  auto before = state(*tab);
  std::string urlBefore = before ? text(*before, "url") : std::string();
  bool typing = false;
  for (size_t i = 0; i < specs.size(); i++) {
    auto k = webParseKey(specs[i]);
    if (!k) return std::unexpected(k.error());
    // A run of typing keys goes into the field that has the focus when it starts: a secret
    // field is asked about once for the run, as typing is.
    bool starts = types(k) && !typing;
    // Takes effect for the next key. In "1 2 Tab 3" the first key starts the run "12", the second
    // continues it, Tab ends it and 3 starts another, since Tab may have moved the focus.
    typing = types(k);
    std::string run;
    if (starts) {
      run = k->text;
      // Collects the whole run in advance, so a card number sent digit by digit is recognised
      // before its first digit goes out. An unknown key just ends the run here; its error comes
      // when its turn is reached, after the keys before it were sent.
      for (size_t j = i + 1; j < specs.size(); j++) {
        auto next = webParseKey(specs[j]);
        if (!types(next)) break;
        run += next->text;
      }
      auto f = pageMap(*tab, "__vxmAgent.focused()");
      json el = f ? *f : json::object();
      std::string kind = text(el, "secret");
      if (kind.empty() && luhnCard(run)) kind = "card";
      if (E e = sensitive(kind, *tab, describe(el),
                          "It would type " + std::to_string(runes(run)) + " characters (not shown) into this field."))
        return std::unexpected(e);
    }
    // Enter has no text, so it is not part of a run and gets its own question. The page script
    // names what pressing it may do; if it gives no string, there is nothing to ask.
    if (k->key == "Enter") {
      auto kv = page(*tab, "__vxmAgent.sensitiveEnter()");
      std::string kind = kv && kv->is_string() ? kv->get<std::string>() : std::string();
      auto f = pageMap(*tab, "__vxmAgent.focused()");
      json el = f ? *f : json::object();
      if (E e = sensitive(kind, *tab, "Enter in " + describe(el), "Enter here may submit the form."))
        return std::unexpected(e);
    }
    // The pane holds what the page sends meanwhile until the person answers. A pane that asks
    // itself hears the run a key starts, to ask once for it.
    json op = {{"tab", *tab}, {"key", k->key}, {"text", k->text}, {"mods", k->mods}};
    if (paneAsks_ && !run.empty()) op["run"] = run;
    if (auto a = call("key", op, 140s); !a) return a;
  }
  // Done once after the last key, so keys meant to belong together are not spread out by waits
  // between them.
  settle(*tab, false, 10s);
  std::string pressed;
  for (const std::string& s : specs) pressed += (pressed.empty() ? "" : " ") + s;
  json r = {{"tab", *tab}, {"pressed", pressed}};
  if (E e = moved(*tab, urlBefore, before.has_value(), r)) return std::unexpected(e);
  return r;
}

base::Result<json> webAgent::scroll(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  if (present(args, "ref")) {
    // The page script does the scrolling itself in this mode, so no coordinates or distances are
    // needed.
    auto el = pageMap(*tab, "__vxmAgent.point(" + ref(args) + ", 'scroll')");
    if (!el) return el;
    return json{{"tab", *tab}, {"scrolled_to", describe(*el)}};
  }
  double s = scaleOf(*tab);
  // The defaults are multiplied by s so that the division cancels out: they mean 640 and 400 in
  // page units at any scale. Given values are picture pixels and are converted.
  double x = wnum(member(args, "x"), 640 * s) / s, y = wnum(member(args, "y"), 400 * s) / s;
  // The distances are not scaled. Without dy the page moves down by 600, so a purely sideways
  // scroll has to give dy as 0.
  double dx = wnum(member(args, "dx"), 0), dy = wnum(member(args, "dy"), 600);
  auto v = page(*tab, std::string(kWebScrollScript) + gnum(x) + "," + gnum(y) + "," + gnum(dx) + "," + gnum(dy) + ")");
  if (!v) return v;
  json r = {{"tab", *tab}};
  if (v->is_array() && v->size() == 2) r["scroll"] = mcpVal((*v)[0]) + "/" + mcpVal((*v)[1]);
  return r;
}

base::Result<json> webAgent::formInput(const json& args) {
  auto tab = ready(args);
  if (!tab) return std::unexpected(tab.error());
  auto el = pageMap(*tab, "__vxmAgent.describe(" + ref(args) + ")");
  if (!el) return el;
  // Judged before setValue() runs, from the field's own description and from the value, because a
  // card number may be meant for a field that is not marked as secret.
  std::string kind = text(*el, "secret");
  if (kind.empty() && luhnCard(text(args, "value"))) kind = "card";
  std::string what = describe(*el);
  if (E e = sensitive(kind, *tab, what, "It would fill this field (value not shown).")) return std::unexpected(e);
  show(*tab, *el, 0, 0);
  json value = present(args, "value") ? args["value"] : json("");
  // The value is encoded with its JSON type, so a boolean or a number reaches the script as such
  // and not as text.
  auto set = pageMap(*tab, "__vxmAgent.setValue(" + ref(args) + ", " + base::jsonEncode(value, false, false) + ")",
                     asksLimit(30s));
  if (!set) return set;
  // Reports what the page script says was set, which lets the agent notice a value that the field
  // changed.
  return json{{"tab", *tab}, {"field", what}, {"value", member(*set, "set")}};
}

}  // namespace

std::shared_ptr<browserWeb> newWebAgent(std::shared_ptr<wpConn> link, const std::string& label,
                                        const std::string& termText) {
  int64_t term = 0;
  auto r = std::from_chars(termText.data(), termText.data() + termText.size(), term);
  // The whole text must be a number. "12x" gives 0 and not 12, because a wrong terminal number
  // would show the agent another terminal's tabs.
  if (termText.empty() || r.ec != std::errc() || r.ptr != termText.data() + termText.size()) term = 0;
  // Only the exact value 1 turns never-ask on from the environment.
  return std::make_shared<webAgent>(std::move(link), label, term, plat::getEnv("VEXMOOR_NOASK") == "1");
}

}  // namespace vxm
