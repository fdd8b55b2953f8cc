// Typing holds: what the person is typing into a tab, the agent program's input box read off
// the screen, and the system's messages held in a per-tab queue until the person stops, then
// typed one by one by the tab's delivery task.
#include "base/text.h"
#include "deskhost/host.h"

namespace vxm {

namespace {

using namespace std::chrono_literals;
using wall = std::chrono::system_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall::now().time_since_epoch()).count();
}

// A default-constructed time point stands for "no key yet", so drafting does not measure a pause
// from the epoch.
bool isSet(wall::time_point t) { return t != wall::time_point{}; }

// A row is a rule when it holds nothing but horizontal lines, corners, tees and blanks, and at
// least 20 of its cells are lines. One letter disqualifies the row, so a rule with a title in it
// does not count, however long it is.
bool ruleRow(const gRow& row, int cols) {
  int lines = 0;
  for (int x = 0; x < cols && x < static_cast<int>(row.c.size()); x++) {
    switch (row.c[x].ch) {
      case 0x2500:
      case 0x2501: lines++; break;
      case 0:
      case ' ':
      case 0x251C:
      case 0x2524:
      case 0x256D:
      case 0x256E:
      case 0x256F:
      case 0x2570: break;
      default: return false;
    }
  }
  return lines >= 20;
}

// Values from 0x1000000 up carry a 24-bit colour in their low bytes. Equal parts below 208 count
// as grey: 0x1808080 gives 128, 128, 128 and is grey, while 0x1D0D0D0 gives 208 three times and is
// not.
bool greyColour(int32_t fg) {
  if (fg == 8 || (fg >= 232 && fg <= 255)) return true;
  if (fg >= 0x1000000) {
    int v = fg - 0x1000000;
    int r = (v >> 16) & 255, g = (v >> 8) & 255, b = v & 255;
    return r == g && g == b && r < 208;
  }
  return false;
}

bool dim(const gCell& c) { return (c.at & atFaint) || greyColour(c.fg); }

bool isPrompt(int32_t ch) { return ch == 0x276F || ch == '>' || ch == 0x203A || ch == '!' || ch == '#'; }

}  // namespace

// deskTabSend compares against this very value to tell "try later" from a real failure, so a
// refusal because of typing has to return it unchanged.
const base::Error errQueued = base::newError("queued: the person is typing");
const base::Error errNotSent = base::newError(
    "not sent: the session's input box still holds an earlier message that was typed but not submitted; nothing was "
    "added to it (send or clear that one in the session first)");

// ---- the person's keys

void deskDraft::keys(std::string_view b, wall::time_point now) {
  // Any key restarts the pause that drafting measures, even an arrow key that leaves the count as
  // it was.
  keyAt = now;
  for (unsigned char ch : b) {
    // Cleared for each byte, so the flag survives only if the last byte of the input submitted or
    // cleared the line: "x\r" leaves it set, "\rx" does not.
    ended = false;
    // The escape state lives in the object, so a sequence split over two calls is still
    // recognised. State 1 follows ESC, 2 is inside ESC [ up to its final byte, and 3 swallows the
    // one byte after ESC O.
    if (esc == 1) {
      if (ch == 'O') {
        esc = 3;
      } else if (ch == '[') {
        esc = 2;
        pseq.clear();
      } else {
        esc = 0;
      }
      continue;
    }
    if (esc == 2) {
      if (ch >= 0x40 && ch <= 0x7E) {
        // The markers around a bracketed paste arrive as ESC [ 200~ and ESC [ 201~, so pseq holds
        // "200" or "201" when the final ~ comes.
        std::string seq = pseq + static_cast<char>(ch);
        if (seq == "200~") paste = true;
        else if (seq == "201~") paste = false;
        esc = 0;
      } else if (pseq.size() < 16) {
        // Bytes past the sixteenth are dropped, which bounds the memory; the paste markers need
        // only three, and a longer sequence still ends at its final byte.
        pseq.push_back(static_cast<char>(ch));
      }
      continue;
    }
    if (esc == 3) {
      esc = 0;
      continue;
    }
    if (ch == 27) {
      esc = 1;
      continue;
    }
    // UTF-8 continuation bytes add nothing, so a character counts once by its lead byte. This
    // stands before the paste check so that pasted text is counted the same way.
    if (ch >= 0x80 && ch <= 0xBF) continue;
    // Inside a paste a line break is text, not a submit, so it must be handled before the test for
    // Enter below.
    if (paste) {
      n++;
      continue;
    }
    // Enter, line feed, Ctrl+C and Ctrl+U all leave the line empty, so the count starts over.
    if (ch == 13 || ch == 10 || ch == 3 || ch == 21) {
      n = 0;
      ended = true;
    } else if (ch == 8 || ch == 127) {
      if (n > 0) n--;
    } else if ((ch >= 0x20 && ch <= 0x7E) || ch >= 0xC0) {
      n++;
    }
  }
}

