// The desk host messages: one JSON object per line each way. The writer with its filter for
// closed tabs, the reader with its line limit, and the dispatcher.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/codec.h"
#include "base/json.h"
#include "core/version.h"
#include "deskhost/host.h"
#include "plat/net.h"

namespace vxm {

namespace {

// Counted with the line feed, since deskReadLine adds up chunks before it strips line ends.
// lineTooLong shifts the value right by 20 to print it in MiB, so a limit that is not a whole
// number of MiB would be told rounded down.
constexpr size_t kLineLimit = 167772160;  // 160 MiB
// Bounds only what the chunk that crosses the limit may add. Bytes gathered before that chunk
// stay, so the kept text can be longer than this when the limit is.
constexpr size_t kTooLongKept = 4096;

// Kinds applied on the reader itself, in the order the app sent them.
bool inlineKind(const std::string& k) {
  // A kind listed here is finished before the next line is read, so a slow handler holds up the
  // whole input. Taking a kind out of the list gives up that order, because the pool runs it apart
  // from the reader.
  static const std::set<std::string> kinds = {"h.tab.in",       "h.account",       "h.hx.stop",     "h.pane.ack",
                                              "h.tab.size",     "h.pane.done",     "h.tab.close",   "h.pane.hello",
                                              "h.pane.input",   "h.tab.attach",    "h.pane.layout", "native.chosen",
                                              "h.pane.unwatch", "native.confirmed"};
  return kinds.count(k) > 0;
}

}  // namespace

// readLoop carries on after this error, while every other one from deskReadLine ends the loop, so
// the two must stay distinguishable.
const base::Error errDeskLineTooLong = base::newError("line too long");

// ---- members

int64_t msgNum(const nlohmann::json& m, const char* key, int64_t def) {
  auto it = m.find(key);
  if (it == m.end()) return def;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return def;
    // Casting a double outside the range of int64_t is undefined, so the ends are clamped a little
    // inside it: 2^63 is about 9.223e18. 1e300 therefore becomes INT64_MAX.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    // Eighteen digits are at most 999999999999999999, which fits in int64_t, so the loop below
    // cannot overflow. An empty string or a lone sign has no digits and gives def.
    if (i == s.size() || s.size() - i > 18) return def;
    int64_t v = 0;
    for (size_t k = i; k < s.size(); k++) {
      if (s[k] < '0' || s[k] > '9') return def;
      v = v * 10 + (s[k] - '0');
    }
    return s[0] == '-' ? -v : v;
  }
  return def;
}

// A missing member and one that is not a string both come back empty, so a caller cannot tell them
// from an empty string.
std::string msgStr(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool msgFlag(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// ---- writing

std::string deskLine(const ojson& msg) {
  if (!msg.is_object()) return base::jsonEncode(msg, false, false);
  std::vector<std::pair<std::string_view, const ojson*>> members;
  for (auto it = msg.begin(); it != msg.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (size_t i = 0; i < members.size(); i++) {
    if (i) out.push_back(',');
    base::jsonQuoteTo(out, members[i].first, false);
    out.push_back(':');
    base::jsonEncodeTo(out, *members[i].second, false);
  }
  out.push_back('}');
  return out;
}

// Encoding happens before sendLine takes the lock, so a large message does not hold up other
// writers while it is being built.
void deskHost::send(ojson msg) {
  if (msg.is_object() && msg.contains("t") && msg["t"] == "h.state") {
    msg["hx"] = true;
    msg["vxm"] = buildID;
    msg["draft"] = 2;
  }
  std::optional<int64_t> id;
  // The tab number is either the member itself or, when the member describes a whole tab, the
  // "tab" inside it: {"tab":{"tab":1}} gives 1. A message with neither has no id and is never
  // filtered.
  if (auto it = msg.find("tab"); it != msg.end()) {
    if (it->is_number_integer()) id = it->get<int64_t>();
    else if (it->is_object() && it->contains("tab") && (*it)["tab"].is_number_integer())
      id = (*it)["tab"].get<int64_t>();
  }
  std::string line = deskLine(msg);
  line.push_back('\n');
  sendLine(line, id);
}

// The look into gone and the write share outMu, so lines from several threads do not mix. The line
// must already end in its line feed.
void deskHost::sendLine(std::string_view line, std::optional<int64_t> tab) {
  std::lock_guard lk(outMu);
  if (tab && !gone.empty() && gone.count(static_cast<int>(*tab))) return;
  (void)out->write(line);
}

// Call begin, then add for each piece, then finish; the same object can then begin again. raw_
// counts the bytes before encoding, not the longer base64 text.
void deskOutLine::begin() {
  line_.assign("{\"b64\":\"");
  raw_ = 0;
}

void deskOutLine::add(std::string_view bytes) {
  b64_.add(bytes);
  raw_ += bytes.size();
}

// The encoder has to finish before the quote is closed, because one or two bytes left over from
// the groups of three are encoded only then. The reference points at line_, which the next begin
// overwrites.
const std::string& deskOutLine::finish(int tab) {
  b64_.finish();
  // The members in the order deskLine writes them.
  line_ += "\",\"t\":\"h.tab.out\",\"tab\":";
  line_ += std::to_string(tab);
  line_ += "}\n";
  return line_;
}

void deskHost::sendError(const std::string& text) {
  ojson m;
  m["t"] = "h.error";
  m["error"] = text;
  send(std::move(m));
}

// ---- reading

base::Result<std::string_view> lineReader::chunk() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
    // The wait comes before the read so that cancelling can wake a reader that has no input. Bytes
    // already in the buffer are handed out without looking at the context.
    if (ctx_ && r_.fd() >= 0 && plat::waitIO(r_.fd(), false, ctx_->fd(), -1) == plat::Wake::cancelled)
      return std::unexpected(ctx_->err());
    auto n = r_.read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return std::unexpected(n.error());
    end_ = *n;
    if (end_ == 0) return std::string_view();
  }
  const char* from = buf_.data() + pos_;
  const void* nl = std::memchr(from, '\n', end_ - pos_);
  size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - from) + 1 : end_ - pos_;
  pos_ += len;
  return std::string_view(from, len);
}

