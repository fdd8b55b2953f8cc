#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platgui/window.h"
#include "x11_util.h"

namespace plat {

struct GuiWindow {
  SDL_Window* sdl = nullptr;
  SDL_GLContext gl = nullptr;
  Display* embedDisplay = nullptr;  // the connection that made an embedded child window
  Window embedChild = 0;
  HitTestFn hit = nullptr;
  void* hitData = nullptr;
  // GLX_MESA_copy_sub_buffer, when the context's display has it and no vsync was asked for.
  void (*copySubBuffer)(Display*, unsigned long, int, int, int, int) = nullptr;
  Display* glDisplay = nullptr;
  unsigned long glDrawable = 0;
};

bool guiInit(std::string* err) {
  // The window is an X11 window (its class, its embedding); SDL_VIDEODRIVER may still say
  // otherwise.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  // The terminal handles its own end-of-session signals (the saves come first).
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The click that brings the window the focus still counts (a caption button, a selection).
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
    if (err) *err = SDL_GetError();
    return false;
  }
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return true;
}

void guiQuit() { SDL_Quit(); }

namespace {

void (*gDisplayLost)() = nullptr;

// Xlib's own handler calls exit(), whose static destructors would wait on threads that serve
// a window that is gone; this one ends the process without them.
int displayLost(Display*) {
  if (gDisplayLost) gDisplayLost();
  std::_Exit(1);
}

}  // namespace

void guiOnDisplayLost(void (*fn)()) {
  gDisplayLost = fn;
  XSetIOErrorHandler(displayLost);
}

Display* x11Display(SDL_Window* w, Window* xid) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(w, &info) || info.subsystem != SDL_SYSWM_X11) return nullptr;
  if (xid) *xid = info.info.x11.window;
  return info.info.x11.display;
}

static void setClass(SDL_Window* w) {
  Window xid;
  Display* d = x11Display(w, &xid);
  if (!d) return;
  XClassHint hint;
  char name[] = "vexmoor";
  hint.res_name = name;
  hint.res_class = name;
  XSetClassHint(d, xid, &hint);
  // A round trip, not a flush: whoever looks at the window next (a launcher, a test) may do
  // so over another connection, which the server can serve before it reads ours.
  XSync(d, False);
}

static void setGlAttributes() {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
}

GuiWindow* guiWindowCreate(const GuiWindowSpec& spec, std::string* err) {
  setGlAttributes();
  auto* gw = new GuiWindow;
  if (spec.embedParent) {
    // A pane of the desktop app: our own X child of the app's socket, carrying the XEmbed
    // info so the socket maps it, handed to SDL for events and the GL context.
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      if (err) *err = "cannot open the X display";
      delete gw;
      return nullptr;
    }
    // No size given: the parent's client size (400 x 300 while that is empty).
    int width = spec.width, height = spec.height;
    if (width <= 0 || height <= 0) {
      XWindowAttributes pa{};
      width = 400;
      height = 300;
      if (XGetWindowAttributes(d, Window(spec.embedParent), &pa) && pa.width > 1 && pa.height > 1) {
        width = pa.width;
        height = pa.height;
      }
    }
    Window child = XCreateSimpleWindow(d, Window(spec.embedParent), 0, 0, unsigned(width), unsigned(height), 0, 0, 0);
    Atom info = XInternAtom(d, "_XEMBED_INFO", False);
    long data[2] = {0, 1};  // version 0, mapped
    XChangeProperty(d, child, info, info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(data), 2);
    XClassHint hint;
    char name[] = "vexmoor";
    hint.res_name = name;
    hint.res_class = name;
    XSetClassHint(d, child, &hint);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(d, child, &del, 1);
    XMapWindow(d, child);
    XSync(d, False);
    SDL_SetHint(SDL_HINT_VIDEO_FOREIGN_WINDOW_OPENGL, "1");
    gw->sdl = SDL_CreateWindowFrom(reinterpret_cast<void*>(child));
    if (!gw->sdl) {
      if (err) *err = SDL_GetError();
      XDestroyWindow(d, child);
      XCloseDisplay(d);
      delete gw;
      return nullptr;
    }
    gw->embedDisplay = d;
    gw->embedChild = child;
    // SDL listens to windows it did not make only for what it is told to select.
    if (Display* sd = x11Display(gw->sdl, nullptr))
      XSelectInput(sd, child,
                   KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       EnterWindowMask | LeaveWindowMask | FocusChangeMask | StructureNotifyMask | ExposureMask |
                       PropertyChangeMask);
    return gw;
  }
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (spec.hidden) flags |= SDL_WINDOW_HIDDEN;
  // A first window larger than the screen would be centred with its caption out of reach: it
  // takes at most the screen's usable area, centred in it.
  SDL_Rect r{SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, spec.width, spec.height};
  SDL_Rect b;
  if (SDL_GetDisplayUsableBounds(0, &b) == 0 && b.w > 0 && b.h > 0) {
    r.w = std::min(r.w, b.w);
    r.h = std::min(r.h, b.h);
    r.x = b.x + (b.w - r.w) / 2;
    r.y = b.y + (b.h - r.h) / 2;
  }
  gw->sdl = SDL_CreateWindow(spec.title, r.x, r.y, r.w, r.h, flags);
  if (!gw->sdl) {
    if (err) *err = SDL_GetError();
    delete gw;
    return nullptr;
  }
  setClass(gw->sdl);
  return gw;
}

