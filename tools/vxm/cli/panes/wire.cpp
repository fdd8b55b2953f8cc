/*
 * Decodes and encodes the pane socket's one-line JSON requests, makes their texts fit to show, and
 * moves lines over non-blocking descriptors. On the way in, paneReadLine takes a line out of the
 * caller's buffer and paneParseReq turns it into a paneReq; on the way out, paneReqLine builds a
 * line with its line feed and paneWriteLine sends it. Parsing leaves the texts as they came, so
 * whoever shows them has to pass them through the two paneClean functions. The only state that
 * lasts between calls is the caller's buffer.
 */
#include "wire.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "plat/net.h"

namespace vxm {

namespace {

// True only for a member that is there, is not null and has another type. An absent or null member
// passes and later reads as empty, zero or false.
bool badType(const nlohmann::json& j, const char* k, bool (nlohmann::json::*is)() const noexcept) {
  auto it = j.find(k);
  return it != j.end() && !it->is_null() && !((*it).*is)();
}

/// Control characters (C0, DEL, C1) and the marks that reorder a line become blanks, so a text
/// cannot move the banner's lines, a terminal's cursor or how its words read.
std::string blankControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Stepping by the rune's own length keeps multi-byte characters whole; a two-byte C1 control
    // becomes a single blank, so the text can get shorter.
    auto [cp, n] = base::decodeRune(s.substr(i));
    if (base::controlRune(cp)) out.push_back(' ');
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

/// At most `most` code points: the first `most`-1 and "…" when longer.
std::string cutTo(const std::string& s, size_t most) {
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < s.size();) {
    size_t step = base::decodeRune(std::string_view(s).substr(i)).second;
    count++;
    // The byte offset where the last allowed code point starts, used only if one more follows.
    // With most = 3, "abcd" gives cut = 2 and returns "ab…", while "abc" comes back whole.
    if (count == most) cut = i;
    if (count > most) return s.substr(0, cut) + "\u2026";
    i += step;
  }
  return s;
}

}  // namespace

base::Result<paneReq> paneParseReq(std::string_view line) {
  auto j = base::jsonParse(line);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(base::newError("the request is not an object"));
  using J = nlohmann::json;
  for (const char* k : {"op", "text", "where"})
    if (badType(*j, k, &J::is_string)) return std::unexpected(base::newError(std::string(k) + " is not text"));
  for (const char* k : {"tab", "ctab", "timeout"}) {
    auto it = j->find(k);
    if (it != j->end() && !it->is_null() && !it->is_number_integer() && !it->is_number_unsigned())
      return std::unexpected(base::newError(std::string(k) + " is not a whole number"));
  }
  for (const char* k : {"wait", "no_push"})
    if (badType(*j, k, &J::is_boolean))
      return std::unexpected(base::newError(std::string(k) + " is not true or false"));
  paneReq r;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) -> int64_t {
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return 0;
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is held
    // at the maximum.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    return it->get<int64_t>();
  };
  auto flag = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_boolean() && it->get<bool>();
  };
  r.Op = str("op");
  r.Tab = num("tab");
  r.CTab = num("ctab");
  r.Text = str("text");
  r.Wait = flag("wait");
  r.Timeout = num("timeout");
  r.Where = str("where");
  r.NoPush = flag("no_push");
  // An absent or null rect leaves Rect unset. Inside a rect, a missing or null member keeps the
  // value paneRect starts with.
  if (auto it = j->find("rect"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(base::newError("rect is not an object"));
    paneRect rc;
    std::pair<const char*, double*> fields[] = {{"x", &rc.X}, {"y", &rc.Y},   {"w", &rc.W},
                                                {"h", &rc.H}, {"vw", &rc.VW}, {"vh", &rc.VH}};
    for (auto& [k, dst] : fields) {
      auto f = it->find(k);
      if (f == it->end() || f->is_null()) continue;
      if (!f->is_number()) return std::unexpected(base::newError(std::string("rect ") + k + " is not a number"));
      *dst = f->get<double>();
    }
    r.Rect = rc;
  }
  return r;
}

