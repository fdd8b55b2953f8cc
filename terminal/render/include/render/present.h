// The graphics device and frame presentation: start-up of the OpenGL device, one frame per
// paint (with its holds), frame capture to BMP, device loss, and the diagnostic logs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {
struct GuiWindow;
}

namespace term {

/// Performance record (only while the performance log is open).
struct PerfRecord {
  uint64_t start;  ///< counter at the start of the current second; 0 = not started
  uint64_t bytes;
  uint32_t frames, reads;
  double parse_ms, build_ms, present_ms;
};

/// The performance and latency logs and their running figures.
struct PerfLog {
  PerfRecord g_pf{};
  double g_pf_last_build = 0, g_pf_last_present = 0;
  FILE* g_perf_log = nullptr;  ///< "vexmoor-perf.txt" while VEXMOOR_TERM_PERF is set
  FILE* g_lat_log = nullptr;   ///< "vexmoor-lat.txt" while VEXMOOR_TERM_LAT is set
  uint64_t g_lat_key = 0, g_lat_out = 0, g_lat_render = 0, g_lat_pkey = 0;
  char g_lat_line[128]{};
  int64_t g_lat_pid = 0;
  uint64_t g_nt_t0 = 0;
  double g_nt_shown = -1;
  int g_nt_id = 0;
};
inline PerfLog& perfLog() {
  static PerfLog s;
  return s;
}

/// Presentation: the graphics' readiness, the pending capture, the frame counters and the timer hook.
struct Presenter {
  int g_gfx_ready = 0;        ///< a context and pipeline exist; paint with the graphics
  int g_tearing = 0;          ///< 1: present without waiting for the display
  std::string g_snap_path{};  ///< a pending frame capture (UTF-8 path); empty when none
  uint32_t g_put_off = 0;     ///< tick the pending frame was first put off at; 0 = none
  uint64_t g_presented = 0;   ///< frames presented
  uint64_t g_last_paint = 0;  ///< counter value after the last frame
  /// Arms the window's retry timer (timer 1) for `ms` milliseconds, or stops it when `ms` is 0;
  /// set by the window.
  void (*g_set_timer)(int id, int ms) = nullptr;
};
inline Presenter& presenter() {
  static Presenter s;
  return s;
}

/// Thread body run by start-up before the window exists: gfx_init_device.
void gfx_device_thread();
/// 1 when the OpenGL library is there (what needs no window or context), else 0.
int gfx_init_device();
/// 1 when the window's context, program, buffers and atlas exist (sets g_gfx_ready), else 0.
int gfx_init_swapchain(plat::GuiWindow* window);
/// Releases the device objects (at exit or on loss).
void gfx_release();
/// Draws and shows the next frame whole, not only where it changed: for when the window lost
/// what it showed (uncovered, mapped, resized).
void gfx_redraw_whole();
/// Follows a size change of the window (the default framebuffer follows by itself).
void r_resize();
/// Composes, draws and presents one frame, or puts it off.
void paint_now();
/// Writes one performance line when a second has passed.
void perf_tick();
/// Completes the pending latency line.
void lat_finish();
/// Opens the diagnostic logs named by VEXMOOR_TERM_PERF and VEXMOOR_TERM_LAT in TEMP (or ".").
void gfx_open_logs();
/// The high-resolution counter and its frequency.
uint64_t qpc_now();
double qpc_ms(uint64_t from, uint64_t to);
/// Writes a 32-bit top-down BMP of BGRA rows; false when the file cannot be written.
bool write_bmp(const std::string& path, int w, int h, const std::vector<uint8_t>& bgra);

/// The error box shown when the graphics cannot start.
inline constexpr const char* kGfxStartError = "Couldn't start OpenGL 3.3.";
inline constexpr const char* kProductName = "Vexmoor";

}  // namespace term
