#include "render/present.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platgui/gl.h"
#include "platgui/window.h"
#include "render/device.h"
#include "render/frame.h"
#include "render/pictures.h"
#include "render/quads.h"
#include "render/winstate.h"
#include "term/env.h"
#include "term/term.h"

namespace term {

namespace {

// Changes far apart are drawn and shown apart, up to this many rectangles a frame.
constexpr size_t kDamageBoxes = 4;

// The OpenGL device: the quad pipeline in the window's context. Where the window can show part
// of its back buffer and keep the rest, a frame's quads are held until the frame is complete,
// then drawn and shown only inside the few rectangles where they differ from the last frame's; the
// pixels outside it are still those of the frame before. Anything else the quads do not tell
// (atlas uploads, pictures, a new size or clear colour) draws the frame whole.
class GlDevice : public RenderDevice {
 public:
  GlDevice(plat::GuiWindow* w, plat::GlQuadPipeline* p) : window_(w), pipe_(p), partial_(plat::guiPartialPresent(w)) {}
  ~GlDevice() override { plat::glPipelineDestroy(pipe_); }
  void begin_frame(int w, int h, uint32_t rgb) override {
    w_ = w;
    h_ = h;
    clear_ = rgb;
    quads_.clear();
    in_frame_ = true;
    whole_ = pictures_ = false;
    if (!partial_) draw_whole();
    else if (w != last_w_ || h != last_h_) plat::guiFollowDrawableSize(window_);
  }
  bool draw(const QuadInstance* q, int n) override {
    // Between frames the back buffer holds the shown frame, which it must keep.
    if (partial_ && !in_frame_) return true;
    if (partial_) quads_.insert(quads_.end(), q, q + n);
    return !whole_ || plat::glDrawQuads(pipe_, q, n);
  }
  void upload_slot(int slot, const uint8_t* bm) override {
    // A slot may be given to another glyph: quads alike in both frames can show other ink. A slot
    // no quad shown or drawn so far samples cannot: every quad that will sample it is new, so
    // its changes are drawn, and a clock's new digit leaves the rest of the window alone.
    // A frame drawn whole already took the old ink where it drew it: nothing to look up.
    const bool stale = !(in_frame_ && whole_) && (!partial_ || samples(last_, slot) || samples(quads_, slot));
    if (stale && in_frame_) draw_whole();
    else if (stale) redraw_ = true;
    plat::glUploadAtlas(pipe_, slot % kSlotsPerRow * kSlotSize, slot / kSlotsPerRow * kSlotSize, kSlotSize, kSlotSize,
                        bm);
  }
  bool read_pixels(std::vector<uint8_t>& bgra, int& w, int& h) override {
    // A capture is of the frame drawn whole.
    draw_whole();
    w = w_;
    h = h_;
    return plat::glReadBackBuffer(pipe_, w_, h_, bgra);
  }
  uint32_t image_make(int w, int h, const uint8_t* rgba) override { return plat::glImageCreate(pipe_, w, h, rgba); }
  void image_free(uint32_t image) override { plat::glImageDestroy(pipe_, image); }
  bool draw_image(uint32_t image, const QuadInstance& q) override {
    draw_whole();
    pictures_ = true;
    return plat::glDrawImage(pipe_, image, &q);
  }
  uint32_t stream_image_make(int w, int h) override { return plat::glStreamImageCreate(pipe_, w, h); }
  bool stream_image_write(uint32_t image, int w, int h, const uint8_t* bgra) override {
    return plat::glStreamImageWrite(pipe_, image, w, h, bgra);
  }
  bool present() override {
    if (partial_ && !in_frame_) return !plat::glContextLost(pipe_);
    if (!partial_) {
      plat::guiSwap(window_);
    } else {
      std::vector<PixelRect> ds{PixelRect{0, 0, w_, h_}};
      if (!whole_) {
        // Pictures leave no quads behind: the frame after one is drawn whole too.
        const bool same_target = !redraw_ && !last_pictures_ && w_ == last_w_ && h_ == last_h_ && clear_ == last_clear_;
        if (same_target) ds = quads_damage_boxes(last_, quads_, w_, h_, kDamageBoxes);
        for (const PixelRect& d : ds) draw_inside(d);
      }
      for (const PixelRect& d : ds)
        if (!d.empty()) plat::guiPresentRect(window_, d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
    }
    in_frame_ = false;
    redraw_ = false;
    last_.swap(quads_);
    last_pictures_ = pictures_;
    last_w_ = w_;
    last_h_ = h_;
    last_clear_ = clear_;
    return !plat::glContextLost(pipe_);
  }
  /// The next frame is drawn and shown whole (the window lost what it showed).
  void redraw_whole() { redraw_ = true; }

 private:
  static bool samples(const std::vector<QuadInstance>& quads, int slot) {
    const int u = slot % kSlotsPerRow * kSlotSize, v = slot / kSlotsPerRow * kSlotSize;
    for (const QuadInstance& q : quads)
      if (q.u0 != kSolid && q.u0 >= u && q.u0 < u + kSlotSize && q.v0 >= v && q.v0 < v + kSlotSize) return true;
    return false;
  }
  // Clears and draws the frame's quads so far over the whole target; the rest of the frame is
  // drawn as it comes.
  void draw_whole() {
    if (whole_ || !in_frame_) return;
    whole_ = true;
    plat::glBeginFrame(pipe_, w_, h_, uint8_t(clear_ >> 16), uint8_t(clear_ >> 8), uint8_t(clear_));
    draw_all(quads_);
  }
  // Clears and draws the frame inside `d` only.
  void draw_inside(const PixelRect& d) {
    if (d.empty()) return;
    plat::glClipRect(pipe_, h_, d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0);
    plat::glBeginFrame(pipe_, w_, h_, uint8_t(clear_ >> 16), uint8_t(clear_ >> 8), uint8_t(clear_));
    // A quad wholly outside the rectangle would only be clipped away.
    inside_.clear();
    for (const QuadInstance& q : quads_)
      if (q.x0 < d.x1 && q.x1 > d.x0 && q.y0 < d.y1 && q.y1 > d.y0) inside_.push_back(q);
    draw_all(inside_);
    plat::glClipRect(pipe_, h_, 0, 0, 0, 0);
  }
  void draw_all(const std::vector<QuadInstance>& q) {
    for (size_t at = 0; at < q.size(); at += kMaxQuads)
      plat::glDrawQuads(pipe_, &q[at], int(std::min(q.size() - at, size_t(kMaxQuads))));
  }

  plat::GuiWindow* window_;
  plat::GlQuadPipeline* pipe_;
  const bool partial_;
  int w_ = 0, h_ = 0;
  uint32_t clear_ = 0;
  std::vector<QuadInstance> quads_, last_, inside_;  ///< this frame's, the shown frame's
  bool in_frame_ = false, whole_ = false, pictures_ = false;
  bool redraw_ = true, last_pictures_ = false;  ///< the first frame is drawn whole
  int last_w_ = 0, last_h_ = 0;
  uint32_t last_clear_ = 0;
};

GlDevice* s_gl = nullptr;
int s_library_ok = 0;
plat::GuiWindow* s_window = nullptr;

void set_timer(int id, int ms) {
  if (presenter().g_set_timer) presenter().g_set_timer(id, ms);
}

}  // namespace

uint64_t qpc_now() {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

double qpc_ms(uint64_t from, uint64_t to) { return double(int64_t(to - from)) / 1e6; }

void gfx_device_thread() { gfx_init_device(); }

int gfx_init_device() {
  std::string err;
  s_library_ok = plat::glLibraryAvailable(&err) ? 1 : 0;
  return s_library_ok;
}

int gfx_init_swapchain(plat::GuiWindow* window) {
  if (!s_library_ok || !window) return 0;
  presenter().g_tearing = termEnv().no_tearing ? 0 : 1;
  std::string err;
  if (!plat::guiGlContextCreate(window, presenter().g_tearing == 0, &err)) {
    std::fprintf(stderr, "vexmoor: OpenGL context: %s\n", err.c_str());
    return 0;
  }
  plat::GlQuadPipeline* p = plat::glPipelineCreate(&err);
  if (!p) {
    std::fprintf(stderr, "vexmoor: OpenGL pipeline: %s\n", err.c_str());
    return 0;
  }
  s_gl = new GlDevice(window, p);
  s_window = window;
  gpuState().g_device = s_gl;
  glyph_cache_reset();  // a new atlas holds none of the glyphs cached so far
  presenter().g_gfx_ready = 1;
  return 1;
}

void gfx_release() {
  // The pictures' textures go with the device.
  ktex_reset();
  if (gpuState().g_device == s_gl) gpuState().g_device = nullptr;
  delete s_gl;
  s_gl = nullptr;
  presenter().g_gfx_ready = 0;
}

void gfx_redraw_whole() {
  if (s_gl) s_gl->redraw_whole();
}

void r_resize() {
  // The default framebuffer takes the window's size by itself; an empty client area keeps
  // the old buffers, as there is nothing to draw into. What they held is not to be built on.
  gfx_redraw_whole();
}

bool write_bmp(const std::string& path, int w, int h, const std::vector<uint8_t>& bgra) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  uint8_t hdr[54] = {};
  auto put32 = [&](int at, uint32_t v) {
    for (int i = 0; i < 4; i++) hdr[at + i] = uint8_t(v >> (8 * i));
  };
  hdr[0] = 'B';
  hdr[1] = 'M';
  put32(2, uint32_t(w) * uint32_t(h) * 4 + 54);
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(-h));
  hdr[26] = 1;
  hdr[28] = 32;
  bool ok = std::fwrite(hdr, 1, 54, f) == 54 && std::fwrite(bgra.data(), 1, bgra.size(), f) == bgra.size();
  return (std::fclose(f) == 0) && ok;
}

void lat_finish() {
  if (!perfLog().g_lat_log || !perfLog().g_lat_line[0]) return;
  // No frame statistics here: the time on screen and the presentation mode are unknown.
  std::fprintf(perfLog().g_lat_log, "%s %.2f %d\n", perfLog().g_lat_line, -1.0, -1);
  std::fflush(perfLog().g_lat_log);
  perfLog().g_lat_line[0] = 0;
}

void perf_tick() {
  if (!perfLog().g_perf_log) return;
  uint64_t now = qpc_now();
  if (perfLog().g_pf.start == 0) {
    perfLog().g_pf.start = now;
    return;
  }
  double ms = qpc_ms(perfLog().g_pf.start, now);
  if (ms < 1000) return;
  if (perfLog().g_pf.bytes || perfLog().g_pf.frames) {
    double f = perfLog().g_pf.frames;
    std::fprintf(perfLog().g_perf_log,
                 "%7.0f ms  %9.2f MB/s  %5d reads  %4d fps  parse %6.1f ms  build %6.1f ms (%.2f/f)  present %6.1f ms "
                 "(%.2f/f)\n",
                 ms, double(perfLog().g_pf.bytes) / ms / 1000, int(perfLog().g_pf.reads), int(f * 1000 / ms),
                 perfLog().g_pf.parse_ms, perfLog().g_pf.build_ms, f ? perfLog().g_pf.build_ms / f : 0.0,
                 perfLog().g_pf.present_ms, f ? perfLog().g_pf.present_ms / f : 0.0);
  }
  std::fflush(perfLog().g_perf_log);
  perfLog().g_pf = PerfRecord{};
  perfLog().g_pf.start = now;
}

static std::string temp_dir() { return termEnv().temp.empty() ? "." : termEnv().temp; }

void gfx_open_logs() {
  if (termEnv().perf_log) perfLog().g_perf_log = std::fopen((temp_dir() + "/vexmoor-perf.txt").c_str(), "wb");
  if (termEnv().lat_log) perfLog().g_lat_log = std::fopen((temp_dir() + "/vexmoor-lat.txt").c_str(), "wb");
}

// The tab's first frame and its first visible character, for the new-tab log.
static void new_tab_timing() {
  const ShownTab* d = display_tab();
  if (!perfLog().g_lat_log || !perfLog().g_nt_t0 || !d || d->id != perfLog().g_nt_id) return;
  uint64_t now = qpc_now();
  if (perfLog().g_nt_shown < 0) perfLog().g_nt_shown = qpc_ms(perfLog().g_nt_t0, now);
  const Term* t = d->term;
  for (int r = 0; r < t->rows; r++)
    for (int c = 0; c < t->cols; c++)
      if (t->grid[t->alt][r][c].cp > 32) {
        if (FILE* f = std::fopen((temp_dir() + "/vexmoor-newtab.txt").c_str(), "ab")) {
          std::fprintf(f, "%.2f %.2f\n", perfLog().g_nt_shown, qpc_ms(perfLog().g_nt_t0, now));
          std::fclose(f);
        }
        perfLog().g_nt_t0 = 0;
        return;
      }
}

// Holds of the shown tab while its program catches up with a resize: true when the frame is
// put off (timer 1 is armed).
static bool resize_holds(const ShownTab* d) {
  if (!d || !d->holds) return false;
  TabHolds* h = d->holds;
  uint32_t now = term_tick();
  uint32_t base = presenter().g_put_off ? presenter().g_put_off : now;
  bool reflow = false, resize = false;
  if (h->reflow_hold) {
    if (d->term->cursor_on) h->reflow_hold = 0;
    else if (now - h->reflow_hold < 50) reflow = true;
    else h->reflow_hold = 0;
  }
  if (h->resize_pending && int32_t(base - h->resize_pending) >= 0 &&
      double(h->resize_pending) + h->resize_ms - double(base) < 8)
    resize = true;
  if (!reflow && !resize) return false;
  if (!presenter().g_put_off) presenter().g_put_off = now ? now : 1;
  if (now - presenter().g_put_off < uint32_t(reflow ? 50 : 8)) {
    set_timer(1, 2);
    return true;
  }
  return false;
}

// A tab the new-tab command just opened is shown once its shell drew the prompt, or after 49 ms.
static bool new_tab_hold(const ShownTab* d) {
  if (!d || !d->holds || !d->holds->new_tab) return false;
  TabHolds* h = d->holds;
  if (d->term->nmarks >= 1 && d->term->cx != 0) {
    h->new_tab = 0;
    set_timer(1, 0);
    return false;
  }
  if (term_tick() - h->new_tab <= 49) {
    set_timer(1, 2);
    return true;
  }
  h->new_tab = 0;
  set_timer(1, 0);
  return false;
}

void paint_now() {
  const ShownTab* d = display_tab();
  // A program drawing inside synchronized output gets up to about 200 ms to finish.
  if (d && d->term->sync && term_tick() - d->term->sync_tick <= 199) {
    set_timer(1, 20);
    return;
  }
  if (resize_holds(d) || new_tab_hold(d)) return;
  uint64_t t0 = qpc_now();
  if (perfLog().g_lat_key && perfLog().g_lat_out) perfLog().g_lat_render = t0;
  render();
  if (!presenter().g_snap_path.empty()) {
    r_flush();
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    if (gpuState().g_device && gpuState().g_device->read_pixels(px, w, h)) write_bmp(presenter().g_snap_path, w, h, px);
    presenter().g_snap_path.clear();
  }
  uint64_t t1 = qpc_now();
  r_flush();
  bool ok = gpuState().g_device ? gpuState().g_device->present() : true;
  uint64_t t2 = qpc_now();
  if (!ok) {
    // The device is gone: drop everything, start over with an empty glyph cache.
    quadList().g_ninst = 0;
    gfx_release();
    glyph_cache_reset();
    if (gfx_init_device() && s_window) gfx_init_swapchain(s_window);
  }
  presenter().g_presented++;
  presenter().g_put_off = 0;
  if (perfLog().g_perf_log) {
    perfLog().g_pf_last_build = qpc_ms(t0, t1);
    perfLog().g_pf_last_present = qpc_ms(t1, t2);
    perfLog().g_pf.build_ms += perfLog().g_pf_last_build;
    perfLog().g_pf.present_ms += perfLog().g_pf_last_present;
    perfLog().g_pf.frames++;
    perf_tick();
  }
  presenter().g_last_paint = qpc_now();
  new_tab_timing();
  if (perfLog().g_lat_log && perfLog().g_lat_key && perfLog().g_lat_out) {
    lat_finish();
    std::snprintf(perfLog().g_lat_line, sizeof perfLog().g_lat_line, "%.2f %.2f %.2f",
                  qpc_ms(perfLog().g_lat_key, perfLog().g_lat_out), qpc_ms(perfLog().g_lat_key, perfLog().g_lat_render),
                  qpc_ms(perfLog().g_lat_key, t2));
    perfLog().g_lat_pkey = perfLog().g_lat_key;
    perfLog().g_lat_pid = int64_t(presenter().g_presented);
    perfLog().g_lat_key = perfLog().g_lat_out = 0;
  }
}

}  // namespace term
