// A direct-message tab: the conversation with one person, kept current by a long poll that
// always has one request outstanding, and a one-line composer that sends what is typed.
#include <algorithm>
#include <ctime>

#include "base/text.h"
#include "views.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 5s;
constexpr int kScrollStep = 3;

}  // namespace

std::string clockText(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "--:--";
  char buf[8];
  // The remainders hold each number to two digits, so five characters and the terminator fit in
  // buf.
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

void drawLines(tuiApp& a, const std::vector<sline>& lines, int x, int y, int w, int h, int& scroll) {
  int n = static_cast<int>(std::min<size_t>(lines.size(), 1 << 30));
  scroll = std::max(std::min(scroll, n - h), 0);
  int first = std::max(n - h - scroll, 0);
  tColor base = a.mono ? 0 : a.pal.bg;
  for (int i = 0; i < h && first + i < n; i++) {
    const sline& l = lines[static_cast<size_t>(first + i)];
    int row = y + i;
    if (l.bg) a.scr.fill(x, row, w, 1, ' ', {a.pal.fg, a.mono ? tColor(0) : l.bg, 0});
    int col = x;
    for (const auto& s : l.segs) {
      if (col >= x + w) break;
      // The segment's own background wins, then the line's, then the page's; in mono only the
      // segment's counts.
      tColor bg = s.st.bg ? s.st.bg : l.bg ? l.bg : base;
      if (a.mono) bg = s.st.bg;
      col += a.scr.text(col, row, s.s, s.st.fg, bg, s.st.attr, x + w - col);
    }
  }
}

// Runs again for each retry from opened(), so every attempt has its own context, and close()
// cancels the latest one.
void dmView::open(const std::string& personID) {
  person = personID;
  // The tab's own stop: closing it ends an outstanding long poll at once.
  auto [c, cancel] = base::withCancel(a.lifetime());
  ctx_ = c;
  cancel_ = cancel;
  std::weak_ptr<dmView> self = weak_from_this();
  // The request runs in the outer function, and the view is touched only in the action it returns.
  // The weak pointer keeps a pending request from holding the view alive.
  a.async([self, c = ctx_, personID, &b = a.b](const base::Context&) -> tuiAction {
    auto r = b.DM(c, personID);
    return [self, r = std::move(r)]() mutable {
      if (auto v = self.lock(); v && !v->closed()) v->opened(std::move(r));
    };
  });
}

void dmView::opened(base::Result<std::string> r) {
  if (!r) {
    err = r.error().text();
    version_++;
    // Without a chat nothing can be sent: asked again while the tab is open.
    std::weak_ptr<dmView> self = weak_from_this();
    a.after(kRetry, [self] {
      if (auto v = self.lock(); v && !v->closed()) v->open(v->person);
    });
    return;
  }
  chat = *r;
  if (!err.empty()) {
    err.clear();
    version_++;
  }
  // The first poll does not wait, so stored messages show at once; the polls that follow it do
  // wait.
  poll(false);
}

// Each outcome on an open tab starts one successor: an answer polls again at once, a failure after
// kRetry. A second call from elsewhere would start a second chain beside the first. `chat` and
// `after` are copied here, as they stand when the request is made.
void dmView::poll(bool wait) {
  std::weak_ptr<dmView> self = weak_from_this();
  a.async([self, c = ctx_, chat = chat, after = after, wait, &b = a.b](const base::Context&) -> tuiAction {
    auto r = b.Messages(c, chat, after, wait);
    return [self, wait, r = std::move(r)]() mutable {
      auto v = self.lock();
      if (!v || v->closed()) return;
      if (!r) {
        // A failed first poll stays quiet; its retry waits, so a second failure is shown.
        if (wait) {
          v->err = r.error().text();
          v->version_++;
        }
        std::weak_ptr<dmView> again = self;
        v->a.after(kRetry, [again] {
          if (auto w = again.lock(); w && !w->closed()) w->poll(true);
        });
        return;
      }
      if (!v->err.empty()) {
        v->err.clear();
        v->version_++;
      }
      // Merging comes first because poll() copies `after`; the other way round, the next request
      // would ask for the same messages again.
      v->merge(std::move(*r));
      v->poll(true);
    };
  });
}

bool dmView::merge(std::vector<tuiMsg> got) {
  // In id order, so an answer of 5, 7, 6 keeps all three; an id at or below `after` was shown.
  std::stable_sort(got.begin(), got.end(), [](const tuiMsg& l, const tuiMsg& r) { return l.ID < r.ID; });
  bool added = false;
  for (auto& m : got) {
    // `after` rises inside the loop, so a repeat within one answer goes too: 5, 5, 6 adds 5 and 6.
    if (m.ID <= after) continue;
    after = m.ID;
    msgs.push_back(std::move(m));
    added = true;
  }
  // An answer with nothing new keeps the version, and with it the cached lines.
  if (added) version_++;
  return added;
}

void dmView::send() {
  std::string text(base::trimSpace(input.text()));
  // `chat` is empty until opened() succeeds; until then Enter leaves the text in the composer.
  if (text.empty() || chat.empty()) return;
  // Cleared before the answer comes, so the next message can be typed meanwhile. The sent one is
  // not added to `msgs` here; it appears when a poll brings it.
  input.setText("");
  std::weak_ptr<dmView> self = weak_from_this();
  a.async([self, c = ctx_, chat = chat, text, &b = a.b](const base::Context&) -> tuiAction {
    base::Error e = b.Send(c, chat, text);
    if (!e) return nullptr;
    return [self, e, text] {
      auto v = self.lock();
      if (!v) return;
      v->a.say("send: " + e.text());
      // What was sent is not lost: back in the composer unless something new was typed.
      if (v->input.text().empty()) v->input.setText(text);
    };
  });
}

// The cache compares width, palette and version_ only, so a change to `msgs` or `err` must raise
// version_ to be seen. The returned reference is to the cache itself, and the next rebuild
// overwrites it.
const std::vector<sline>& dmView::lines(int w) {
  const tuiPal& p = a.pal;
  if (!cache_.stale(w, p, version_)) return cache_.lines;
  std::vector<sline>& out = cache_.lines;
  out.clear();
  for (const auto& m : msgs) {
    out.push_back(
        {{{m.Name.empty() ? "?" : m.Name, {p.acc, 0, attrBold}}, {"  " + clockText(m.Created), {p.dim, 0, 0}}}, 0});
    // Wrapped to w - 4, the same width draw() gives drawLines, so pieces are not cut at the right
    // edge.
    for (auto& piece : wrapText(m.Body, w - 4)) out.push_back({{{std::move(piece), {p.fg, 0, 0}}}, 0});
    out.push_back({});
  }
  if (!err.empty()) out.push_back({{{"! " + err, {p.bad, 0, 0}}}, 0});
  else if (msgs.empty()) out.push_back({{{"No messages with " + with + " yet.", {p.dim, 0, attrItalic}}}, 0});
  cache_.keep(w, p, version_);
  return out;
}

bool dmView::key(const tKey& k) {
  switch (k.k) {
    case keyEnter: send(); return false;
    case keyEsc: return true;
    case keyUp:
    case keyPgUp:
    // There is no upper limit here; drawLines cuts the value back at the next frame.
    case keyWheelUp: scroll += kScrollStep; return false;
    case keyDown:
    case keyPgDn:
    case keyWheelDown: scroll = std::max(scroll - kScrollStep, 0); return false;
    default: input.key(k, false); return false;
  }
}

void dmView::draw(int x, int y, int w, int h, bool focused) {
  const tuiPal& p = a.pal;
  if (h < 3 || w < 6) return;
  // The last two rows go to the rule and the composer, so h = 6 leaves four rows of messages.
  drawLines(a, lines(w), x + 2, y, w - 4, h - 2, scroll);
  a.scr.fill(x, y + h - 2, w, 1, 0x2500, {p.rule, p.bg, 0});
  input.drawLine(a.scr, x + 1, y + h - 1, w - 2, p.fg, p.compBg, 0);
  if (input.r.empty()) a.scr.text(x + 1, y + h - 1, clip("Message " + with, w - 2), p.dim, p.compBg, attrItalic, w - 2);
  // Has to follow the composer's drawing, so that an unfocused pane or an open menu ends up
  // without a cursor.
  if (!focused || a.menu) a.scr.cursorX = -1;
}

std::string dmView::hint() const { return "Enter send \u00b7 Esc back"; }

void dmView::close() {
  // cancel_ is unset until open() has run.
  if (cancel_) cancel_();
}

void tuiApp::openDM(const tuiPerson& p) {
  // One tab per person: a second call brings the existing tab forward instead of starting another
  // poll chain.
  if (int64_t i = findTab(tabDM, p.ID); i >= 0) {
    activate(i);
    focus = focusPane;
    return;
  }
  std::string title = p.Name.empty() ? p.Handle : p.Name;
  auto view = std::make_shared<dmView>(*this, title);
  addTab(tuiTab{tabDM, p.ID, title, nullptr, view});
  // Needs the shared_ptr made above, since open() calls weak_from_this().
  view->open(p.ID);
}

}  // namespace vxm
