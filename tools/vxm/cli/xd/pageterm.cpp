// The Agents page's live terminal of a far session: one stream per view key kept open in the
// desk host, everything it brings kept in order, and long polls that read it by position.
#include <atomic>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "hosttools/hosttools.h"
#include "page.h"

namespace vxm {

using namespace std::chrono_literals;

namespace {

const char* const kNotOpen = "The terminal is not open here; open it again.";
constexpr size_t kKeysMax = 65536;
constexpr size_t kReadMax = 1048576;
constexpr int64_t kSizeMax = 1 << 30;

// Unique within the process: a page that kept an old generation's position starts again.
std::atomic<int64_t>& viewCounter() {
  static std::atomic<int64_t> n{0};
  return n;
}

void termEnd(xdTerm& t) {
  std::function<void()> stop;
  {
    std::lock_guard lk(t.mu);
    t.ended = true;
    t.wake();
    stop = t.stop;
  }
  if (stop) stop();
}

bool validSize(int64_t rows, int64_t cols) { return rows > 0 && rows < 1000 && cols > 0 && cols < 1000; }

}  // namespace

void xdTerm::wake() {
  ch->close();
  ch = std::make_shared<xdSignal>();
}

base::Error xdTerm::send(char type, std::string_view payload) {
  xdFarPtr s;
  {
    std::lock_guard lk(mu);
    seen = pageClock::now();
    if (ended || !w) return pageErr(409, kNotOpen);
    s = w;
  }
  return writeTyped(*s, type, payload);
}

std::optional<std::pair<int, int>> xdTermSize(std::string_view payload) {
  auto v = base::jsonParse(payload);
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<int64_t> rows, cols;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_number_integer() && !it->is_number_unsigned()) continue;
    std::string k = base::lower(it.key());
    if (k == "rows" && !rows) rows = it->get<int64_t>();
    if (k == "cols" && !cols) cols = it->get<int64_t>();
  }
  if (!rows || !cols || *rows <= 0 || *cols <= 0 || *rows > kSizeMax || *cols > kSizeMax) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(*rows), static_cast<int>(*cols)};
}

std::shared_ptr<xdTerm> xdTermOf(xdPageState& st, const std::string& key) {
  std::lock_guard lk(st.termsMu);
  auto it = st.terms.find(key);
  if (it == st.terms.end()) return nullptr;
  std::lock_guard tl(it->second->mu);
  return it->second->ended ? nullptr : it->second;
}

base::Result<std::shared_ptr<xdTerm>> xdTermGet(deskHost& h, xdPageState& st, const base::Context& ctx,
                                                const std::string& key, const xdTermOpener& opener,
                                                const std::string& devName) {
  auto live = [&]() -> std::shared_ptr<xdTerm> {
    auto it = st.terms.find(key);
    if (it == st.terms.end()) return nullptr;
    std::lock_guard tl(it->second->mu);
    if (it->second->ended) return nullptr;
    it->second->seen = pageClock::now();
    return it->second;
  };
  {
    std::lock_guard lk(st.termsMu);
    if (auto t = live()) return t;
  }
  auto [vctx, vcancel] = base::withCancel(ctx);
  auto [octx, ocancel] = base::withTimeout(vctx, 30s);
  auto opened = opener(octx);
  ocancel();
  if (!opened) {
    vcancel();
    return std::unexpected(opened.error());
  }
  xdFarPtr s = *opened;
  auto t = std::make_shared<xdTerm>();
  t->seen = pageClock::now();
  t->w = s;
  t->stop = [vcancel, s] {
    vcancel();
    s->close();
  };
  // The host's end, too, wakes the reader.
  (void)vctx.onDone([s] { s->close(); });
  {
    std::lock_guard lk(st.termsMu);
    if (auto other = live()) {
      t->stop();
      return other;
    }
    t->gen = ++viewCounter();
    st.terms[key] = t;
  }
  const xdPageLimits lim = st.limits;
  h.tasks.go([t, s, vctx, devName, lim, key, &st, &h](const base::Context&) {
    for (;;) {
      auto f = readTyped(*s);
      if (!f) {
        std::lock_guard lk(t->mu);
        if (t->err.empty() && !vctx.done()) t->err = devName + " closed the terminal: " + f.error().text();
        break;
      }
      auto& [type, payload] = *f;
      if (type == 'd') {
        int64_t acks, bytes;
        {
          std::lock_guard lk(t->mu);
          t->bytes += static_cast<int64_t>(payload.size());
          t->items.push_back({std::move(payload), 0, 0});
          acks = ++t->acks;
          bytes = t->bytes;
          t->wake();
        }
        // The far side paces its frames by these.
        (void)writeTyped(*s, 'a', std::to_string(acks));
        if (bytes > lim.termMax) break;
      } else if (type == 'w') {
        auto size = xdTermSize(payload);
        if (!size) continue;
        std::lock_guard lk(t->mu);
        t->items.push_back({"", size->first, size->second});
        t->wake();
      } else if (type == 'x') {
        std::lock_guard lk(t->mu);
        t->err = "The session on " + devName + " has ended.";
        break;
      }
    }
    termEnd(*t);
    xdDropLater(h, st.termsMu, st.terms, key, t, lim.keepEnded);
  });
  xdIdleStop(h, t, vctx, lim.termTick, lim.termIdle);
  return t;
}

