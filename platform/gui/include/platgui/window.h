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
/// Calls `fn` when the connection to the display breaks (its server ended, the session logged
/// out). Nothing may be drawn or asked of the display then; `fn` ends the process, and the
/// process ends with status 1 at once if it returns.
void guiOnDisplayLost(void (*fn)());

struct GuiWindowSpec {
  const char* title = "Vexmoor";
  int width = 800, height = 600;  ///< client size in pixels (an embedded window: 0 takes the parent's)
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
/// Whether the window can show a rectangle of the back buffer with guiPresentRect, which
/// leaves the back buffer as it was (a swap leaves it undefined). False without the means, or
/// with vsync asked for (a copy does not wait for the screen).
bool guiPartialPresent(GuiWindow* w);
/// Copies the rectangle at (x, y) from the top left, width x height pixels, of the back buffer
/// to the window, without a swap. Only when guiPartialPresent says so.
void guiPresentRect(GuiWindow* w, int x, int y, int width, int height);
/// Has the GL library take up a new size of the window before the next frame is drawn (without
/// swaps it keeps drawing at the old one). It swaps: for a back buffer that holds the frame the
/// window shows, the window shows the same again; the new back buffer holds nothing yet.
void guiFollowDrawableSize(GuiWindow* w);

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

/// Writes the text to stderr and shows it in an error box titled `title` when a window
/// manager runs on the display (without one nobody could close the box).
void guiErrorBox(const char* title, const char* text);

/// The window's title (shown by the taskbar and window switchers).
void guiSetTitle(GuiWindow* w, const char* utf8);
/// The smallest size the user can drag the window to.
void guiSetMinimumSize(GuiWindow* w, int width, int height);
/// The outer size of the window (the same as the client size: it has no system frame).
void guiWindowSize(GuiWindow* w, int* width, int* height);
bool guiMinimized(GuiWindow* w);
void guiShow(GuiWindow* w);
void guiMinimize(GuiWindow* w);
/// Maximises the window, or restores it when it is maximised.
void guiToggleMaximize(GuiWindow* w);
/// Brings the window to the front (restored when it was minimised) and gives it the focus.
void guiRaise(GuiWindow* w);
/// The window's position on the screen.
void guiWindowPosition(GuiWindow* w, int* x, int* y);
/// Puts the window at a position and size (its normal rectangle), then maximises it when asked.
void guiPlace(GuiWindow* w, int x, int y, int width, int height, bool maximized);
/// Takes the keyboard focus (an embedded pane when it is clicked).
void guiTakeFocus(GuiWindow* w);
/// The warning beep of the display.
void guiBell(GuiWindow* w);
/// Flashes the window's taskbar entry until the window gets the focus.
void guiFlash(GuiWindow* w);
/// Asks OK/Cancel in a box with a question: true for OK (false without a display).
bool guiAsk(GuiWindow* w, const char* title, const char* text);

/// Pointer shapes of the system.
enum class GuiPointer { Arrow, IBeam, Hand, SizeAll, SizeWE, SizeNS, SizeNWSE };
void guiSetPointer(GuiPointer p);

/// Sends the settings-reload message to every other top-level window of class "vexmoor" on
/// the display (the window manager's frames are looked through); how many got it.
int guiTellWindows(GuiWindow* self);

// The clipboard (the CLIPBOARD selection) and the PRIMARY selection.
/// Puts UTF-8 text on the clipboard.
bool guiSetClipboardText(GuiWindow* w, const char* utf8);
/// The clipboard's text; false when it holds none.
bool guiClipboardText(std::string* out);
/// Puts UTF-8 text in the PRIMARY selection (what a middle click pastes elsewhere).
bool guiSetPrimaryText(const char* utf8);
/// The PRIMARY selection's text; false when it holds none.
bool guiPrimaryText(std::string* out);
/// The clipboard's content in one format (a MIME type such as "text/uri-list" or
/// "image/png"), asked of its owner over a connection of our own; false when the owner has
/// none, answers nothing within `timeoutMs`, or the owner is this program.
bool guiClipboardFormat(GuiWindow* w, const char* mime, std::string* out, int timeoutMs);

}  // namespace plat
