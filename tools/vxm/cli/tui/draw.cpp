// One frame painted whole into the cell grid: the tab bar, the sidebar, the pane and the status
// line. The grid's own comparison decides what reaches the terminal.
#include <algorithm>

#include "chat.h"
#include "base/text.h"

namespace vxm {

namespace {

constexpr int32_t kRule = 0x2500, kBar = 0x2502, kTee = 0x252C, kUpLeft = 0x2518, kUpRight = 0x2514, kHalf = 0x258C,
                  kFoldedMark = 0x25B8;

int32_t firstRune(std::string_view s) { return static_cast<int32_t>(base::decodeRune(s).first); }

}  // namespace

// The pane's geometry is set before anything is drawn into it, and the menu comes last so that it
// lies on top.
void tuiApp::render() {
  int W = scr.w, H = scr.h;
  scr.clear(pal.fg, pal.bg);
  scr.cursorX = -1;
  // A quarter of the width, held between 24 and 34: W = 100 gives 25, so the pane starts at column
  // 26 and is 74 wide.
  sw = showSidebar() ? std::clamp(W / 4, 24, 34) : 0;
  // A sidebar nobody sees never holds the focus, also after a resize took it away.
  if (!sw && focus == focusSide) focus = focusPane;
  paneX = sw ? sw + 1 : 0;
  paneY = 2;
  paneW = sw ? W - sw - 1 : W;
  // Two rows belong to the tab bar and one to the status line.
  paneH = H - 3;
  drawTabs(sw);
  if (sw) {
    drawSide(sw, 2, H - 3);
    for (int y = 2; y <= H - 2; y++) scr.set(sw, y, kBar, {pal.rule, pal.bg, 0});
  }
  if (tuiTab* t = curTab(); t && t->chat) t->chat->draw(paneX, paneY, paneW, paneH, focus == focusPane);
  else if (t && t->view) t->view->draw(paneX, paneY, paneW, paneH, focus == focusPane);
  else drawEmpty();
  drawStatus(H - 1);
  if (menu) drawMenu();
}

void tuiApp::drawTabs(int side) {
  int W = scr.w;
  scr.fill(0, 0, W, 1, ' ', {pal.fg, pal.bar, 0});
  scr.fill(0, 1, W, 1, kRule, {pal.rule, pal.bg, 0});
  if (side) {
    int used = scr.text(1, 0, "vexmoor", pal.acc, pal.bar, attrBold, side - 2);
    if (!account.empty()) scr.text(1 + used, 0, " \u00b7 " + account, pal.dim, pal.bar, 0, side - 2 - used);
    scr.set(side, 0, kBar, {pal.rule, pal.bar, 0});
    scr.set(side, 1, kTee, {pal.rule, pal.bg, 0});
  }
  std::vector<std::string> labels;
  for (const auto& t : tabs) {
    std::string l = clip(t.title, 22);
    // Added after the clip, so a busy tab's label may be wider than 22.
    if (t.busy()) l = std::string(spinnerFrame(spin)) + " " + l;
    labels.push_back(" " + l + " ");
  }
  // The " + " entry sits one past the last tab, so its index equals tabs.size().
  labels.emplace_back(" + ");
  int64_t n = static_cast<int64_t>(labels.size());
  // The entry that has to stay in view: the one being chosen while the tab bar has the focus, else
  // the open tab. With no tab open the clamp below turns a negative index into 0.
  int64_t keep = focus == focusTabs ? tabSel : cur;
  keep = std::clamp<int64_t>(keep, 0, n - 1);
  int x0 = side ? side + 1 : 0;
  int64_t first = keep;
  // Finds the leftmost start from which everything up to `keep` fits, counting one separator per
  // label. With widths 10, 10, 10, room for 25 and keep = 2, starting at 0 needs 33 and at 1 needs
  // 22, so first = 1. If even `keep` alone is too wide, first stays at `keep`.
  for (int64_t i = 0; i <= keep; i++) {
    int total = 0;
    for (int64_t j = i; j <= keep; j++) total += strWidth(labels[j]) + 1;
    if (total <= W - x0) {
      first = i;
      break;
    }
  }
  if (first > 0) {
    scr.set(x0, 0, 0x2039, {pal.dim, pal.bar, 0});
    x0++;
  }
  int x = x0;
  for (int64_t i = first; i < n; i++) {
    int w = strWidth(labels[i]);
    // A label is drawn whole or not at all; the mark in the last column tells that more follow.
    if (x + w + 1 > W) {
      scr.set(W - 1, 0, 0x203A, {pal.dim, pal.bar, 0});
      break;
    }
    bool current = i == cur;
    bool lit = focus == focusTabs && i == tabSel;
    if (lit) scr.text(x, 0, labels[i], pal.onAcc, pal.acc, attrBold, w);
    else if (current) scr.text(x, 0, labels[i], pal.hd, pal.bg, attrBold, w);
    else scr.text(x, 0, labels[i], pal.dim, pal.bar, 0, w);
    // Blanks the rule under the current tab so that it opens into the pane, with corners on both
    // sides. Right beside the sidebar the left corner would break the sidebar's edge, so a plain
    // bar stands there.
    if (current) {
      scr.fill(x, 1, w, 1, ' ', {pal.fg, pal.bg, 0});
      scr.set(x - 1, 1, side && x - 1 == side ? kBar : kUpLeft, {pal.rule, pal.bg, 0});
      scr.set(x + w, 1, kUpRight, {pal.rule, pal.bg, 0});
    }
    scr.set(x + w, 0, kBar, {pal.rule, pal.bar, 0});
    x += w + 1;
  }
}

void tuiApp::drawSide(int side, int top, int height) {
  scr.fill(0, top, side, height, ' ', {pal.sideFg, pal.side, 0});
  int64_t count = static_cast<int64_t>(rows.size());
  // Moves the window only as far as the selection needs: with height 10, sideTop 0 and sideSel 12,
  // sideTop becomes 3.
  if (sideSel >= 0 && sideSel < sideTop) sideTop = sideSel;
  if (sideSel >= 0 && sideSel >= sideTop + height) sideTop = sideSel - height + 1;
  // After the list has shrunk, this pulls the window back so that no rows are left blank while
  // others are hidden above.
  sideTop = std::max<int64_t>(std::min<int64_t>(sideTop, count - height), 0);
  for (int i = 0; i < height && sideTop + i < count; i++) {
    const sideRow& r = rows[sideTop + i];
    int y = top + i;
    bool selected = sideTop + i == sideSel;
    tColor bg = selected ? pal.sideSel : pal.side;
    if (selected) scr.fill(0, y, side, 1, ' ', {pal.sideFg, bg, 0});
    tColor fg = r.faint ? pal.sideDim : pal.sideFg;
    if (selected && focus == focusSide) scr.set(0, y, kHalf, {pal.acc, bg, 0});
    if (r.kind == sideHeader) {
      int lw = scr.text(1, y, r.label, pal.sideDim, bg, attrBold, side - 2);
      if (r.folded) scr.set(1 + lw + 1, y, kFoldedMark, {pal.sideDim, bg, 0});
      int rw = strWidth(r.right);
      // The right-hand text is left out when it would crowd the label.
      if (!r.right.empty() && lw + rw + 3 < side) scr.text(side - 1 - rw, y, r.right, pal.acc, bg, attrBold, rw);
      continue;
    }
    if (r.kind == sidePerson) {
      scr.text(2, y, r.glyph, r.busy ? pal.termAcc : pal.sideDim, bg, 0, 1);
      scr.text(4, y, r.label, fg, bg, 0, side - 5);
      continue;
    }
    bool isNew = r.kind == sideNew;
    int railsW = scr.text(1, y, r.rails, pal.rule, bg, 0, side - 2);
    // The glyph takes the first rail column, and only when the rails are two blanks; otherwise it
    // would overwrite a line of the tree.
    if (r.rails == "  " && !r.glyph.empty()) scr.set(1, y, firstRune(r.glyph), {isNew ? pal.acc : pal.sideDim, bg, 0});
    std::string right = r.right;
    if (r.busy) right = std::string(spinnerFrame(spin));
    // Comes last, so the count of hidden children replaces the spinner; a busy folded row still
    // differs by its accent colour.
    if (r.folded && r.kids > 0) right = "+" + std::to_string(r.kids);
    int rw = strWidth(right);
    // Leaves one blank column before the right-hand text and one at the edge: side 25, rails 2 and
    // right 2 give room 18, so the label ends at column 20 and the right text fills 22 and 23.
    int room = right.empty() ? side - railsW - 2 : side - railsW - rw - 3;
    scr.text(1 + railsW, y, clip(r.label, room), isNew ? pal.acc : fg, bg, r.strong && !isNew ? attrBold : 0, room);
    if (!right.empty()) scr.text(side - 1 - rw, y, right, r.busy ? pal.acc : pal.sideDim, bg, 0, rw);
  }
}

void tuiApp::drawEmpty() {
  const std::string_view lines[] = {"No tab open.", "", "Enter on a session opens it; New chat starts one.",
                                    "Tab moves between the sidebar, the tabs and this pane."};
  int y = paneY + paneH / 3;
  for (size_t i = 0; i < 4; i++, y++) {
    if (lines[i].empty()) continue;
    // Centred, but never closer than two columns to the pane's left edge: a 12-column line in a
    // pane of 74 starts at 31.
    int off = (paneW - strWidth(lines[i])) / 2;
    if (off < 3) off = 2;
    if (i == 0) scr.text(paneX + off, y, lines[i], pal.hd, pal.bg, attrBold, paneW - 2);
    else scr.text(paneX + off, y, lines[i], pal.dim, pal.bg, 0, paneW - 2);
  }
}

void tuiApp::drawStatus(int row) {
  int W = scr.w;
  scr.fill(0, row, W, 1, ' ', {pal.dim, pal.bar, 0});
  const char* word = focus == focusSide ? "sidebar" : focus == focusTabs ? "tabs" : "pane";
  int ww = scr.text(1, row, word, pal.acc, pal.bar, attrBold, W - 2);
  int end = 1 + ww;
  if (!status.empty()) end += scr.text(1 + ww, row, "  " + status, pal.fg, pal.bar, 0, W - ww - 2);
  // An open menu takes the hint whatever has the focus, since its keys are the ones to explain.
  std::string hint =
      menu ? (menu->edit ? "Enter save \u00b7 Esc cancel" : "\u2191\u2193 choose \u00b7 Enter do \u00b7 Esc close")
      : focus == focusSide ? "\u2191\u2193 move \u00b7 Enter open \u00b7 Space fold \u00b7 \u2192 actions "
                             "\u00b7 Tab next"
      : focus == focusTabs ? "\u2190\u2192 switch \u00b7 Enter open \u00b7 Del close \u00b7 Tab next"
                           : paneHint();
  // Demands at least two blank columns after the status: end = 20 and a hint of 30 need W = 53,
  // and the hint then starts at 22.
  auto fits = [&](const std::string& t) { return end + strWidth(t) + 2 < W; };
  // The theme's id is the first to go when space is short; after that the hint is dropped whole,
  // not cut.
  if (!themeID.empty() && fits(hint + "  " + themeID)) hint += "  " + themeID;
  if (hint.empty() || !fits(hint)) return;
  int hw = strWidth(hint);
  scr.text(W - 1 - hw, row, hint, pal.dim, pal.bar, 0, hw);
}

std::string tuiApp::paneHint() const {
  if (cur < 0 || cur >= static_cast<int64_t>(tabs.size())) return {};
  if (tabs[cur].view) return tabs[cur].view->hint();
  if (!tabs[cur].chat) return {};
  const chatView& v = *tabs[cur].chat;
  // A selected block outranks a running turn, so the Esc shown is the one that leaves the
  // selection.
  if (v.sel >= 0) return "\u2191\u2193 blocks \u00b7 Space fold \u00b7 Esc input";
  if (v.busy) return "Enter send \u00b7 Esc stop";
  return "Enter send \u00b7 \\ Enter new line \u00b7 \u2191 transcript \u00b7 Esc back";
}

std::string tuiApp::termTitle() const {
  std::string t = cur >= 0 && cur < static_cast<int64_t>(tabs.size()) ? tabs[cur].title : "";
  if (t.empty()) t = "vexmoor";
  std::string out;
  for (size_t i = 0; i < t.size();) {
    auto [r, n] = base::decodeRune(std::string_view(t).substr(i));
    // At least one byte is consumed each round, so the loop ends even if decodeRune reports a
    // length of 0.
    size_t len = n ? n : 1;
    // Filtered before the clip, so the limit of 60 applies to what is left.
    if (!unsafeRune(static_cast<int32_t>(r))) out.append(t, i, len);
    i += len;
  }
  return clip(out, 60);
}

}  // namespace vxm
