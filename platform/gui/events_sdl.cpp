/*
 * Feeds the terminal its input and window events from SDL's queue. The waiting and the polling
 * reader both pass what they take from the queue through one conversion and drop what it refuses,
 * so callers see only events the terminal uses. Events posted by the program itself travel through
 * the same queue, under a type number registered at run time, and come out with the code and two
 * values they went in with. Modifiers, buttons and key codes are translated on the way into the
 * GUI_ and VK_ values.
 */
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>

#include "platgui/events.h"
#include "platgui/window.h"
#include "x11_util.h"

namespace plat {

namespace {

// The static registers the type once, on the first call from either the posting or the converting
// side, so both compare against the same number. C++ guards that first call if two threads make it
// together.
Uint32 userEventType() {
  static const Uint32 type = SDL_RegisterEvents(1);
  return type;
}

// KMOD_ALT covers both Alt keys, so the right one sets GUI_ALT and GUI_RALT together; code that
// must tell them apart has to test GUI_RALT.
int modsOf(Uint16 m) {
  int r = 0;
  if (m & KMOD_SHIFT) r |= GUI_SHIFT;
  if (m & KMOD_ALT) r |= GUI_ALT;
  if (m & KMOD_CTRL) r |= GUI_CTRL;
  if (m & KMOD_RALT) r |= GUI_RALT;
  return r;
}

int buttonOf(Uint8 b) {
  switch (b) {
    case SDL_BUTTON_LEFT: return GUI_LEFT;
    case SDL_BUTTON_MIDDLE: return GUI_MIDDLE;
    case SDL_BUTTON_RIGHT: return GUI_RIGHT;
    default: return -1;  // the extra buttons are not the terminal's
  }
}

// Unlike buttonOf, which gets one button's index, this takes a mask, and several buttons may be
// held at once.
int heldOf(Uint32 state) {
  int h = 0;
  if (state & SDL_BUTTON_LMASK) h |= GUI_HELD_LEFT;
  if (state & SDL_BUTTON_MMASK) h |= GUI_HELD_MIDDLE;
  if (state & SDL_BUTTON_RMASK) h |= GUI_HELD_RIGHT;
  return h;
}

// Turns one SDL event into ours; false for events the terminal has no use for.
bool convert(const SDL_Event& s, GuiEvent* e) {
  *e = GuiEvent{};
  switch (s.type) {
    case SDL_QUIT: e->kind = GuiEventKind::Quit; return true;
    case SDL_WINDOWEVENT:
      switch (s.window.event) {
        case SDL_WINDOWEVENT_CLOSE: e->kind = GuiEventKind::Close; return true;
        case SDL_WINDOWEVENT_EXPOSED: e->kind = GuiEventKind::Exposed; return true;
        case SDL_WINDOWEVENT_SIZE_CHANGED: {
          e->kind = GuiEventKind::Resized;
          SDL_Window* w = SDL_GetWindowFromID(s.window.windowID);
          // The drawable size is in pixels, the event's own numbers in window units; those serve
          // only when the id no longer names a window.
          if (w) SDL_GL_GetDrawableSize(w, &e->x, &e->y);
          else e->x = s.window.data1, e->y = s.window.data2;
          return true;
        }
        case SDL_WINDOWEVENT_MINIMIZED: e->kind = GuiEventKind::Minimized; return true;
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_MAXIMIZED: e->kind = GuiEventKind::Restored; return true;
        case SDL_WINDOWEVENT_FOCUS_GAINED: e->kind = GuiEventKind::FocusGained; return true;
        case SDL_WINDOWEVENT_FOCUS_LOST: e->kind = GuiEventKind::FocusLost; return true;
        case SDL_WINDOWEVENT_LEAVE: e->kind = GuiEventKind::Leave; return true;
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: e->kind = GuiEventKind::DisplayChanged; return true;
        default: return false;
      }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      e->kind = s.type == SDL_KEYDOWN ? GuiEventKind::KeyDown : GuiEventKind::KeyUp;
      // A key without a mapping gives 0 here, and the event is still delivered.
      e->key = guiVirtualKey(s.key.keysym.sym);
      e->mods = modsOf(s.key.keysym.mod);
      e->repeat = s.key.repeat != 0;
      return true;
    case SDL_TEXTINPUT:
      e->kind = GuiEventKind::Text;
      e->text = s.text.text;
      e->mods = modsOf(Uint16(SDL_GetModState()));
      return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      e->button = buttonOf(s.button.button);
      if (e->button < 0) return false;
      e->kind = s.type == SDL_MOUSEBUTTONDOWN ? GuiEventKind::MouseDown : GuiEventKind::MouseUp;
      e->x = s.button.x;
      e->y = s.button.y;
      e->clicks = s.button.clicks;
      e->mods = modsOf(Uint16(SDL_GetModState()));
      return true;
    case SDL_MOUSEMOTION:
      e->kind = GuiEventKind::MouseMove;
      e->x = s.motion.x;
      e->y = s.motion.y;
      e->held = heldOf(s.motion.state);
      e->mods = modsOf(Uint16(SDL_GetModState()));
      return true;
    case SDL_MOUSEWHEEL: {
      int notches = s.wheel.y;
      // A flipped wheel reports its sign reversed, so it is turned back: y = -1 flipped becomes 1
      // notch and a wheel value of 120.
      if (s.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
      if (notches == 0) return false;  // a sideways turn
      e->kind = GuiEventKind::Wheel;
      e->wheel = notches * 120;
      SDL_GetMouseState(&e->x, &e->y);
      e->mods = modsOf(Uint16(SDL_GetModState()));
      return true;
    }
    case SDL_DROPBEGIN: e->kind = GuiEventKind::DropBegin; return true;
    case SDL_DROPFILE:
      e->kind = GuiEventKind::DropFile;
      // SDL leaves the dropped name to the receiver, who must free it.
      if (s.drop.file) {
        e->text = s.drop.file;
        SDL_free(s.drop.file);
      }
      return true;
    case SDL_DROPTEXT:
      // The text is refused, but its string is still ours to free.
      if (s.drop.file) SDL_free(s.drop.file);
      return false;
    case SDL_DROPCOMPLETE: e->kind = GuiEventKind::DropComplete; return true;
    case SDL_SYSWMEVENT: {
      const XEvent& x = s.syswm.msg->msg.x11.event;
      if (x.type != ClientMessage || x.xclient.format != 32) return false;
      // Atoms belong to a display connection, so the comparison uses the one the message came
      // from.
      if (x.xclient.message_type != reloadAtom(x.xclient.display)) return false;
      e->kind = GuiEventKind::Reload;
      return true;
    }
    default: break;
  }
  // These two type numbers are known only at run time and cannot be case labels.
  if (s.type == guiTimerEventType()) {
    e->kind = GuiEventKind::Timer;
    e->code = s.user.code;
    return true;
  }
  if (s.type == userEventType()) {
    e->kind = GuiEventKind::User;
    e->code = s.user.code;
    e->a = reinterpret_cast<intptr_t>(s.user.data1);
    e->b = reinterpret_cast<intptr_t>(s.user.data2);
    return true;
  }
  return false;
}

}  // namespace

// A negative timeout waits without end. Otherwise it bounds the whole call, and refused events do
// not extend it: with 100 ms, one refused after 30 leaves 70 for the next wait. Zero still looks
// at the queue once.
bool guiWaitEvent(GuiEvent* e, int timeoutMs) {
  Uint32 start = SDL_GetTicks();
  for (;;) {
    SDL_Event s;
    int left = timeoutMs < 0 ? -1 : timeoutMs - int(SDL_GetTicks() - start);
    if (timeoutMs >= 0 && left < 0) return false;
    int got = left < 0 ? SDL_WaitEvent(&s) : SDL_WaitEventTimeout(&s, left);
    if (!got) {
      // A wait that returns empty too early is repeated with the time left.
      if (timeoutMs >= 0 && int(SDL_GetTicks() - start) >= timeoutMs) return false;
      continue;
    }
    if (convert(s, e)) return true;
  }
}

// Refused events are used up on the way to the first useful one; false means the queue ran empty.
bool guiPollEvent(GuiEvent* e) {
  SDL_Event s;
  while (SDL_PollEvent(&s))
    if (convert(s, e)) return true;
  return false;
}

bool guiPushUser(int code, intptr_t a, intptr_t b) {
  SDL_Event s{};
  s.type = userEventType();
  s.user.code = code;
  s.user.data1 = reinterpret_cast<void*>(a);
  s.user.data2 = reinterpret_cast<void*>(b);
  return SDL_PushEvent(&s) == 1;
}

// Pumping first brings in text the system has pending, so the flush catches that too; key events
// stay queued.
void guiDropQueuedText() {
  SDL_PumpEvents();
  SDL_FlushEvent(SDL_TEXTINPUT);
}

int guiKeyMods() { return modsOf(Uint16(SDL_GetModState())); }

// SDL's letter codes are lower-case ASCII and the virtual keys upper-case: 'c' (99) becomes 'A' +
// 2 = 67. Digits are equal in both.
int guiVirtualKey(int k) {
  if (k >= SDLK_a && k <= SDLK_z) return 'A' + (k - SDLK_a);
  if (k >= SDLK_0 && k <= SDLK_9) return k;
  if (k >= SDLK_F1 && k <= SDLK_F12) return VK_F1 + (k - SDLK_F1);
  switch (k) {
    case SDLK_BACKSPACE: return VK_BACK;
    case SDLK_TAB: return VK_TAB;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return VK_RETURN;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return VK_SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return VK_CONTROL;
    case SDLK_LALT:
    case SDLK_RALT: return VK_MENU;
    case SDLK_ESCAPE: return VK_ESCAPE;
    case SDLK_SPACE: return VK_SPACE;
    case SDLK_PAGEUP: return VK_PRIOR;
    case SDLK_PAGEDOWN: return VK_NEXT;
    case SDLK_END: return VK_END;
    case SDLK_HOME: return VK_HOME;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_UP: return VK_UP;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_INSERT: return VK_INSERT;
    case SDLK_DELETE: return VK_DELETE;
    // Punctuation goes by the character the layout gives the key, not by its place on the
    // keyboard.
    case SDLK_SEMICOLON: return VK_OEM_1;
    case SDLK_EQUALS: return VK_OEM_PLUS;
    case SDLK_COMMA: return VK_OEM_COMMA;
    case SDLK_MINUS: return VK_OEM_MINUS;
    case SDLK_PERIOD: return VK_OEM_PERIOD;
    case SDLK_SLASH: return VK_OEM_2;
    case SDLK_BACKQUOTE: return VK_OEM_3;
    case SDLK_LEFTBRACKET: return VK_OEM_4;
    case SDLK_BACKSLASH: return VK_OEM_5;
    case SDLK_RIGHTBRACKET: return VK_OEM_6;
    case SDLK_QUOTE: return VK_OEM_7;
    default: return 0;
  }
}

}  // namespace plat