// Three sources in order of weight: a recent key means typing whatever the screen shows, then the
// box on the screen decides, and the key count serves only when no box is found. The caller holds
// draft.mu, since this may reset n.
bool deskDraft::drafting(wall::time_point now, const reader& box) {
  // After a submit or clear half a second is enough; otherwise the person may just be thinking
  // between words and gets three seconds.
  auto window = ended ? 500ms : 3000ms;
  if (isSet(keyAt) && now - keyAt < window) return true;
  if (box) {
    auto [text, found] = box();
    if (found) {
      if (!text.empty()) return true;
      // The count can drift from what the program really shows, so an empty box corrects it;
      // otherwise a stale count would hold messages back once the box is out of sight.
      n = 0;
      return false;
    }
  }
  return n > 0;
}

// The mark holds only while the box shows exactly the text left behind and no key came after it.
bool deskDraft::isStuck(const reader& box) {
  if (stuck.empty()) return false;
  auto [text, found] = box ? box() : std::pair<std::string, bool>{"", false};
  if (found && text == stuck && !(keyAt > stuckAt)) return true;
  // Other text in the box or a later key proves the mark outdated. With no box readable and no key
  // since, nothing is known, so it stays for the next look.
  if (found || keyAt > stuckAt) stuck.clear();
  return false;
}

// ---- the input box

std::pair<std::string, bool> inputBox(const termGrid* g) {
  if (!g) return {"", false};
  const gScreen& scr = g->screen();
  const int rows = std::min<int>(g->rows, static_cast<int>(scr.size()));
  const int cols = g->cols;
  std::vector<int> rules;
  // Collected from the bottom up, so the lowest matching pair of rules on the screen wins.
  for (int y = rows - 1; y >= 0; y--)
    if (ruleRow(scr[y], cols)) rules.push_back(y);
  for (size_t i = 0; i + 1 < rules.size(); i++) {
    int lower = rules[i], upper = rules[i + 1];
    // Neighbouring rules must enclose 1 to 15 rows: rules at rows 4 and 6 enclose one row, a
    // distance of 17 encloses 16 and is passed over.
    if (lower - upper < 2 || lower - upper > 16) continue;
    const gRow& first = scr[upper + 1];
    int at = -1;
    // Only the first cell that is neither blank nor a side border may be the prompt; a > further
    // along the row is ordinary text.
    for (int x = 0; x < cols && x < static_cast<int>(first.c.size()); x++) {
      int32_t ch = first.c[x].ch;
      if (ch == 0 || ch == ' ' || ch == 0x2502) continue;
      if (isPrompt(ch)) at = x;
      break;
    }
    if (at < 0) continue;
    std::string text;
    for (int y = upper + 1; y < lower; y++) {
      const gRow& row = scr[y];
      int n = std::min<int>(cols, static_cast<int>(row.c.size()));
      for (int x = y == upper + 1 ? at + 1 : 0; x < n; x++) {
        const gCell& c = row.c[x];
        if ((c.fl & (flCont | flPad)) || c.ch == 0x2502) continue;
        bool blank = c.ch == 0 || c.ch == ' ' || c.ch == 0xA0 || dim(c);
        // The cursor is drawn inverse over the first letter of a placeholder, which hides that
        // letter's dimness. The dim cell to its right gives it away, so it counts as blank too.
        if (!blank && (c.at & atInverse) && x + 1 < n && dim(row.c[x + 1])) blank = true;
        if (blank) text.push_back(' ');
        else base::appendRune(text, static_cast<char32_t>(c.ch));
      }
      // Keeps the last word of one row apart from the first word of the next; the surplus blanks
      // are folded below.
      text.push_back(' ');
    }
    std::string out;
    for (const auto& w : base::fields(text)) {
      if (!out.empty()) out.push_back(' ');
      out += w;
    }
    return {out, true};
  }
  return {"", false};
}