std::string paneReqLine(const paneReq& r) {
  nlohmann::ordered_json j;
  j["op"] = r.Op;
  // Zero, false and empty read back the same as absent in paneParseReq, so leaving them out loses
  // nothing.
  if (r.Tab) j["tab"] = r.Tab;
  if (r.CTab) j["ctab"] = r.CTab;
  if (!r.Text.empty()) j["text"] = r.Text;
  if (r.Wait) j["wait"] = true;
  if (r.Timeout) j["timeout"] = r.Timeout;
  if (!r.Where.empty()) j["where"] = r.Where;
  if (r.Rect) {
    nlohmann::ordered_json rc;
    rc["x"] = r.Rect->X;
    rc["y"] = r.Rect->Y;
    rc["w"] = r.Rect->W;
    rc["h"] = r.Rect->H;
    rc["vw"] = r.Rect->VW;
    rc["vh"] = r.Rect->VH;
    j["rect"] = std::move(rc);
  }
  if (r.NoPush) j["no_push"] = true;
  return base::jsonEncode(j) + "\n";
}

std::string paneCleanText(std::string_view text) {
  // Blanking comes before trimming, so a text of nothing but control characters ends up empty and
  // gets the default words.
  std::string t(base::trimSpace(blankControls(text)));
  if (t.empty()) return "The agent needs you";
  return cutTo(t, 240);
}

std::string paneCleanWhere(std::string_view where) { return cutTo(blankControls(where), 120); }

base::Result<std::string> paneReadLine(int fd, std::string& buf, size_t max, int limitMs, int stopFd) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      // The limit counts the bytes before the line feed: with max 10, a line of 10 passes and one
      // of 11 fails. The check on the whole buffer below stops a line whose feed has not come yet.
      if (nl > max) return std::unexpected(base::newError("the line is too long"));
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    if (buf.size() > max) return std::unexpected(base::newError("the line is too long"));
    int wait = -1;
    if (limitMs >= 0) {
      // The deadline covers the whole line and is measured again each round, so a peer sending one
      // byte at a time cannot stretch it. A line already in the buffer is returned even when
      // limitMs is 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(base::newError("no line in time"));
      wait = static_cast<int>(left.count());
    }
    // The line has mostly come by the time we look: read before waiting.
    char chunk[4096];
    auto got = plat::recvSome(fd, chunk, sizeof chunk);
    if (got.n > 0) {
      buf.append(chunk, static_cast<size_t>(got.n));
      // Back to the search for a line feed; bytes after the first one stay in buf for the next
      // call.
      continue;
    }
    if (got.n == 0 && !got.err) return std::unexpected(base::newError("the other end closed"));
    if (got.err && !got.err.is(plat::errWouldBlock)) return std::unexpected(base::newError(got.err.text()));
    // stopFd is looked at only when nothing can be read, so a line already at hand wins over a
    // stop.
    auto w = plat::waitIO(fd, false, -1, wait, stopFd);
    if (!w) return std::unexpected(base::newError(w.error().text()));
    if (*w == plat::Wake::timeout) return std::unexpected(base::newError("no line in time"));
    if (*w != plat::Wake::ready) return std::unexpected(base::newError("stopped"));
  }
}

base::Error paneWriteLine(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = plat::sendSome(fd, data.data(), data.size());
    // What was sent is dropped before the error is looked at, so no byte goes out twice after a
    // partial send.
    if (n.n > 0) data.remove_prefix(static_cast<size_t>(n.n));
    if (n.err) {
      if (!n.err.is(plat::errWouldBlock)) return base::newError(n.err.text());
      // The ten seconds start anew at each wait, so a slow reader that keeps making room is not
      // cut off.
      auto w = plat::waitIO(fd, true, -1, 10000);
      if (!w || *w != plat::Wake::ready) return base::newError("the other end does not read");
    }
  }
  return {};
}

}  // namespace vxm
