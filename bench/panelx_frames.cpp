// bench_panelx: the panel's automatic placement search on a 200 x 60 screen of agent output
// (against its 11 ms cut-off), a 16-tab pane-grid frame at 240 x 70 against a one-tab frame,
// and a 1024 x 1024 kitty picture's first frame (its upload) and later ones. CPU time with the
// quad recorder; with --gl, frames built and presented under the OpenGL in use (Mesa llvmpipe
// under bench/panelx.sh's Xvfb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_window.h"
#include "platgui/window.h"
#include "render/device.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/grid.h"
#include "render/look.h"
#include "render/motion.h"
#include "render/panel.h"
#include "render/pictures.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "term/term.h"
#include "ui/grid_actions.h"

using namespace term;

namespace {

// Milliseconds on a monotonic clock whose zero point is arbitrary, so only the difference between
// two calls has a meaning.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One object answers both the panel and the pane grid, so both see the same terminals. An index is
// a position in terms, tab 0 is always the active one, and ids start at 1.
class Tabs : public PanelSource, public GridHost {
 public:
  int tab_count() const override { return int(terms.size()); }
  int active_index() const override { return 0; }
  PanelTab tab(int i, int) const override {
    PanelTab t;
    t.id = uint32_t(i + 1);
    t.label = u"work:bash";
    return t;
  }
  bool app_mode() const override { return false; }
  // term_free() runs on each Term before its unique_ptr deletes it. Pointers handed out by term()
  // die here, so g_shown_tab.term must be set again, or nulled, before the next frame().
  void clear() {
    for (auto& t : terms) term_free(t.get());
    terms.clear();
  }
  Term* term(int i) override { return terms[size_t(i)].get(); }
  bool resize_held(int) override { return false; }
  bool browser(int) override { return false; }
  void activate(int) override {}
  void refit() override {}
  void repaint() override {}
  // Held by pointer so that a Term keeps its address when the vector grows.
  std::vector<std::unique_ptr<Term>> terms;
};

// Agent output with fixed rows (command lines) running under a right-hand panel.
std::string agent_screen(int rows) {
  std::string s;
  for (int r = 1; r <= rows; r++) {
    // Every third row gets 109 characters of prose from column 1, so 20 of 60 rows have it and it
    // ends well short of column 176.
    if (r % 3 == 0) {
      s += "\033[" + std::to_string(r) +
           ";1HThe build finished after the second attempt, and the remaining warnings "
           "come from the generated parser tables";
    }
    // Each row has a command at column 176. With a two-digit row number it is 24 characters long
    // and ends at column 199, just inside a 200-column screen.
    s += "\033[" + std::to_string(r) + ";176H$ cargo test -p lexer " + std::to_string(r);
  }
  return s;
}

std::string kitty_picture(int w, int h) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string px(size_t(w) * size_t(h) * 4, '\0');
  // Four bytes a pixel: red and green vary, blue stays 0 and alpha is 255, so the picture is
  // opaque.
  for (size_t i = 0; i < px.size(); i += 4)
    px[i] = char(i / 4 % 251), px[i + 1] = char(i / 9 % 253), px[i + 3] = char(255);
  std::string b;
  for (size_t i = 0; i < px.size(); i += 3) {
    // Base64 by hand, three bytes to four characters, with missing bytes taken as 0. A 1024 x 1024
    // picture has 4194304 bytes, one more than a multiple of 3, so its last group ends in two '='
    // signs.
    uint32_t v = uint32_t(uint8_t(px[i])) << 16 | (i + 1 < px.size() ? uint32_t(uint8_t(px[i + 1])) << 8 : 0) |
                 (i + 2 < px.size() ? uint8_t(px[i + 2]) : 0);
    b += k[v >> 18 & 63];
    b += k[v >> 12 & 63];
    b += i + 1 < px.size() ? k[v >> 6 & 63] : '=';
    b += i + 2 < px.size() ? k[v & 63] : '=';
  }
  // The whole picture goes out as one escape sequence from the home position. It keeps the same
  // image id, 9, on every call.
  return "\033[H\033_Ga=T,f=32,q=2,i=9,c=60,r=30,s=" + std::to_string(w) + ",v=" + std::to_string(h) + ";" + b +
         "\033\\";
}

}  // namespace

