// The terminal's window on SDL2: a borderless, resizable window of class "vexmoor" with an
// OpenGL 3.3 core context, its own caption zones, the screen's DPI and the error box.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct GuiWindow;

/// Starts SDL's video, timer and event parts; false (and the reason) when there is no display.
bool guiInit(std::string* err);
/// Stops SDL again.
void guiQuit();

struct GuiWindowSpec {
  const char* title = "Vexmoor";
  int width = 800, height = 600;  ///< client size in pixels
  bool hidden = false;
  /// The decimal XID of a parent window to embed the window in (0 = a top-level window).
  unsigned long embedParent = 0;
};

/// The DPI of the first display, 96 when it reports none (before any window exists).
int guiDisplayDpi();
/// Handles the pending window events for about `ms` milliseconds (lets a new window map).
void guiPumpEvents(int ms);

/// Makes the window (without a GL context). nullptr and the reason on failure.
GuiWindow* guiWindowCreate(const GuiWindowSpec& spec, std::string* err);
void guiWindowDestroy(GuiWindow* w);

/// Makes the window's OpenGL 3.3 core context current on this thread, with swap interval 0
/// (or 1 when `vsync`). False and the reason when the context cannot be made.
bool guiGlContextCreate(GuiWindow* w, bool vsync, std::string* err);
/// Shows the drawn back buffer.
void guiSwap(GuiWindow* w);

/// The drawable's size in pixels.
void guiClientSize(GuiWindow* w, int* width, int* height);
bool guiMaximized(GuiWindow* w);
/// The DPI of the window's display, 96 when the display reports none.
int guiDpi(GuiWindow* w);
/// The X window id (0 when not on X11).
unsigned long guiXid(GuiWindow* w);
/// The SDL window (for event routing by the window procedure).
struct SDL_Window* guiSdlWindow(GuiWindow* w);

/// The caption zones: answers for a client pixel what the pointer is over there.
enum class HitZone {
  Normal,
  Draggable,
  ResizeTop,
  ResizeTopLeft,
  ResizeTopRight,
  ResizeLeft,
  ResizeRight,
  ResizeBottom,
  ResizeBottomLeft,
  ResizeBottomRight
};
using HitTestFn = HitZone (*)(int x, int y, void* data);
/// Installs the caption hit test (SDL_SetWindowHitTest); false when the system cannot.
bool guiSetHitTest(GuiWindow* w, HitTestFn fn, void* data);

/// For an embedded window: takes the pending messages of the embedding app. Answers the
/// last look sent in a "_VEXMOOR_LOOK" client message (look index x 2 + dark), -2 when the
/// app asked the pane to close (WM_DELETE_WINDOW), -1 when nothing came.
int guiEmbedMessages(GuiWindow* w);

/// Arms one-shot timer `id` (0..15): after `ms` milliseconds an SDL user event of type
/// guiTimerEventType() with code `id` is queued for the window procedure. Arming it again
/// replaces the earlier one; `ms` 0 only stops it.
bool guiSetTimer(int id, int ms);
/// The SDL event type the timers post.
uint32_t guiTimerEventType();

/// Shows an error box titled `title` (best effort: there may be no display) and writes the
/// text to stderr.
void guiErrorBox(const char* title, const char* text);

}  // namespace plat