void guiWindowDestroy(GuiWindow* w) {
  if (!w) return;
  if (w->gl) SDL_GL_DeleteContext(w->gl);
  if (w->sdl) SDL_DestroyWindow(w->sdl);
  if (w->embedDisplay) {
    XDestroyWindow(w->embedDisplay, w->embedChild);
    XCloseDisplay(w->embedDisplay);
  }
  delete w;
}

// Looks the copy up through the GL library SDL loaded: the program links no GLX of its own.
static void findCopySubBuffer(GuiWindow* w) {
  w->copySubBuffer = nullptr;
  using CurrentDisplayFn = Display* (*)();
  using CurrentDrawableFn = unsigned long (*)();
  using ExtensionsFn = const char* (*)(Display*, int);
  auto display = reinterpret_cast<CurrentDisplayFn>(SDL_GL_GetProcAddress("glXGetCurrentDisplay"));
  auto drawable = reinterpret_cast<CurrentDrawableFn>(SDL_GL_GetProcAddress("glXGetCurrentDrawable"));
  auto extensions = reinterpret_cast<ExtensionsFn>(SDL_GL_GetProcAddress("glXQueryExtensionsString"));
  auto copy = reinterpret_cast<decltype(w->copySubBuffer)>(SDL_GL_GetProcAddress("glXCopySubBufferMESA"));
  if (!display || !drawable || !extensions || !copy) return;
  Display* d = display();
  unsigned long drawn = drawable();
  if (!d || !drawn) return;
  // A GLX library hands out an entry for any name it is asked for: the display's list of
  // extensions says whether it works.
  const char* list = extensions(d, DefaultScreen(d));
  const std::string_view name = "GLX_MESA_copy_sub_buffer";
  bool found = false;
  for (std::string_view rest = list ? list : ""; !rest.empty() && !found;) {
    size_t end = rest.find(' ');
    found = rest.substr(0, end) == name;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!found) return;
  w->glDisplay = d;
  w->glDrawable = drawn;
  w->copySubBuffer = copy;
}

bool guiGlContextCreate(GuiWindow* w, bool vsync, std::string* err) {
  setGlAttributes();
  w->gl = SDL_GL_CreateContext(w->sdl);
  if (!w->gl) {
    if (err) *err = SDL_GetError();
    return false;
  }
  if (SDL_GL_MakeCurrent(w->sdl, w->gl) != 0) {
    if (err) *err = SDL_GetError();
    return false;
  }
  SDL_GL_SetSwapInterval(vsync ? 1 : 0);
  if (!vsync) findCopySubBuffer(w);
  return true;
}

void guiSwap(GuiWindow* w) { SDL_GL_SwapWindow(w->sdl); }

bool guiPartialPresent(GuiWindow* w) { return w && w->copySubBuffer; }

void guiPresentRect(GuiWindow* w, int x, int y, int width, int height) {
  int dw = 0, dh = 0;
  SDL_GL_GetDrawableSize(w->sdl, &dw, &dh);
  // GLX counts rows from the bottom.
  w->copySubBuffer(w->glDisplay, w->glDrawable, x, dh - y - height, width, height);
  XFlush(w->glDisplay);
}

