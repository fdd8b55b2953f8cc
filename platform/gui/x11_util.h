// Xlib helpers the window, its events and the clipboard share.
#pragma once

#include <X11/Xlib.h>

struct SDL_Window;

namespace plat {

/// The X connection and window of an SDL window (nullptr when it is not on X11).
Display* x11Display(SDL_Window* w, Window* xid);

/// The atom of the message that tells a terminal window to read its settings again.
inline constexpr const char* kReloadAtomName = "_VEXMOOR_RELOAD";
/// That atom on a connection (interned once per connection).
Atom reloadAtom(Display* d);

}  // namespace plat
