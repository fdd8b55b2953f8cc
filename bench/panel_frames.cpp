// bench_panel: the per-frame cost of the side panel (capture, giving way, emission), the
// display reflow of agent output, the tab views (placement, the text laid out around them,
// their drawing) and the frame around them, on a 200 x 60 screen of agent
// output under a right panel with three tabs, against the same frame with the panel off (an
// embedded pane's frame). CPU time with the quad recorder as the device; with --gl, the frame
// built and presented under the OpenGL in use (Mesa llvmpipe under bench/panel.sh's Xvfb).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame_window.h"
#include "platgui/window.h"
#include "render/device.h"
#include "render/display.h"
#include "render/fonts.h"
#include "render/frame.h"
#include "render/look.h"
#include "render/panel.h"
#include "render/present.h"
#include "render/quads.h"
#include "render/views.h"
#include "render/winstate.h"
#include "term/term.h"

using namespace term;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class Tabs : public PanelSource {
 public:
  int tab_count() const override { return 3; }
  int active_index() const override { return 0; }
  PanelTab tab(int i, int) const override {
    PanelTab t;
    t.id = uint32_t(i + 1);
    t.busy = i == 1;
    t.label = i == 0 ? u"work:codex" : i == 1 ? u"work:cargo" : u"src:bash";
    t.term = term;
    t.in_view = i > 0 && views;
    return t;
  }
  const Term* term = nullptr;
  bool views = false;
  bool app_mode() const override { return false; }
};

// Agent output of every kind the reflow reads, 200 columns wide, repeated down the screen.
std::string agent_screen() {
  std::string para =
      "The build finished after the second attempt, and the remaining warnings come from the generated parser "
      "tables, which nobody\r\nedits by hand; I left them alone and only touched the lexer so that long names split.";
  std::string s;
  for (int k = 0; k < 6; k++) {
    s += para + "\r\n\r\n";
    s += "\xe2\x80\xa2 Ran cargo test --workspace --all-features -- --nocapture --test-threads=1 2>&1 | tail -n 40 "
         "| grep -v warning | sed -e s/foo/bar/ -e s/baz/qux/ > /tmp/out/of/the/long/run.txt\r\n";
    s += "  \xe2\x94\x94 running 12 tests from the parser crate and the lexer crate with the long names that "
         "run well past the panel's left edge on this screen of output from the agent\r\n";
    s += "    + 30 lines (ctrl+r to expand)\r\n\r\n\r\n";
    s += "\033[186GWorking 12s\r\n";
  }
  s += "\033[48;5;236m\033[K\r\n \xe2\x80\xba please rename the helper and keep the tests green while you are at "
       "it, then run the whole suite once more and tell me what changed in the timings\033[K\r\n\033[K\033[0m";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const bool gl = argc > 1 && std::strcmp(argv[1], "--gl") == 0;
  const int cols = 200, rows = 60, frames = gl ? 120 : 400;
  look_init();
  fontState().g_font = fontState().g_tfont = fontState().g_cf =
      font_by_key('a');  // Terminus 8 x 16 keeps 200 x 60 on the screen
  fontState().g_font_auto = 0;
  Tabs tabs;
  panelState().g_panel_source = &tabs;
  QuadRecorder recorder;
  plat::GuiWindow* win = nullptr;
  if (gl) {
    win = bench_window("bench_panel", cols * font_cell_w(fontState().g_font), rows * font_cell_h(fontState().g_font));
    if (!win) return 1;
  } else {
    gpuState().g_device = &recorder;
    winState().g_client_w = cols * font_cell_w(fontState().g_font);
    winState().g_client_h = rows * font_cell_h(fontState().g_font);
  }
  Term t{};
  term_init(&t, cols, rows);
  std::string screen = agent_screen();
  vt_feed(&t, screen.data(), screen.size());
  frameState().g_shown_tab.term = &t;

  bool writing = false;
  int fed = 0;
  auto frame = [&]() {
    if (writing) {
      // The agent writes: a letter then its erasure, so no frame shows the text of the one before.
      const char* step = fed++ % 2 == 0 ? "x" : "\b \b";
      vt_feed(&t, step, std::strlen(step));
    }
    double t0 = now_ms();
    render();
    r_flush();
    if (gl) gpuState().g_device->present();
    recorder.quads.clear();
    return now_ms() - t0;
  };
  auto series = [&](const char* what, int embed) {
    fontState().g_embed = embed;
    for (int i = 0; i < 5; i++) frame();
    std::vector<double> v;
    for (int i = 0; i < frames; i++) v.push_back(frame());
    bench_report(what, v);
  };
  std::printf("%s, %d x %d, %s\n", gl ? "OpenGL" : "quad recorder", cols, rows, "agent output, right panel, 3 tabs");
  series("frame, panel off", 1);
  series("frame, panel and display reflow on", 0);
  // The Settings card and mini views of the two other tabs over the same output.
  tabs.term = &t;
  tabs.views = true;
  viewsState().g_settings_open = 1;
  chrome_tv_open_tab(2);
  chrome_tv_open_tab(3);
  series("frame, panel, reflow, a card and two views", 0);
  writing = true;
  series("the same, the text changing every frame", 0);
  writing = false;
  if (fed % 2) vt_feed(&t, "\b \b", 3);
  if (!gl) {
    std::vector<double> views;
    for (int i = 0; i < frames; i++) {
      tab_layout();
      int top = 0, end = 0;
      panel_term_rows(&top, &end);
      chrome_prepare_display_internal(&t, panel_term_column(), top, end - top, 1);
      double t0 = now_ms();
      chrome_tv_prepare(&t);
      render_tvs_range(0, 6);
      r_flush();
      recorder.quads.clear();
      views.push_back(now_ms() - t0);
    }
    bench_report("views alone (placement, reflow, drawing)", views);
    int placed = 0;
    for (const TabView& v : viewsState().g_tvs) placed += v.placed;
    std::printf("views placed: %d\n", placed);
  }
  for (int s = 0; s < kViewSlots; s++) chrome_tv_close_slot(s);
  tabs.views = false;
  if (!gl) {
    fontState().g_embed = 0;
    std::vector<double> reflow, panel;
    int top = 0, end = 0;
    tab_layout();
    panel_term_rows(&top, &end);
    for (int i = 0; i < frames; i++) {
      double t0 = now_ms();
      chrome_prepare_display_internal(&t, panel_term_column(), top, end - top, 1);
      double t1 = now_ms();
      render_tabbar(winState().g_client_w, winState().g_client_h);
      r_flush();
      recorder.quads.clear();
      double t2 = now_ms();
      reflow.push_back(t1 - t0);
      panel.push_back(t2 - t1);
    }
    bench_report("display reflow alone", reflow);
    bench_report("panel alone (capture, placement, emission)", panel);
    std::printf("layouts in the display: %d, rejected layouts: %d\n",
                displayState().g_display ? displayState().g_display->layouts : -1, displayState().g_display_rejects);
  }
  frameState().g_shown_tab.term = nullptr;
  panelState().g_panel_source = nullptr;
  if (gl) {
    bench_window_end(win);
  }
  gpuState().g_device = nullptr;
  term_free(&t);
  return 0;
}