void guiFollowDrawableSize(GuiWindow* w) {
  // Mesa reads the window's size again after a swap; making the context current anew is not
  // enough.
  SDL_GL_SwapWindow(w->sdl);
}

void guiClientSize(GuiWindow* w, int* width, int* height) { SDL_GL_GetDrawableSize(w->sdl, width, height); }

bool guiMaximized(GuiWindow* w) { return (SDL_GetWindowFlags(w->sdl) & SDL_WINDOW_MAXIMIZED) != 0; }

int guiDisplayDpi() {
  float ddpi = 0, hdpi = 0, vdpi = 0;
  if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) != 0 || hdpi <= 0) return 96;
  return int(hdpi + 0.5f);
}

void guiPumpEvents(int ms) {
  Uint32 end = SDL_GetTicks() + Uint32(ms);
  do {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
    SDL_Delay(2);
  } while (SDL_GetTicks() < end);
}

int guiDpi(GuiWindow* w) {
  float ddpi = 0, hdpi = 0, vdpi = 0;
  int display = SDL_GetWindowDisplayIndex(w->sdl);
  if (display < 0 || SDL_GetDisplayDPI(display, &ddpi, &hdpi, &vdpi) != 0 || hdpi <= 0) return 96;
  return int(hdpi + 0.5f);
}

unsigned long guiXid(GuiWindow* w) {
  Window xid = 0;
  if (!x11Display(w->sdl, &xid)) return 0;
  return xid;
}

SDL_Window* guiSdlWindow(GuiWindow* w) { return w->sdl; }

static SDL_HitTestResult hitThunk(SDL_Window*, const SDL_Point* p, void* data) {
  auto* w = static_cast<GuiWindow*>(data);
  switch (w->hit(p->x, p->y, w->hitData)) {
    case HitZone::Draggable: return SDL_HITTEST_DRAGGABLE;
    case HitZone::ResizeTop: return SDL_HITTEST_RESIZE_TOP;
    case HitZone::ResizeTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
    case HitZone::ResizeTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
    case HitZone::ResizeLeft: return SDL_HITTEST_RESIZE_LEFT;
    case HitZone::ResizeRight: return SDL_HITTEST_RESIZE_RIGHT;
    case HitZone::ResizeBottom: return SDL_HITTEST_RESIZE_BOTTOM;
    case HitZone::ResizeBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case HitZone::ResizeBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    case HitZone::Normal: break;
  }
  return SDL_HITTEST_NORMAL;
}

bool guiSetHitTest(GuiWindow* w, HitTestFn fn, void* data) {
  w->hit = fn;
  w->hitData = data;
  return SDL_SetWindowHitTest(w->sdl, fn ? hitThunk : nullptr, w) == 0;
}

int guiEmbedMessages(GuiWindow* w) {
  // Client messages sent to a window without an event mask go to the connection that made
  // it: the embed connection, not SDL's.
  if (!w->embedDisplay) return -1;
  Display* d = w->embedDisplay;
  Atom look = XInternAtom(d, "_VEXMOOR_LOOK", False);
  Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  int result = -1;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type != ClientMessage || e.xclient.format != 32) continue;
    if (e.xclient.message_type == look && result != -2) result = int(e.xclient.data.l[0]);
    if (e.xclient.message_type == protocols && Atom(e.xclient.data.l[0]) == del) result = -2;
    if (e.xclient.message_type == del) result = -2;
  }
  return result;
}

uint32_t guiTimerEventType() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

// The armed timers by id (touched on the UI thread only).
static SDL_TimerID s_timers[16];

static Uint32 timerFired(Uint32, void* param) {
  SDL_Event e{};
  e.type = guiTimerEventType();
  e.user.code = int(reinterpret_cast<intptr_t>(param));
  SDL_PushEvent(&e);
  return 0;  // one shot
}

bool guiSetTimer(int id, int ms) {
  if (id < 0 || id >= 16 || guiTimerEventType() == Uint32(-1)) return false;
  if (s_timers[id]) SDL_RemoveTimer(s_timers[id]);
  s_timers[id] = 0;
  if (ms <= 0) return true;
  s_timers[id] = SDL_AddTimer(Uint32(ms), timerFired, reinterpret_cast<void*>(intptr_t(id)));
  return s_timers[id] != 0;
}