int main(int argc, char** argv) {
  const bool gl = argc > 1 && std::strcmp(argv[1], "--gl") == 0;
  look_init();
  fontState().g_font = fontState().g_tfont = fontState().g_cf = font_by_key('a');  // Terminus 8 x 16
  fontState().g_font_auto = 0;
  Tabs tabs;
  panelState().g_panel_source = &tabs;
  gridState().g_grid_host = &tabs;
  QuadRecorder recorder;
  plat::GuiWindow* win = nullptr;
  const int gw = 240, gh = 70;
  if (gl) {
    win = bench_window("bench_panelx", gw * font_cell_w(fontState().g_font), gh * font_cell_h(fontState().g_font));
    if (!win) return 1;
  } else {
    // Without a window there is nothing to report a size, so the client area is written by hand
    // from the font's cell size.
    gpuState().g_device = &recorder;
    winState().g_client_w = gw * font_cell_w(fontState().g_font);
    winState().g_client_h = gh * font_cell_h(fontState().g_font);
  }
  // Times one frame: build, flush and, with --gl, present. The recorder's quads are dropped each
  // time so that the list doesn't grow from frame to frame; that clearing falls inside the
  // measured time.
  auto frame = [&]() {
    double t0 = now_ms();
    render();
    r_flush();
    if (gl) gpuState().g_device->present();
    recorder.quads.clear();
    return now_ms() - t0;
  };
  std::printf("%s\n", gl ? "OpenGL" : "quad recorder");

  // The placement search, 200 x 60.
  if (!gl) {
    auto t = std::make_unique<Term>();
    term_init(t.get(), 200, 60);
    std::string screen = agent_screen(60);
    vt_feed(t.get(), screen.data(), screen.size());
    tabs.terms.push_back(std::move(t));
    // The client area is one row taller than the terminal's 60. Size and look switches are set
    // before tab_layout() so that it works from them.
    winState().g_client_w = 200 * font_cell_w(fontState().g_font);
    winState().g_client_h = 61 * font_cell_h(fontState().g_font);
    lookState().g_tab_underlay = 1;
    lookState().g_dock_row = 0;
    tab_layout();
    // Snapshot and pinned cells are taken once, outside the loop, so the samples hold the search
    // alone.
    std::vector<Cell> snap = display_snapshot(tabs.terms[0].get());
    std::vector<uint8_t> pinned = display_pinned(tabs.terms[0].get(), snap);
    std::vector<double> v;
    int moved = 0;
    for (int i = 0; i < 60; i++) {
      // A fresh motion state for every round, so that no search starts from what the previous one
      // left behind and all 60 get the same input.
      motionState().g_chrome_motion = ChromeMotion{};
      const double t0 = now_ms();
      moved += chrome_motion_search(tabs.terms[0].get(), snap, pinned);
      v.push_back(now_ms() - t0);
    }
    bench_report("placement search, 200 x 60 (cut-off 11 ms)", v, 48);
    std::printf("searches deciding on a move: %d of %zu\n", moved, v.size());
    tabs.clear();
    // Back to 240 x 70 cells for the cases below, which share this client size.
    winState().g_client_w = gw * font_cell_w(fontState().g_font);
    winState().g_client_h = gh * font_cell_h(fontState().g_font);
  }

  // The pane grid: 16 tabs against one.
  for (int n : {1, 16}) {
    // Frees the previous round's terminals. No frame is drawn until g_shown_tab.term points at a
    // new one a few lines down.
    tabs.clear();
    for (int i = 0; i < n; i++) {
      auto t = std::make_unique<Term>();
      term_init(t.get(), 50, 16);
      std::string s = agent_screen(16);
      vt_feed(t.get(), s.data(), s.size());
      tabs.terms.push_back(std::move(t));
    }
    frameState().g_shown_tab.term = tabs.terms[0].get();
    // The grid is switched on with all n terminals in place, and only then refitted.
    panelState().g_pane_grid = 1;
    grid_refit();
    // Five untimed frames first, so that one-time work such as filling caches stays out of the
    // samples.
    for (int i = 0; i < 5; i++) frame();
    std::vector<double> v;
    for (int i = 0; i < (gl ? 60 : 200); i++) v.push_back(frame());
    bench_report(n == 1 ? "pane grid frame, 1 tab, 240 x 70" : "pane grid frame, 16 tabs, 240 x 70", v, 48);
    // Switched off again so that the picture frames further down don't go through the grid.
    panelState().g_pane_grid = 0;
  }

  // A 1024 x 1024 kitty picture: the first frame uploads it, later ones draw the texture.
  {
    tabs.clear();
    auto t = std::make_unique<Term>();
    term_init(t.get(), 200, 60);
    tabs.terms.push_back(std::move(t));
    frameState().g_shown_tab.term = tabs.terms[0].get();
    // An untimed frame of the empty terminal, so that the first picture sample doesn't also pay
    // for switching to this screen.
    frame();
    std::vector<double> first, later;
    for (int k = 0; k < (gl ? 8 : 20); k++) {
      // Without this reset a texture kept from the previous round could spare the upload, and the
      // first frame would no longer measure it.
      ktex_reset();
      std::string pic = kitty_picture(1024, 1024);
      // Building and feeding the escape sequence happen outside frame(), so their cost is in
      // neither result. Each round gives one first sample and ten later ones: 20 and 200 with the
      // recorder, 8 and 80 with --gl.
      vt_feed(tabs.terms[0].get(), pic.data(), pic.size());
      first.push_back(frame());
      for (int i = 0; i < 10; i++) later.push_back(frame());
    }
    bench_report("kitty 1024 x 1024, first frame (upload)", first, 48);
    bench_report("kitty 1024 x 1024, later frames", later, 48);
  }
  // The shared state lets go of the terminals and of tabs before they are freed.
  frameState().g_shown_tab.term = nullptr;
  panelState().g_panel_source = nullptr;
  gridState().g_grid_host = nullptr;
  tabs.clear();
  if (gl) {
    bench_window_end(win);
  }
  // Without --gl this points at recorder, a local of main, so it must not outlive this function.
  gpuState().g_device = nullptr;
  return 0;
}
