#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>

#include "platgui/window.h"

namespace plat {

struct GuiWindow {
  SDL_Window* sdl = nullptr;
  SDL_GLContext gl = nullptr;
  Display* embedDisplay = nullptr;  // the connection that made an embedded child window
  Window embedChild = 0;
  HitTestFn hit = nullptr;
  void* hitData = nullptr;
};

bool guiInit(std::string* err) {
  // The window is an X11 window (its class, its embedding); SDL_VIDEODRIVER may still say
  // otherwise.
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
    if (err) *err = SDL_GetError();
    return false;
  }
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  return true;
}

void guiQuit() { SDL_Quit(); }

static Display* x11Display(SDL_Window* w, Window* xid) {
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
    Window child =
        XCreateSimpleWindow(d, Window(spec.embedParent), 0, 0, unsigned(spec.width), unsigned(spec.height), 0, 0, 0);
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
  gw->sdl =
      SDL_CreateWindow(spec.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, spec.width, spec.height, flags);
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
  return true;
}

void guiSwap(GuiWindow* w) { SDL_GL_SwapWindow(w->sdl); }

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

void guiErrorBox(const char* title, const char* text) {
  std::fprintf(stderr, "%s\n", text);
  // Without a video connection there is nowhere to show a box; stderr has the text.
  if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}

}  // namespace plat