static int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The window named by a WINDOW property (0 when there is none).
static Window windowProperty(Display* d, Window w, Atom prop) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window value = 0;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1)
    value = *reinterpret_cast<Window*>(data);
  if (data) XFree(data);
  return value;
}

// Whether a window manager runs: it names a check window on the root window, and that window
// names itself (a stale name left by one that ended does not).
static bool windowManagerRuns() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  // A check window that is gone answers BadWindow, which must not end the program.
  XErrorHandler before = XSetErrorHandler(ignoreXError);
  bool runs = false;
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
  if (check != None) {
    Window w = windowProperty(d, DefaultRootWindow(d), check);
    runs = w != 0 && windowProperty(d, w, check) == w;
  }
  XSync(d, False);
  XSetErrorHandler(before);
  XCloseDisplay(d);
  return runs;
}

void guiErrorBox(const char* title, const char* text) {
  std::fprintf(stderr, "%s\n", text);
  // Without a video connection there is nowhere to show a box, and without a window manager
  // nobody can close one (the program would wait on it for ever): stderr has the text.
  if (SDL_WasInit(SDL_INIT_VIDEO) && windowManagerRuns())
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}

Atom reloadAtom(Display* d) {
  // Few connections ever ask: the window's own and the clipboard's.
  static Display* seen[4];
  static Atom atoms[4];
  for (int i = 0; i < 4; i++)
    if (seen[i] == d) return atoms[i];
  Atom a = XInternAtom(d, kReloadAtomName, False);
  for (int i = 0; i < 4; i++)
    if (!seen[i]) {
      seen[i] = d;
      atoms[i] = a;
      break;
    }
  return a;
}

void guiSetTitle(GuiWindow* w, const char* utf8) {
  // SDL turns the title into the locale's encoding first and gives up on a character the
  // locale lacks (the C locale and the title's dash); both names are set as UTF-8 here.
  Window xid;
  Display* d = x11Display(w->sdl, &xid);
  if (!d) {
    SDL_SetWindowTitle(w->sdl, utf8);
    return;
  }
  Atom u8 = XInternAtom(d, "UTF8_STRING", False);
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
  const int n = int(std::strlen(utf8));
  XChangeProperty(d, xid, XInternAtom(d, "_NET_WM_NAME", False), u8, 8, PropModeReplace, bytes, n);
  XChangeProperty(d, xid, XA_WM_NAME, u8, 8, PropModeReplace, bytes, n);
  XFlush(d);
}

void guiSetMinimumSize(GuiWindow* w, int width, int height) { SDL_SetWindowMinimumSize(w->sdl, width, height); }

void guiWindowSize(GuiWindow* w, int* width, int* height) { SDL_GetWindowSize(w->sdl, width, height); }

bool guiMinimized(GuiWindow* w) { return (SDL_GetWindowFlags(w->sdl) & SDL_WINDOW_MINIMIZED) != 0; }

void guiShow(GuiWindow* w) { SDL_ShowWindow(w->sdl); }

void guiMinimize(GuiWindow* w) { SDL_MinimizeWindow(w->sdl); }

void guiToggleMaximize(GuiWindow* w) {
  if (guiMaximized(w)) SDL_RestoreWindow(w->sdl);
  else SDL_MaximizeWindow(w->sdl);
}

void guiRaise(GuiWindow* w) {
  if (guiMinimized(w)) SDL_RestoreWindow(w->sdl);
  SDL_RaiseWindow(w->sdl);
}

void guiWindowPosition(GuiWindow* w, int* x, int* y) { SDL_GetWindowPosition(w->sdl, x, y); }

// A kept rectangle may no longer suit the screens (a smaller screen, a monitor gone): like the
// system's own placement, a window no screen shows is brought onto the first one, and one
// whose caption would be above its screen's top is moved down to it. A window spanning two
// screens, or partly off one, stays where the person put it.
static void reachable(int& x, int& y, int w, int h) {
  const int n = SDL_GetNumVideoDisplays();
  int best = -1;
  long bestArea = 0;
  SDL_Rect b, win{x, y, w, h}, cut;
  for (int i = 0; i < n; i++) {
    if (SDL_GetDisplayUsableBounds(i, &b) != 0 || !SDL_IntersectRect(&win, &b, &cut)) continue;
    long area = long(cut.w) * cut.h;
    if (area > bestArea) best = i, bestArea = area;
  }
  if (best < 0) {
    if (SDL_GetDisplayUsableBounds(0, &b) != 0) return;
    x = b.x + std::max(0, (b.w - w) / 2);
    y = b.y + std::max(0, (b.h - h) / 2);
    return;
  }
  if (SDL_GetDisplayUsableBounds(best, &b) == 0 && y < b.y) y = b.y;
}

