// One chat tab: the transcript built from the box's events, the turn in progress, the input
// and the slash commands typed into it. Only the loop's thread touches a view; the chat link's
// reader and the open call hand everything over as actions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "tui/lineedit.h"
#include "tui/markdown.h"
#include "tui/slash.h"

namespace vxm {

enum blockKind { blockUser = 0, blockText = 1, blockTool = 2, blockNote = 3, blockError = 4 };

struct chatBlock {
  using wall = std::chrono::system_clock;
  blockKind kind = blockText;
  std::string text, name, input, out, live;
  bool running = false, folded = false;
  std::optional<wall::time_point> t0, t1;
  std::vector<sline> cache;
  int cacheW = -1;
  int64_t cacheV = 0;
  bool draft = false;
  std::string hold;

  // A reply renders line by line as it grows: `md` holds its lines, `mdFresh` is false after
  // any change that is not an append, and `mdHold` says which text they were made from.
  mdLines md;
  bool mdFresh = false, mdHold = false, useMd = false;

  void stale() { cacheW = -1; }
  /// The text's content was replaced rather than extended.
  void replaced() {
    cacheW = -1;
    mdFresh = false;
  }
};

struct chatView {
  using wall = std::chrono::system_clock;

  chatView(tuiApp& app, std::string sessionID);

  tuiApp& a;
  std::string id;
  std::shared_ptr<tuiLink> link;
  bool opening = true;
  std::string err;
  std::vector<chatBlock> blocks;
  bool busy = false;
  wall::time_point turnT0{};
  std::string ladder;
  lineEdit input;
  int64_t scroll = 0;
  int64_t sel = -1;
  int64_t version = 0;
  int64_t slashSel = 0;
  std::vector<std::string> pending;
  int64_t turnStart = 0;
  /// A turn began and has not ended, replayed or live: after a replay it is running again.
  bool turnOpen = false;
  /// The tab is gone: a late open result closes its link at once.
  bool closed = false;
  /// Raised by every change to the blocks, so a frame can keep the last frame's layout.
  int64_t changes = 0;

  // ---- stream, events and sending ----
  void open(const std::shared_ptr<chatView>& self);
  void event(const tuiEvent& e);
  void send(const std::string& text);
  void cancel();
  /// The tab closes: the link goes with it.
  void close();

  // ---- transcript lines and drawing ----
  const std::vector<sline>& lines(chatBlock& b, int W);
  void draw(int x, int y, int w, int h, bool focused);
  /// One key of the pane; true when the focus should leave it.
  bool key(const tKey& k);
  void transcriptKey(const tKey& k);
  void toggle(int64_t i);
  /// The input's width and its rows on screen at a pane width.
  static int inputWidth(int w) { return std::max(w - 4, 4); }

  // ---- slash commands ----
  std::vector<const slashCmd*> slashMatches() const;
  bool runSlash(const std::string& text);
  void drawSlash(int x, int w, int inputRow, int transcriptRows);

  /// The tab that shows this view, or none.
  tuiTab* tab();

 private:
  // Where each block's lines begin among the display lines, as the last frame laid them out.
  struct layoutCache {
    int64_t changes = -1, version = -1;
    int W = -1;
    std::vector<int64_t> start;
  } layout_;
  base::CancelFunc stopEvents_;
  void apply(const tuiEvent& e);
  void endSelection();
  void dropDraft();
  chatBlock& append(blockKind kind, std::string text);
  chatBlock* runningTool();
  /// The session's label as the sidebar shows it.
  std::string label() const;
  void applyOpen(base::Result<std::pair<std::string, std::shared_ptr<tuiLink>>> r);
};

/// "⠋"... the spinner frame of a counter.
std::string_view spinnerFrame(int64_t spin);

}  // namespace vxm