std::pair<std::string, bool> deskTab::inputText() {
  std::lock_guard g(gridMu);
  // The callers in typeTurn, deskTabSend and deskTabDeliver reach this with draft.mu held, so the
  // lock order is draft.mu first, then gridMu.
  screenUp(false);
  return inputBox(grid.get());
}

int64_t deskTab::activeAt() {
  // lastIn is in milliseconds, the result in seconds.
  int64_t a = lastIn.load() / 1000;
  std::shared_ptr<xdAgent> rec;
  int64_t last;
  {
    // Record and fallback time are copied under the lock, and the record is asked after its
    // release. Without a record, or when it reports no time, Last is used.
    std::lock_guard lk(mu);
    rec = ag;
    last = Last;
  }
  if (rec) {
    int64_t t = rec->lastActive(xdClock::now());
    if (t > 0) return std::max(a, t);
  }
  return std::max(a, last);
}

// ---- the writer

base::Error deskTabW::Write(std::string_view b) {
  auto n = p->Write(b);
  return n ? base::Error() : n.error();
}

base::Error deskTabW::typeTurn(std::string_view b) {
  // Held until the submit is over: deskTabKeys takes the same lock, so the person's keys cannot
  // land in the middle of the typed message.
  std::lock_guard lk(t->draft.mu);
  auto box = [tab = t] { return tab->inputText(); };
  // Must come before drafting, which would see the leftover text as a draft and answer errQueued,
  // and the message would wait behind it.
  if (t->draft.isStuck(box)) return errNotSent;
  if (t->draft.drafting(wall::now(), box)) return errQueued;
  std::shared_ptr<xdAgent> ag;
  {
    std::lock_guard g(t->mu);
    ag = t->ag;
  }
  if (!ag) return base::newError("not an agent session");
  auto [confirmed, err] = xdSubmit(*ag, *this, b, box);
  t->draft.sent = confirmed;
  if (auto* ns = base::as<errNotSubmitted>(err)) {
    // The text left in the box is what isStuck later compares with the screen.
    t->draft.stuck = ns->box();
    t->draft.stuckAt = wall::now();
  }
  return err;
}

// ---- the host's side

void deskHost::deskTabKeys(const std::shared_ptr<deskTab>& t, std::string b) {
  std::lock_guard lk(t->draft.mu);
  // Counted before the string is moved away, and under one lock with the forwarding, so typeTurn
  // cannot slip in between.
  t->draft.keys(b, wall::now());
  tabKeys(t, std::move(b));
}

void deskHost::draftWaiting(const std::shared_ptr<deskTab>& t) {
  int n, before;
  {
    std::lock_guard lk(t->draft.mu);
    n = static_cast<int>(t->draft.q.size());
    before = t->draft.told;
    // Remembering the reported count means the app hears only changes; queueing a duplicate sends
    // nothing.
    t->draft.told = n;
  }
  if (n == before || !out) return;
  ojson m;
  m["t"] = "h.tab.waiting";
  m["tab"] = t->ID;
  m["n"] = n;
  send(std::move(m));
}

