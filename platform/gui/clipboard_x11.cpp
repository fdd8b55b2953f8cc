// The clipboard and the PRIMARY selection: text through SDL; the clipboard's other formats
// (file lists, pictures) straight from the CLIPBOARD selection's owner over a connection of
// our own, since SDL reads only text.
#include <SDL2/SDL.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <mutex>

#include "platgui/window.h"
#include "x11_util.h"

namespace plat {

namespace {

std::mutex s_mu;
Window s_our_owner = 0;  // the window SDL owns the selection with after our last copy
Display* s_conn = nullptr;
Window s_requestor = 0;

bool ensureConnection() {
  if (s_conn) return true;
  s_conn = XOpenDisplay(nullptr);
  if (!s_conn) return false;
  s_requestor = XCreateSimpleWindow(s_conn, DefaultRootWindow(s_conn), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(s_conn, s_requestor, PropertyChangeMask);
  return true;
}

// Waits for an event of `type` on the requestor, at most until `deadline` (SDL ticks).
bool waitFor(int type, Atom prop, XEvent* out, Uint32 deadline) {
  for (;;) {
    while (XPending(s_conn) > 0) {
      XNextEvent(s_conn, out);
      if (out->type != type) continue;
      if (type == SelectionNotify) return true;
      if (type == PropertyNotify && out->xproperty.atom == prop && out->xproperty.state == PropertyNewValue)
        return true;
    }
    int left = int(deadline - SDL_GetTicks());
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(s_conn), POLLIN, 0};
    poll(&p, 1, left);
  }
}

// Reads and deletes the property; false when it is missing. `incr` tells an INCR transfer.
bool takeProperty(Atom prop, std::string* out, bool* incr) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(s_conn, s_requestor, prop, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success)
    return false;
  *incr = type == XInternAtom(s_conn, "INCR", False);
  if (!*incr && type != None && data) out->append(reinterpret_cast<char*>(data), count * size_t(format / 8));
  if (data) XFree(data);
  return type != None;
}

// A selection's text as SDL reads it (from its owner, or our own copy when we own it).
bool takeSdlText(SDL_bool (*has)(), char* (*get)(), std::string* out) {
  if (!has()) return false;
  char* t = get();
  if (!t) return false;
  *out = t;
  SDL_free(t);
  return !out->empty();
}

}  // namespace

bool guiSetClipboardText(GuiWindow* w, const char* utf8) {
  if (SDL_SetClipboardText(utf8) != 0) return false;
  // Remember which window SDL owns the selection with: asking ourselves over the other
  // connection would wait for an answer only this thread can give.
  Window xid = 0;
  if (Display* d = w ? x11Display(guiSdlWindow(w), &xid) : nullptr) {
    std::lock_guard lk(s_mu);
    s_our_owner = XGetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False));
  }
  return true;
}

bool guiClipboardText(std::string* out) { return takeSdlText(SDL_HasClipboardText, SDL_GetClipboardText, out); }

bool guiSetPrimaryText(const char* utf8) { return SDL_SetPrimarySelectionText(utf8) == 0; }

bool guiPrimaryText(std::string* out) {
  return takeSdlText(SDL_HasPrimarySelectionText, SDL_GetPrimarySelectionText, out);
}

bool guiClipboardFormat(GuiWindow*, const char* mime, std::string* out, int timeoutMs) {
  std::lock_guard lk(s_mu);
  out->clear();
  if (!ensureConnection()) return false;
  Atom clip = XInternAtom(s_conn, "CLIPBOARD", False);
  Window owner = XGetSelectionOwner(s_conn, clip);
  if (owner == None || (s_our_owner && owner == s_our_owner)) return false;
  Atom target = XInternAtom(s_conn, mime, False);
  Atom prop = XInternAtom(s_conn, "VEXMOOR_CLIP", False);
  XDeleteProperty(s_conn, s_requestor, prop);
  XConvertSelection(s_conn, clip, target, prop, s_requestor, CurrentTime);
  XFlush(s_conn);
  const Uint32 deadline = SDL_GetTicks() + Uint32(timeoutMs);
  XEvent e;
  if (!waitFor(SelectionNotify, prop, &e, deadline)) return false;
  if (e.xselection.property == None) return false;
  bool incr = false;
  if (!takeProperty(prop, out, &incr)) return false;
  if (!incr) return !out->empty();
  // A large transfer comes in pieces: each new value of the property is the next piece,
  // an empty one ends it.
  for (;;) {
    if (!waitFor(PropertyNotify, prop, &e, deadline + 5000)) {
      out->clear();
      return false;
    }
    size_t before = out->size();
    bool more = false;
    if (!takeProperty(prop, out, &more)) continue;
    XFlush(s_conn);
    if (out->size() == before) break;
  }
  return !out->empty();
}

}  // namespace plat