ojson xdTermRead(const base::Context& ctx, xdTerm& t, int64_t gen, int64_t next, int64_t wait) {
  const auto timer = pageClock::now() + std::chrono::seconds(std::clamp<int64_t>(wait, 0, 25));
  for (;;) {
    std::shared_ptr<xdSignal> ch;
    {
      std::lock_guard lk(t.mu);
      t.seen = pageClock::now();
      const auto n = static_cast<int64_t>(t.items.size());
      const bool other = gen != t.gen;
      if (other || next < 0 || next > n) next = 0;
      if (next < n || t.ended || other) {
        ojson items = ojson::array();
        int64_t at = next, total = 0;
        for (; at < n; at++) {
          const xdTermItem& it = t.items[static_cast<size_t>(at)];
          if (it.b.empty() && it.rows > 0) {
            items.push_back(ojson{{"rows", it.rows}, {"cols", it.cols}});
            continue;
          }
          if (total > 0 && total + static_cast<int64_t>(it.b.size()) > static_cast<int64_t>(kReadMax)) break;
          total += static_cast<int64_t>(it.b.size());
          items.push_back(ojson{{"b", base::encodeBase64(it.b)}});
        }
        ojson a;
        a["gen"] = t.gen;
        a["next"] = at;
        a["items"] = std::move(items);
        if (t.ended && at == n) {
          a["ended"] = true;
          a["error"] = t.err;
        }
        return a;
      }
      ch = t.ch;
    }
    if (xdPageWait(ctx, ch, timer)) {
      // What comes in a burst goes out in one answer.
      (void)ctx.waitFor(15ms);
      continue;
    }
    std::lock_guard lk(t.mu);
    if (ctx.done()) return ojson{{"gen", t.gen}, {"next", next}, {"items", ojson::array()}};
    if (pageClock::now() >= timer)
      return ojson{{"gen", t.gen}, {"next", static_cast<int64_t>(t.items.size())}, {"items", ojson::array()}};
  }
}

base::Result<ojson> xdPageTerm(deskHost& h, xdPageState& st, const base::Context& ctx, const std::string& op,
                               const nlohmann::json& msg, const std::string& key, const std::string& devName,
                               const xdTermOpener& opener) {
  const int64_t rows = num(msg, "rows", 0), cols = num(msg, "cols", 0);
  if (op == "term") {
    auto t = xdTermGet(h, st, ctx, key, opener, devName);
    if (!t) return std::unexpected(t.error());
    int64_t gen = 0;
    if (auto it = msg.find("gen"); it != msg.end() && it->is_number()) gen = num(msg, "gen", 0);
    return xdTermRead(ctx, **t, gen, num(msg, "next", 0), num(msg, "wait", 25));
  }
  if (op == "term-in") {
    auto it = msg.find("b64");
    std::optional<std::string> keys;
    if (it != msg.end() && it->is_string()) keys = base::decodeBase64(it->get<std::string>());
    if (!keys || keys->empty() || keys->size() > kKeysMax) return std::unexpected(pageErr(400, "bad keys"));
    auto t = xdTermOf(st, key);
    if (!t) return std::unexpected(pageErr(409, kNotOpen));
    if (auto err = t->send('d', *keys)) return std::unexpected(err);
    return ojson::object();
  }
  if (op == "term-size") {
    auto t = xdTermOf(st, key);
    if (!t) return std::unexpected(pageErr(409, kNotOpen));
    if (validSize(rows, cols))
      if (auto err = t->send('w', fmt::format("{{\"rows\":{},\"cols\":{}}}", rows, cols))) return std::unexpected(err);
    if (auto it = msg.find("claim"); it != msg.end() && *it == true)
      if (auto err = t->send('c', "")) return std::unexpected(err);
    return ojson::object();
  }
  if (op == "term-close") {
    // Ended here and now, so that keys sent after the close are refused, not lost.
    if (auto t = xdTermOf(st, key)) termEnd(*t);
    return ojson::object();
  }
  return std::unexpected(pageErr(400, "unknown op"));
}

}  // namespace vxm