// The limit includes the line feed: with a limit of 10, nine characters and a line feed pass, ten
// do not. A last line without a line feed is returned as it stands, and the next call gives
// errEOF. A read error drops the partial line.
std::pair<std::string, base::Error> deskReadLine(lineReader& r, size_t limit) {
  std::string kept;
  bool any = false;
  for (;;) {
    auto c = r.chunk();
    if (!c) return {std::string(), c.error()};
    if (c->empty()) {
      if (any) return {kept, {}};
      return {std::string(), base::errEOF};
    }
    any = true;
    bool ends = c->back() == '\n';
    if (kept.size() + c->size() <= limit) {
      kept.append(*c);
      if (!ends) continue;
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.pop_back();
      return {kept, {}};
    }
    // Over the limit: keep the first bytes for the answer, skip the rest of the line.
    if (kept.size() < kTooLongKept) kept.append(c->substr(0, std::min(c->size(), kTooLongKept - kept.size())));
    // The rest of the line is read and thrown away, or the next call would take its middle for a
    // new message. If the input ends or fails here, the line is still reported as too long.
    while (!ends) {
      auto more = r.chunk();
      if (!more || more->empty()) break;
      ends = more->back() == '\n';
    }
    return {kept, errDeskLineTooLong};
  }
}

// The kept text is cut off somewhere, so it cannot be parsed as JSON and is searched instead. An
// "id" whose value is unusable is passed over and the search goes on behind it.
std::optional<std::string> tooLongCallID(std::string_view kept) {
  if (kept.find("\"h.hx.call\"") == std::string_view::npos) return std::nullopt;
  size_t from = 0;
  for (;;) {
    size_t at = kept.find("\"id\"", from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    size_t i = at + 4;
    auto blanks = [&] {
      while (i < kept.size() && (kept[i] == ' ' || kept[i] == '\t' || kept[i] == '\n' || kept[i] == '\r')) i++;
    };
    blanks();
    if (i >= kept.size() || kept[i] != ':') continue;
    i++;
    blanks();
    if (i >= kept.size() || kept[i] != '"') continue;
    size_t s = ++i;
    while (i < kept.size() && kept[i] != '"' && kept[i] != '\\') i++;
    // The scan stops at a backslash as well as a quote, so an id with an escape in it, or one cut
    // off by the end of the text, is not taken.
    if (i >= kept.size() || kept[i] != '"') continue;
    size_t len = i - s;
    if (len < 1 || len > 64) continue;
    return std::string(kept.substr(s, len));
  }
}

// Without an id there is no call to answer, so the line is dropped silently.
void deskHost::lineTooLong(std::string_view kept) {
  auto id = tooLongCallID(kept);
  if (!id) return;
  ojson result;
  result["ok"] = false;
  result["error"] = fmt::format(
      "the call was over {} MiB and was not run; nothing was written. Write a big file in parts with \"append\": true",
      kLineLimit >> 20);
  ojson m;
  m["t"] = "h.hx.done";
  m["id"] = *id;
  m["result"] = std::move(result);
  send(std::move(m));
}

// Returns at the end of input, on a read error or when until is cancelled. A line that is too long
// or is not a JSON object costs only itself, and reading goes on.
void deskHost::readLoop(base::Reader& in, const base::Context& until) {
  lineReader r(in, until);
  for (;;) {
    auto [line, err] = deskReadLine(r, kLineLimit);
    if (err == errDeskLineTooLong) {
      lineTooLong(line);
      continue;
    }
    if (err) return;
    auto parsed = base::jsonParse(line);
    if (!parsed || !parsed->is_object()) {
      hxUnreadable(line);
      continue;
    }
    std::string kind = msgStr(*parsed, "t");
    if (inlineKind(kind)) {
      handle(kind, *parsed);
      continue;
    }
    (void)pool->send(base::Context::background(), {std::move(kind), std::move(*parsed)});
  }
}

}  // namespace vxm