std::pair<bool, base::Error> deskHost::deskTabSend(const std::shared_ptr<deskTab>& t, std::shared_ptr<ptyProc> p,
                                                   const std::string& text) {
  t->lastIn.store(nowMs());
  auto box = [t] { return t->inputText(); };
  // Runs with draft.mu held by the caller. A text already waiting is not added again.
  auto enqueue = [&] {
    auto& q = t->draft.q;
    if (std::find(q.begin(), q.end(), text) == q.end()) q.push_back(text);
  };
  bool waiting;
  {
    std::lock_guard lk(t->draft.mu);
    if (t->draft.isStuck(box)) return {false, errNotSent};
    waiting = !t->draft.q.empty();
    if (waiting) enqueue();  // never ahead of the messages already waiting
  }
  if (!waiting) {
    std::shared_ptr<xdAgent> ag;
    {
      std::lock_guard lk(t->mu);
      ag = t->ag;
    }
    if (!ag) return {false, base::newError("not an agent session")};
    deskTabW w(t, p);
    base::Error err = xdInput(*ag, w, "send", text);
    // Only errQueued leads to the queue. A first value of true therefore means "waiting", and
    // false means sent or failed, as the error says.
    if (!(err == errQueued)) return {false, err};
    // The lock was released for xdInput because typeTurn takes it itself.
    std::lock_guard lk(t->draft.mu);
    enqueue();
  }
  draftWaiting(t);
  bool start;
  {
    std::lock_guard lk(t->draft.mu);
    // Test and set under one lock, so a tab has at most one delivery task.
    start = !t->draft.busy;
    t->draft.busy = true;
  }
  if (start) tasks.go([this, t](const base::Context&) { deskTabDeliver(t); });
  return {true, {}};
}

void deskHost::deskTabDeliver(const std::shared_ptr<deskTab>& t) {
  auto box = [t] { return t->inputText(); };
  for (;;) {
    // The host's context ends the wait early when it shuts down; the queue then waits on.
    if (ctx.waitFor(200ms)) {
      std::lock_guard lk(t->draft.mu);
      t->draft.busy = false;
      return;
    }
    bool typing;
    std::string next;
    {
      std::lock_guard lk(t->draft.mu);
      // Finding the queue empty and clearing busy share one lock. Otherwise a message queued in
      // between would see busy still set, start no task and be left lying.
      if (t->draft.q.empty()) {
        t->draft.busy = false;
        return;
      }
      typing = t->draft.drafting(wall::now(), box);
      // A copy; the message keeps its place at the front until it is dealt with.
      next = t->draft.q.front();
    }
    if (!tab(t->ID)) {
      size_t dropped;
      std::string title;
      {
        std::lock_guard lk(t->draft.mu);
        dropped = t->draft.q.size();
        t->draft.q.clear();
        t->draft.busy = false;
        t->draft.told = 0;
      }
      {
        std::lock_guard lk(t->mu);
        title = t->Title;
      }
      errorf("{} closed with {} message(s) still waiting for the person to finish typing", title, dropped);
      return;
    }
    if (typing) continue;
    std::shared_ptr<ptyProc> p;
    std::shared_ptr<xdAgent> ag;
    std::string title;
    {
      std::lock_guard lk(t->mu);
      p = t->p;
      ag = t->ag;
      title = t->Title;
    }
    if (!p || !ag) continue;
    std::string state = ag->State(xdClock::now()).first;
    // The program is not at its normal input in these states, so the message stays queued for a
    // later round.
    if (state == "ask" || state == "setup") continue;
    deskTabW w(t, p);
    base::Error err = xdInput(*ag, w, "send", next);
    // Other errors, errQueued among them, leave the message in place and the loop tries again
    // after 200 ms. With errNotSubmitted the text already stands in the box, so a retry would type
    // it twice; it is logged and taken off.
    if (err && !base::as<errNotSubmitted>(err)) continue;
    if (err) errorf("{}: a waiting message was not sent: {}", title, err.text());
    {
      std::lock_guard lk(t->draft.mu);
      // The lock was free while typing, so the front is checked again before it is removed.
      if (!t->draft.q.empty() && t->draft.q.front() == next) t->draft.q.pop_front();
    }
    draftWaiting(t);
  }
}

}  // namespace vxm
