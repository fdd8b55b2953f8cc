// The mail tab: one mailbox at a time as a list of threads with ticks and an action menu, one
// thread at a time to read, and a plain-text reply quoting the message it answers.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/text.h"
#include "views.h"

namespace vxm {

namespace {

// The position here is the value of `box`: it sets the left-to-right order in the list header, and
// the string itself is the name passed to `MailThreads`. `kBoxCount` must stay equal to the number
// of entries, since `key` uses it to keep `box` inside the array and `load` indexes without a
// check.
const char* const kBoxes[] = {"inbox", "starred", "sent", "drafts", "archive", "spam", "trash"};
constexpr int kBoxCount = 7;

std::string upperFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string trimFeeds(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The separator depends on what has been gathered so far, not on the index: {"Ann", "Bo"} gives
// "Ann, Bo", while an empty first entry leaves no leading comma.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

std::string mailWhen(int64_t unix, bool quote) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // The result is in the machine's local time zone. `localtime_r` fails on a time whose year does
  // not fit, and the range checks keep the two name tables from being indexed out of bounds;
  // either case gives "?".
  if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return "?";
  char buf[64];
  if (quote)
    std::snprintf(buf, sizeof buf, "%s, %s %d, %lld at %02d:%02d", kDayNames[tm.tm_wday], kMonthNames[tm.tm_mon],
                  tm.tm_mday, static_cast<long long>(tm.tm_year) + 1900, tm.tm_hour, tm.tm_min);
  else
    std::snprintf(buf, sizeof buf, "%s %s %d %02d:%02d", kDayNames[tm.tm_wday], kMonthNames[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min);
  return buf;
}

// Answers the last message of the thread. A thread without messages gives a reply with its fields
// empty, which `sendReply` relies on to send nothing.
mailReply buildReply(const tuiMailFull& t, const std::string& typed) {
  mailReply r;
  if (t.Messages.empty()) return r;
  const tuiMailMsg& m = t.Messages.back();
  // When the last message is one's own ("out"), the answer goes on to the first address it was
  // sent to; otherwise a follow-up would be addressed to oneself.
  r.to = m.Dir == "out" && !m.To.empty() ? m.To.front().A : m.From.A;
  // Only the first three bytes are compared, in lower case, so "RE: lunch" and "re: lunch" stay as
  // they are and "lunch" becomes "Re: lunch". A shorter subject is no problem for `substr`.
  std::string lower = t.Subject.substr(0, 3);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.subject = lower == "re:" ? t.Subject : "Re: " + t.Subject;
  std::string quote;
  // The newline comes before each line, so the quote starts on the row below "wrote:" and ends
  // without a feed: "hi" and "yo" give "\n> hi\n> yo".
  for (const auto& line : splitLines(trimFeeds(m.Text))) quote += "\n> " + line;
  r.text = typed + "\n\nOn " + mailWhen(m.At, true) + ", " + m.From.N + " <" + m.From.A + "> wrote:" + quote;
  r.replyTo = m.ID;
  return r;
}

void mailView::load() {
  loading = true;
  // Each load takes a new number, and only the answer carrying the latest one is used. Moving from
  // inbox (1) to starred (2) drops answer 1 whether it comes before or after answer 2, and
  // `loading` stays set until 2 is in.
  uint64_t seq = ++loads_;
  std::string name = kBoxes[box];
  // The view may be closed while the request runs. The weak pointer lets it go, and the returned
  // action does nothing when `lock` finds it gone.
  std::weak_ptr<mailView> self = weak_from_this();
  a.async([self, seq, name, &b = a.b](const base::Context& c) -> tuiAction {
    auto r = b.MailThreads(c, name);
    return [self, seq, name, r = std::move(r)]() mutable {
      auto v = self.lock();
      // An answer for a box no longer shown is not this list: actions act on what is shown.
      if (!v || seq != v->loads_) return;
      v->loading = false;
      // A failure leaves the old threads and the selection in place; `draw` puts the error on a
      // row above them.
      if (!r) {
        v->err = r.error().text();
        return;
      }
      v->err.clear();
      v->threads = std::move(*r);
      // The new list may be shorter: with 3 threads a selection of 5 becomes 2. With none it
      // becomes -1, which is the row of mailbox names, a valid place for the cursor.
      v->sel = std::min<int64_t>(v->sel, static_cast<int64_t>(v->threads.size()) - 1);
      if (name == "inbox") {
        v->a.inbox = v->threads;
        v->a.buildSide();
      }
    };
  });
}

void mailView::openThread(const std::string& id) {
  std::weak_ptr<mailView> self = weak_from_this();
  a.async([self, id, &b = a.b](const base::Context& c) -> tuiAction {
    auto r = b.MailThread(c, id);
    return [self, id, r = std::move(r)]() mutable {
      auto v = self.lock();
      if (!v) return;
      if (!r) return v->a.say("mail: " + r.error().text());
      // The loaded list is changed in place, so the row loses its bold without another fetch.
      for (auto& t : v->threads)
        if (t.ID == id) t.Unread = false;
      v->shown(std::move(*r));
    };
  });
}

void mailView::shown(tuiMailFull t) {
  thread = std::move(t);
  // The lines kept by `threadLines` are tied to this number; without the step the previous
  // thread's text would still be drawn at the same width and palette.
  version_++;
  // Shows the end: the scroll is clamped to the last page when drawn.
  tscroll = 1 << 30;
  reply.reset();
}

// Ticked threads win over the selected one, which is used only when no loaded thread is ticked.
// Ticks are matched against the loaded list, so an id ticked in another mailbox and absent here is
// not acted on.
void mailView::act(const std::string& op) {
  std::vector<std::string> targets;
  for (const auto& t : threads)
    if (hasStr(ticked, t.ID)) targets.push_back(t.ID);
  if (targets.empty() && sel >= 0 && sel < static_cast<int64_t>(threads.size())) targets.push_back(threads[sel].ID);
  if (targets.empty()) return;
  std::weak_ptr<mailView> self = weak_from_this();
  a.async([self, targets, op, &b = a.b](const base::Context& c) -> tuiAction {
    base::Error e = b.MailAct(c, targets, op);
    return [self, targets, op, e] {
      auto v = self.lock();
      if (!v) return;
      // On failure the ticks stay, so the same action can be chosen again.
      if (e) return v->a.say("mail: " + e.text());
      // Only what was acted on: ticks made meanwhile stay.
      for (const auto& id : targets) removeStr(v->ticked, id);
      v->a.say(op + ": " + std::to_string(targets.size()));
      v->load();
    };
  });
}

void mailView::sendReply(const std::string& text) {
  if (!thread) return;
  // The reply is built before the request starts and copied into it, so opening another thread
  // meanwhile changes neither its recipient nor its quote.
  mailReply r = buildReply(*thread, text);
  if (r.to.empty() && thread->Messages.empty()) return;
  std::string id = thread->ID;
  std::weak_ptr<mailView> self = weak_from_this();
  a.async([self, r, id, text, &b = a.b](const base::Context& c) -> tuiAction {
    base::Error e = b.MailSend(c, {r.to}, r.subject, r.text, r.replyTo);
    return [self, r, id, text, e] {
      auto v = self.lock();
      if (!v) return;
      if (e) {
        v->a.say("mail: " + e.text());
        // The text typed is not lost: the editor opens again with it, on the same thread.
        if (v->thread && v->thread->ID == id && !v->reply) {
          v->reply.emplace();
          v->reply->setText(text);
        }
        return;
      }
      v->a.say("sent to " + r.to);
      // Fetches the thread again after sending, which also scrolls it to its end.
      v->openThread(id);
    };
  });
}

// Wraps the thread into styled lines and keeps them until the width, the palette or `version_`
// changes. The reference points into the cache, so it holds only until the next rebuild.
const std::vector<sline>& mailView::threadLines(int w) {
  const tuiPal& p = a.pal;
  if (!cache_.stale(w, p, version_)) return cache_.lines;
  auto& out = cache_.lines;
  out.clear();
  if (thread) {
    for (const auto& m : thread->Messages) {
      out.push_back({{{m.From.N.empty() ? m.From.A : m.From.N, {p.acc, 0, attrBold}},
                      {"  " + mailWhen(m.At, false), {p.dim, 0, 0}}},
                     0});
      for (auto& piece : wrapText(trimFeeds(m.Text), w - 4)) {
        // The colour has to be chosen before the next statement moves the text out of `piece`.
        tColor fg = piece.starts_with(">") ? p.dim : p.fg;
        out.push_back({{{std::move(piece), {fg, 0, 0}}}, 0});
      }
      out.push_back({});
    }
  }
  cache_.keep(w, p, version_);
  return out;
}

// Keys go to the innermost thing open: the reply editor, then the thread, then the list. Only Esc
// on the list returns true; Esc in the editor or the thread closes just that layer.
bool mailView::key(const tKey& k) {
  if (reply) {
    if (k.k == keyEnter) {
      std::string text(base::trimSpace(reply->text()));
      // Enter on a blank reply sends nothing and leaves the editor open.
      if (text.empty()) return false;
      reply.reset();
      sendReply(text);
    } else if (k.k == keyEsc) {
      reply.reset();
    } else {
      reply->key(k, true);
    }
    return false;
  }
  if (thread) {
    int half = paneH_ / 2;
    switch (k.k) {
      case keyEnter: reply.emplace(); break;
      case keyEsc:
      case keyLeft: thread.reset(); break;
      case keyUp:
      case keyWheelUp: tscroll = std::max(tscroll - 1, 0); break;
      case keyDown:
      // There is no upper bound here, because the number of lines depends on the width;
      // `drawThread` clamps the value at the next frame.
      case keyWheelDown: tscroll++; break;
      case keyPgUp: tscroll = std::max(tscroll - half, 0); break;
      case keyPgDn: tscroll += half; break;
      default: break;
    }
    return false;
  }
  int64_t n = static_cast<int64_t>(threads.size());
  bool onThread = sel >= 0 && sel < n;
  switch (k.k) {
    case keyRune:
      if (k.r == ' ' && onThread) toggleStr(ticked, threads[sel].ID);
      return false;
    case keyEnter:
      if (onThread) openThread(threads[sel].ID);
      return false;
    case keyEsc: return true;
    case keyUp:
      // Going up from thread 0 reaches -1, the row of mailbox names, where Left and Right change
      // the mailbox. On a thread, Right opens the action menu instead.
      if (sel >= 0) sel--;
      return false;
    case keyDown:
      if (sel < n - 1) sel++;
      return false;
    case keyLeft:
      if (sel == -1 && box > 0) {
        box--;
        load();
      }
      return false;
    case keyRight:
      if (sel == -1) {
        if (box < kBoxCount - 1) {
          box++;
          load();
        }
        return false;
      }
      {
        tuiMenu m;
        m.title = "Mail";
        m.anchor = static_cast<int>(sel + 4);
        std::weak_ptr<mailView> self = weak_from_this();
        // The menu keeps `op` as a bare pointer, which is sound because the calls below pass
        // string literals. The targets are worked out by `act` when an item is chosen, not when
        // the menu opens.
        auto item = [&](const char* label, const char* op, bool danger) {
          m.items.push_back({label, danger, [self, op] {
                               if (auto v = self.lock()) v->act(op);
                             }});
        };
        item("Archive", "archive", false);
        item("Mark read", "read", false);
        item("Mark unread", "unread", false);
        item("Star", "star", false);
        item("Move to inbox", "inbox", false);
        item("Trash", "trash", true);
        a.menu = std::move(m);
      }
      return false;
    default: return false;
  }
}

void mailView::draw(int x, int y, int w, int h, bool focused) {
  // Kept for `key`, whose page steps are half the height last drawn.
  paneH_ = h;
  if (thread) return drawThread(x, y, w, h, focused);
  const tuiPal& p = a.pal;
  int col = x + 2;
  for (int i = 0; i < kBoxCount && col < x + w; i++) {
    std::string name = upperFirst(kBoxes[i]);
    int left = x + w - col;
    if (i == box && sel == -1 && focused) col += a.scr.text(col, y, name, p.onAcc, p.acc, attrBold, left);
    else if (i == box) col += a.scr.text(col, y, name, p.hd, p.bg, attrBold | attrUnderline, left);
    else col += a.scr.text(col, y, name, p.dim, p.bg, 0, left);
    col += 2;
  }
  if (!a.mailAddr.empty()) {
    int aw = strWidth(a.mailAddr);
    a.scr.text(x + w - aw - 2, y, a.mailAddr, p.dim, p.bg, 0, aw);
  }
  a.scr.fill(x, y + 1, w, 1, 0x2500, {p.rule, p.bg, 0});
  int rows = h - 2;
  // Scrolls just far enough to keep the selection on the last row: with 10 rows and thread 12
  // selected, the list starts at 3 and shows 3 to 12.
  int64_t first = sel < rows ? 0 : sel - rows + 1;
  // An error shows on its own row above the list that stays loaded.
  int top = y + 2;
  if (!err.empty()) {
    a.scr.text(x + 2, top++, clip("! " + err, w - 4), p.bad, p.bg, 0, w - 4);
    rows--;
    // The error took a row, so the start is worked out again: thread 9 fitted in 10 rows from 0,
    // but in 9 rows the list must start at 1.
    first = sel < rows ? 0 : sel - rows + 1;
  } else if (threads.empty()) {
    a.scr.text(x + 2, top, clip(loading ? "loading\u2026" : "Nothing here.", w - 4), p.dim, p.bg, attrItalic, w - 4);
  }
  auto nowT = a.now();
  for (int64_t i = std::max<int64_t>(first, 0), row = top; i < static_cast<int64_t>(threads.size()) && row < y + h;
       i++, row++) {
    const tuiMailThread& t = threads[i];
    int at = static_cast<int>(row);
    std::string age = ago(nowT, static_cast<double>(t.At));
    int A = strWidth(age);
    tColor bg = p.bg;
    if (i == sel) {
      bg = p.sel;
      a.scr.fill(x, at, w, 1, ' ', {p.fg, p.sel, 0});
      if (focused) a.scr.set(x, at, 0x258C, {p.acc, p.sel, 0});
    }
    uint8_t strong = t.Unread ? attrBold : 0;
    a.scr.text(x + 2, at, hasStr(ticked, t.ID) ? "[x]" : "[ ]", p.acc, bg, 0, 3);
    a.scr.text(x + 6, at, clip(joined(t.People), 18), p.fg, bg, strong, 18);
    std::string subject = t.Subject + (t.N > 1 ? " (" + std::to_string(t.N) + ")" : "");
    // The subject gets what lies between column 25 and the age. With a width of 80 and an age of 2
    // cells that is 49 cells, columns 25 to 73, and the age starts at 77.
    int u = a.scr.text(x + 25, at, clip(subject, w - A - 29), p.hd, bg, strong, std::max(w - A - 29, 0));
    // The test guarantees the snippet at least 3 cells, enough for its separator. With 80 columns,
    // an age of 2 and a subject of 20, it gets 30.
    if (!t.Snippet.empty() && u + 30 < w - A)
      a.scr.text(x + 25 + u, at, clip(" \u00b7 " + t.Snippet, w - A - u - 28), p.dim, bg, 0, w - A - u - 28);
    a.scr.text(x + w - A - 1, at, age, p.dim, bg, 0, A);
  }
}

void mailView::drawThread(int x, int y, int w, int h, bool focused) {
  const tuiPal& p = a.pal;
  a.scr.text(x + 2, y, clip(thread->Subject, w - 4), p.hd, p.bg, attrBold, w - 4);
  a.scr.fill(x, y + 1, w, 1, 0x2500, {p.rule, p.bg, 0});
  const auto& lines = threadLines(w);
  int n = static_cast<int>(std::min<size_t>(lines.size(), 1 << 30));
  // The title and its rule take 2 rows, and an open reply 4 more (a rule and 3 editor rows). A
  // pane of 24 rows shows 22 lines of text, or 18 while replying.
  int L = std::max(reply ? h - 6 : h - 2, 0);
  // This is where the huge value set by `shown` becomes a real position: with 50 lines and 22 rows
  // it drops to 28, the last page. A text shorter than the pane gives 0.
  tscroll = std::max(std::min(tscroll, n - L), 0);
  // `tscroll` counts from the top, while `drawLines` is given the distance from the end: 50 lines,
  // 22 rows and a scroll of 5 leave 23.
  int fromBottom = std::max(n - L - tscroll, 0);
  drawLines(a, lines, x + 2, y + 2, w - 4, L, fromBottom);
  if (!reply) return;
  a.scr.fill(x, y + h - 4, w, 1, 0x2500, {p.rule, p.bg, 0});
  a.scr.text(x + 2, y + h - 4, clip(" Reply \u00b7 Enter send \u00b7 Esc cancel ", w - 4), p.dim, p.bg, 0, w - 4);
  a.scr.fill(x, y + h - 3, w, 3, ' ', {p.fg, p.compBg, 0});
  auto rows = reply->layout(w - 4);
  // Only the last 3 rows of a longer reply are shown: of 5 rows, those from index 2 on. The cursor
  // is placed only if its row is not above them.
  size_t from = rows.size() > 3 ? rows.size() - 3 : 0;
  for (size_t i = from; i < rows.size(); i++)
    a.scr.text(x + 2, y + h - 3 + static_cast<int>(i - from), clip(rows[i], w - 4), p.fg, p.compBg, 0, w - 4);
  if (focused && !a.menu) {
    auto [row, col] = reply->cursorRC(w - 4);
    if (row >= from) {
      a.scr.cursorX = std::min(x + 2 + col, a.scr.w - 1);
      a.scr.cursorY = y + h - 3 + static_cast<int>(row - from);
    }
  }
}

std::string mailView::hint() const {
  if (thread) return "\u2191\u2193 scroll \u00b7 Enter reply \u00b7 Esc list";
  return "\u2191\u2193 move \u00b7 Space tick \u00b7 Enter open \u00b7 \u2192 actions";
}

void tuiApp::openMail(const std::string& threadID) {
  // The view must be owned by a shared pointer, since its requests call `weak_from_this`.
  tuiTab& t = openSingleton(tabMail, "Mail", [this] { return std::make_shared<mailView>(*this); });
  auto v = std::dynamic_pointer_cast<mailView>(t.view);
  if (!v) return;
  // Opened again, the tab asks anew: the sidebar may already show threads its list has not.
  v->load();
  if (!threadID.empty()) v->openThread(threadID);
}

}  // namespace vxm
