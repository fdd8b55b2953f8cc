// The chat tab on screen: each block's styled lines (cached per width and palette), the rows
// of the transcript in view, the progress line, the input, and the keys that move through it.
#include <algorithm>

#include "base/text.h"
#include "box/box.h"
#include "chat.h"

namespace vxm {

namespace {

// The folds and kBodyMax count wrapped rows, so a narrower pane folds more text away.
constexpr int kUserFold = 4, kTextFold = 12, kBodyMax = 400, kInputRows = 8;
// These count lines of the source text instead, and toggle lets a block open or close only above
// them.
constexpr int64_t kUserFoldable = 6, kTextFoldable = 30;

constexpr const char* kSpinner[] = {"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
                                    "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"};

std::string hint(size_t more, bool space) {
  return "\u2026 " + std::to_string(more) + " more lines" + (space ? " (Space)" : "");
}

// An empty text counts as one line, and a newline at the end adds one more.
int64_t lineCount(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

std::string_view withoutTrailingNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Keeps an input of several lines on the one row of a tool's head.
std::string oneLine(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

}  // namespace

// The second remainder keeps the index in range for a negative spin: -1 gives 9.
std::string_view spinnerFrame(int64_t spin) { return kSpinner[((spin % 10) + 10) % 10]; }

// The result refers into the block and holds until that block is next rendered. A running block is
// rendered on each call, because its spinner, clock and live output change without a new version.
const std::vector<sline>& chatView::lines(chatBlock& b, int W) {
  const tuiPal& p = a.pal;
  if (b.cacheW == W && b.cacheV == version && !b.running) return b.useMd ? b.md.lines() : b.cache;
  b.cache.clear();
  b.useMd = false;
  // A finished step shows its fixed time and a running one the time so far. Without a start time
  // there is no text.
  auto elapsed = [&]() -> std::string {
    if (b.t0 && b.t1) return elapsedText(*b.t1 - *b.t0);
    if (b.running && b.t0) return elapsedText(a.now() - *b.t0);
    return {};
  };
  switch (b.kind) {
    case blockUser: {
      // Two columns are kept for the marker or the indent under it.
      auto rows = wrapText(b.text, W - 2);
      size_t more = 0;
      if (b.folded && rows.size() > static_cast<size_t>(kUserFold)) {
        // Ten rows leave four on screen, and the hint says that 6 are hidden.
        more = rows.size() - kUserFold;
        rows.resize(kUserFold);
      }
      for (size_t i = 0; i < rows.size(); i++)
        b.cache.push_back(sline{{seg{i == 0 ? "\u203a " : "  ", {p.acc, p.bubble, attrBold}},
                                 seg{std::move(rows[i]), {p.bubbleFg, p.bubble, 0}}},
                                p.bubble});
      if (more)
        b.cache.push_back(sline{
            {seg{"  ", {p.acc, p.bubble, attrBold}}, seg{hint(more, true), {p.bubbleFg, p.bubble, 0}}}, p.bubble});
      break;
    }
    case blockText: {
      // While text is still a shorter beginning of hold, hold is drawn in its place. The longer
      // text stays on screen until text catches up or departs from it.
      bool fromHold = !b.hold.empty() && b.text.size() < b.hold.size() && b.hold.starts_with(b.text);
      // The renderer starts over when its source switches between the two texts.
      if (!b.mdFresh || fromHold != b.mdHold) b.md.reset();
      b.mdFresh = true;
      b.mdHold = fromHold;
      const auto& md = b.md.update(p, fromHold ? b.hold : b.text, W);
      if (b.folded && md.size() > static_cast<size_t>(kTextFold)) {
        b.cache.assign(md.begin(), md.begin() + kTextFold);
        b.cache.push_back(sline{{seg{hint(md.size() - kTextFold, true), {p.dim, 0, attrItalic}}}, 0});
      } else {
        // A text shown whole is read straight from the renderer, with no copy in the cache.
        b.useMd = true;
      }
      break;
    }
    case blockTool: {
      std::string el = elapsed();
      int N = strWidth(b.name), E = strWidth(el);
      std::vector<seg> head;
      std::string mark = b.running ? std::string(spinnerFrame(a.spin)) : b.folded ? "\u25b8" : "\u25be";
      head.push_back(seg{mark + " ", {p.acc2, 0, 0}});
      head.push_back(seg{b.name, {p.acc2, 0, attrBold}});
      // The input is left out when hardly any room remains. With W = 80, a name of 4 columns and a
      // time of 5, it is clipped to 65, which still leaves space before the time.
      if (!b.input.empty() && W - N - E - 4 > 4)
        head.push_back(seg{"  " + clip(oneLine(b.input), W - N - E - 6), {p.dim, 0, 0}});
      int S = 0;
      for (const auto& s : head) S += strWidth(s.s);
      // Spaces push the time to the right edge. It is dropped if not even one space would fit
      // before it.
      if (!el.empty() && W >= S + E + 1) head.push_back(seg{std::string(W - E - S, ' ') + el, {p.dim, 0, 0}});
      b.cache.push_back(sline{std::move(head), 0});
      std::string body;
      if (b.running && !b.live.empty()) {
        auto ls = splitLines(withoutTrailingNewlines(stripTermEscapes(b.live)));
        // Only the last three lines of live output show, so ten lines start from index 7. This
        // holds for a folded block too.
        size_t from = ls.size() > 3 ? ls.size() - 3 : 0;
        for (size_t i = from; i < ls.size(); i++) body += (i > from ? "\n" : "") + ls[i];
      } else if (!b.folded) {
        body = std::string(withoutTrailingNewlines(stripTermEscapes(b.out)));
        // The head shows such an input clipped on one row, so an open block repeats it in full
        // above the output.
        if (b.input.find('\n') != std::string::npos)
          body = b.input + "\n\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\n" + body;
      }
      if (!body.empty()) {
        auto rows = wrapText(body, W - 4);
        size_t more = 0;
        // The limit bounds the cost of a huge output. Its hint names no key, as no key shows the
        // rest.
        if (rows.size() > static_cast<size_t>(kBodyMax)) {
          more = rows.size() - kBodyMax;
          rows.resize(kBodyMax);
        }
        if (more) rows.push_back(hint(more, false));
        for (auto& r : rows)
          b.cache.push_back(sline{{seg{"  \u2502 ", {p.rule, 0, 0}}, seg{std::move(r), {p.dim, 0, 0}}}, 0});
      }
      break;
    }
    case blockNote:
      for (auto& r : wrapText(b.text, W)) b.cache.push_back(sline{{seg{std::move(r), {p.dim, 0, attrItalic}}}, 0});
      break;
    case blockError:
      for (auto& r : wrapText(b.text, W - 2))
        b.cache.push_back(sline{{seg{"! ", {p.bad, 0, attrBold}}, seg{std::move(r), {p.bad, 0, 0}}}, 0});
      break;
  }
  // The key is stored after rendering and must match the test at the top.
  b.cacheW = W;
  b.cacheV = version;
  return b.useMd ? b.md.lines() : b.cache;
}

void chatView::draw(int x, int y, int w, int h, bool focused) {
  const tuiPal& p = a.pal;
  tScreen& scr = a.scr;
  int E = inputWidth(w);
  auto rowsOf = input.rows(E);
  int I = std::clamp(static_cast<int>(rowsOf.ranges.size()), 1, kInputRows);
  bool progress = busy || !ladder.empty();
  // The transcript gets what the input, the rule above it and the progress line leave. With h =
  // 30, one input row and a running reply, T is 27. It stays at least 1 in a very short pane.
  int T = std::max(h - I - (progress ? 2 : 1), 1);
  int W = std::max(w - 3, 8);

  // Where each block's lines start among the display lines; only the rows in view are drawn,
  // so a long transcript costs its block count per frame, not its line count.
  size_t n = blocks.size();
  // The last frame's layout holds while no block changed and none is running (a running step
  // is rendered anew every frame, and its line count with it).
  bool running = std::any_of(blocks.begin(), blocks.end(), [](const chatBlock& b) { return b.running; });
  // The size check also catches the first frame, when there is no layout yet.
  if (running || layout_.changes != changes || layout_.version != version || layout_.W != W ||
      layout_.start.size() != n + 1) {
    layout_.start.assign(n + 1, 0);
    int64_t at = 0;
    for (size_t i = 0; i < n; i++) {
      // Each user message but a leading one has a blank row before it. That row belongs to no
      // block's lines, only to the gap between two starts.
      if (blocks[i].kind == blockUser && i > 0) at++;
      layout_.start[i] = at;
      at += static_cast<int64_t>(lines(blocks[i], W).size());
    }
    layout_.start[n] = at;
    // The offsets are moved into the new value and back, so they are not copied.
    layout_ = {changes, version, W, std::move(layout_.start)};
  }
  const std::vector<int64_t>& start = layout_.start;
  int64_t C = start[n];
  std::vector<sline> extra;
  if (opening && C == 0) extra.push_back(sline{{seg{"opening the session\u2026", {p.dim, 0, attrItalic}}}, 0});
  if (!err.empty()) extra.push_back(sline{{seg{"! " + err, {p.bad, 0, 0}}}, 0});
  int64_t total = C + static_cast<int64_t>(extra.size());
  // B is the first line in view when scrolled fully down. scroll counts lines up from there, so 0
  // follows new output.
  int64_t B = total - T;
  if (sel >= 0 && sel < static_cast<int64_t>(n) && start[sel + 1] > start[sel]) {
    int64_t F = start[sel], L = start[sel] + static_cast<int64_t>(lines(blocks[sel], W).size()) - 1;
    if (L >= total - scroll) scroll = std::max<int64_t>(total - L - 1, 0);
    if (F < B - scroll) scroll = B - F;
  }
  scroll = std::clamp<int64_t>(scroll, 0, std::max<int64_t>(B, 0));
  int64_t first = std::max<int64_t>(B - scroll, 0);

  // The block holding the first line in view.
  size_t bi =
      static_cast<size_t>(std::upper_bound(start.begin(), start.begin() + static_cast<long>(n), first) - start.begin());
  // upper_bound gives the first block that starts after the line, so the one holding it is just
  // before. With no blocks C is 0, and the loop below reads only the extra lines.
  bi = bi > 0 ? bi - 1 : 0;
  for (int j = 0; j < T; j++) {
    int64_t li = first + j;
    if (li >= total) break;
    const sline* l = nullptr;
    int64_t blk = -1;
    if (li >= C) {
      l = &extra[static_cast<size_t>(li - C)];
    } else {
      while (bi + 1 < n && start[bi + 1] <= li) bi++;
      const auto& ls = lines(blocks[bi], W);
      int64_t k = li - start[bi];
      if (k < 0 || k >= static_cast<int64_t>(ls.size())) continue;  // the blank before a message
      l = &ls[static_cast<size_t>(k)];
      blk = static_cast<int64_t>(bi);
    }
    int row = y + j;
    // Without colours a line's own background is not filled in.
    tColor lbg = a.mono ? 0 : l->bg;
    if (lbg) scr.fill(x + 2, row, W, 1, ' ', {p.fg, lbg, 0});
    int cx = x + 2, end = x + W + 2;
    for (const seg& s : l->segs) {
      if (cx >= end) break;
      // A segment's own background wins, then the line's, then the pane's.
      tColor bg = s.st.bg ? s.st.bg : lbg ? lbg : p.bg;
      cx += scr.text(cx, row, s.s, s.st.fg, bg, s.st.attr, end - cx);
    }
    if (blk >= 0 && blk == sel) scr.set(x, row, 0x258C, {p.acc, p.bg, 0});
  }
  if (scroll > 0) {
    std::string more = " \u2193 " + std::to_string(scroll) + " more ";
    int mw = strWidth(more);
    scr.text(x + w - 1 - mw, y + T - 1, more, p.onAcc, p.acc, 0, mw);
  }
  // H is the first input row. The rule is drawn on the row above it, and the progress line above
  // that.
  int H = y + h - I;
  if (progress) {
    std::string line;
    if (busy) line = std::string(spinnerFrame(a.spin)) + " working " + elapsedText(a.now() - turnT0);
    if (!ladder.empty()) line += " \u00b7 " + ladder;
    scr.text(x + 2, H - 2, clip(line, w - 4), p.acc, p.bg, 0, w - 4);
  }
  scr.fill(x, H - 1, w, 1, 0x2500, {p.rule, p.bg, 0});
  if (a.sw > 0 && x > 0) scr.set(x - 1, H - 1, 0x251C, {p.rule, p.bg, 0});
  scr.fill(x, H, w, y + h - H, ' ', {p.fg, p.compBg, 0});
  auto [crow, ccol] = input.cursorRC(rowsOf, E);
  // Keeps the cursor's row in view as the last one shown: with row 9 and I = 8, v is 2 and rows 2
  // to 9 are drawn.
  size_t v = crow < static_cast<size_t>(I) ? 0 : crow - I + 1;
  // Only the rows in view are made into text: a long input costs its layout, not its drawing.
  for (int j = 0; j < I && v + j < rowsOf.ranges.size(); j++) {
    scr.text(x + 1, H + j, v + j == 0 ? "\u203a " : "  ", p.acc, p.compBg, attrBold, 2);
    scr.text(x + 3, H + j, input.rowText(rowsOf, v + j), p.fg, p.compBg, 0, E);
  }
  if (input.r.empty() && !focused) scr.text(x + 3, H, "Tab here to type", p.dim, p.compBg, attrItalic, E);
  // The cursor is left alone while a block is selected or a menu is open, since typing does not go
  // to the input then.
  if (focused && sel < 0 && !a.menu) {
    // A pane narrower than the input's least width keeps the cursor on the screen.
    scr.cursorX = std::min(x + 3 + ccol, scr.w - 1);
    scr.cursorY = std::min(H + static_cast<int>(crow - v), scr.h - 1);
  }
  // Drawn last because the list lies over the transcript rows.
  if (focused) drawSlash(x, w, H, T);
}

// Also returns the view to the newest lines.
void chatView::endSelection() {
  sel = -1;
  scroll = 0;
}

// Returns true only for Esc with nothing selected, listed or running, which tells the caller the
// key had no use here. Scrolling comes first, so it works in each of these states.
bool chatView::key(const tKey& k) {
  int half = std::max(a.paneH / 2, 1);
  switch (k.k) {
    case keyPgUp: scroll += half; return false;
    case keyPgDn: scroll = std::max<int64_t>(scroll - half, 0); return false;
    case keyWheelUp: scroll += 3; return false;
    case keyWheelDown: scroll = std::max<int64_t>(scroll - 3, 0); return false;
    default: break;
  }
  if (sel >= 0) {
    transcriptKey(k);
    return false;
  }
  auto list = slashMatches();
  // An open list takes Enter, Esc, Up and Down. Other keys fall through and edit the input, which
  // narrows or closes the list.
  if (!list.empty()) {
    int64_t m = static_cast<int64_t>(list.size());
    switch (k.k) {
      case keyEnter: {
        // Typing can shorten the list below the selected row, hence the limit.
        const slashCmd* row = list[static_cast<size_t>(std::min(slashSel, m - 1))];
        slashSel = 0;
        // A command with arguments is only completed. The space added closes the list, so the next
        // Enter runs the text as typed.
        if (!row->args.empty()) {
          input.setText(std::string(row->name) + " ");
          return false;
        }
        // Cleared before the command runs, because "/close" removes this view's own tab.
        input.setText("");
        runSlash(std::string(row->name));
        return false;
      }
      case keyEsc: input.setText(""); return false;
      case keyUp:
        if (slashSel > 0) slashSel--;
        return false;
      case keyDown:
        if (slashSel < m - 1) slashSel++;
        return false;
      default: break;
    }
  } else {
    slashSel = 0;
  }
  switch (k.k) {
    case keyEnter: {
      std::string text = input.text();
      // A backslash at the very end, with the cursor after it, turns Enter into a line break: the
      // backslash itself is replaced by the newline.
      if (!text.empty() && text.back() == '\\' && input.pos == input.r.size()) {
        input.r.back() = U'\n';
        return false;
      }
      if (base::trimSpace(text).empty()) return false;
      input.setText("");
      // A text whose first word is no command, such as "/etc/hosts", makes runSlash return false
      // and is sent as a message.
      if (!text.starts_with("/") || !runSlash(text)) send(text);
      return false;
    }
    case keyEsc:
      if (busy) {
        cancel();
        return false;
      }
      return true;
    case keyUp:
      // Up on the first input row leaves the input and selects the newest block. On lower rows it
      // moves the cursor.
      if (input.cursorRC(inputWidth(a.paneW)).first == 0 && !blocks.empty()) {
        sel = static_cast<int64_t>(blocks.size()) - 1;
        return false;
      }
      input.key(k, true);
      return false;
    default: input.key(k, true); return false;
  }
}

void chatView::transcriptKey(const tKey& k) {
  int64_t n = static_cast<int64_t>(blocks.size());
  // The selection may point past the end if blocks have gone since it was made.
  if (sel >= n) return endSelection();
  switch (k.k) {
    case keyRune:
      if (k.r == ' ') return toggle(sel);
      endSelection();
      // The typed character is passed on to the input, so starting to type loses nothing.
      input.key(k, true);
      return;
    case keyEnter:
      if (blocks[sel].kind == blockTool) return toggle(sel);
      return endSelection();
    case keyEsc:
    case keyEnd: return endSelection();
    case keyUp:
      if (sel > 0) sel--;
      return;
    case keyDown:
      // Down from the newest block leads back to the input.
      if (sel + 1 >= n) return endSelection();
      sel++;
      return;
    case keyHome: sel = 0; return;
    default: return;
  }
}

void chatView::toggle(int64_t i) {
  if (i < 0 || i >= static_cast<int64_t>(blocks.size())) return;
  chatBlock& b = blocks[i];
  // A user message needs at least 7 lines and a reply at least 31. A tool step can be toggled at
  // any length.
  bool can = b.kind == blockTool || (b.kind == blockUser && lineCount(b.text) > kUserFoldable) ||
             (b.kind == blockText && lineCount(b.text) > kTextFoldable);
  if (!can) return;
  b.folded = !b.folded;
  b.stale();
  // draw compares this count with its kept layout. Without the step it would go on using the line
  // offsets of the block's old height.
  changes++;
}

}  // namespace vxm