void guiPlace(GuiWindow* w, int x, int y, int width, int height, bool maximized) {
  reachable(x, y, width, height);
  SDL_SetWindowPosition(w->sdl, x, y);
  SDL_SetWindowSize(w->sdl, width, height);
  if (maximized) SDL_MaximizeWindow(w->sdl);
}

void guiTakeFocus(GuiWindow* w) {
  Window xid;
  Display* d = x11Display(w->sdl, &xid);
  if (!d) return;
  XSetInputFocus(d, xid, RevertToParent, CurrentTime);
  XFlush(d);
}

void guiBell(GuiWindow* w) {
  Display* d = w ? x11Display(w->sdl, nullptr) : nullptr;
  if (!d) return;
  XBell(d, 0);
  XFlush(d);
}

void guiFlash(GuiWindow* w) { SDL_FlashWindow(w->sdl, SDL_FLASH_UNTIL_FOCUSED); }

bool guiAsk(GuiWindow* w, const char* title, const char* text) {
  if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
  const SDL_MessageBoxButtonData buttons[] = {
      {SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT, 1, "OK"},
      {SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT, 0, "Cancel"},
  };
  SDL_MessageBoxData box{};
  box.flags = SDL_MESSAGEBOX_INFORMATION;
  box.window = w ? w->sdl : nullptr;
  box.title = title;
  box.message = text;
  box.numbuttons = 2;
  box.buttons = buttons;
  int hit = 0;
  if (SDL_ShowMessageBox(&box, &hit) != 0) return false;
  return hit == 1;
}

void guiSetPointer(GuiPointer p) {
  static SDL_Cursor* cursors[7];
  static int current = -1;
  int i = int(p);
  if (i == current) return;
  if (!cursors[i]) {
    static const SDL_SystemCursor ids[7] = {
        SDL_SYSTEM_CURSOR_ARROW,  SDL_SYSTEM_CURSOR_IBEAM,  SDL_SYSTEM_CURSOR_HAND,    SDL_SYSTEM_CURSOR_SIZEALL,
        SDL_SYSTEM_CURSOR_SIZEWE, SDL_SYSTEM_CURSOR_SIZENS, SDL_SYSTEM_CURSOR_SIZENWSE};
    cursors[i] = SDL_CreateSystemCursor(ids[i]);
    if (!cursors[i]) return;
  }
  SDL_SetCursor(cursors[i]);
  current = i;
}

static bool isTerminalWindow(Display* d, Window win) {
  XClassHint hint{};
  if (!XGetClassHint(d, win, &hint)) return false;
  bool yes = hint.res_class && std::strcmp(hint.res_class, "vexmoor") == 0;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return yes;
}

static bool hasClass(Display* d, Window win) {
  XClassHint hint{};
  if (!XGetClassHint(d, win, &hint)) return false;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return true;
}

int guiTellWindows(GuiWindow* self) {
  Window own = 0;
  Display* d = self ? x11Display(self->sdl, &own) : nullptr;
  if (!d) return 0;
  Atom reload = reloadAtom(d);
  // The top-level windows: the root's children, or, under a window manager that frames
  // them, the children of those frames. Panes inside other windows are never reached.
  std::vector<Window> tops;
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n; i++) {
    if (hasClass(d, kids[i])) {
      tops.push_back(kids[i]);
      continue;
    }
    Window r2, p2, *inner = nullptr;
    unsigned m = 0;
    if (XQueryTree(d, kids[i], &r2, &p2, &inner, &m))
      for (unsigned k = 0; k < m; k++) tops.push_back(inner[k]);
    if (inner) XFree(inner);
  }
  if (kids) XFree(kids);
  int told = 0;
  for (Window win : tops) {
    if (win == own || !isTerminalWindow(d, win)) continue;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = reload;
    e.xclient.format = 32;
    XSendEvent(d, win, False, NoEventMask, &e);
    told++;
  }
  XFlush(d);
  return told;
}

}  // namespace plat
