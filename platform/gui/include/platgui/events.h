// The terminal window's events: SDL's events turned into one struct of our own, keys on the
// virtual-key numbers the terminal's key tables use, and wake-ups other threads post.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

/// Virtual keys, numbered as the Windows key codes the key tables were written against.
enum VirtualKey : int {
  VK_BACK = 0x08,
  VK_TAB = 0x09,
  VK_RETURN = 0x0D,
  VK_SHIFT = 0x10,
  VK_CONTROL = 0x11,
  VK_MENU = 0x12,
  VK_ESCAPE = 0x1B,
  VK_SPACE = 0x20,
  VK_PRIOR = 0x21,
  VK_NEXT = 0x22,
  VK_END = 0x23,
  VK_HOME = 0x24,
  VK_LEFT = 0x25,
  VK_UP = 0x26,
  VK_RIGHT = 0x27,
  VK_DOWN = 0x28,
  VK_INSERT = 0x2D,
  VK_DELETE = 0x2E,
  // '0'..'9' and 'A'..'Z' are their ASCII codes.
  VK_F1 = 0x70,
  VK_F4 = 0x73,
  VK_F5 = 0x74,
  VK_F10 = 0x79,
  VK_F12 = 0x7B,
  VK_OEM_1 = 0xBA,       ///< ; :
  VK_OEM_PLUS = 0xBB,    ///< = +
  VK_OEM_COMMA = 0xBC,   ///< , <
  VK_OEM_MINUS = 0xBD,   ///< - _
  VK_OEM_PERIOD = 0xBE,  ///< . >
  VK_OEM_2 = 0xBF,       ///< / ?
  VK_OEM_3 = 0xC0,       ///< ` ~
  VK_OEM_4 = 0xDB,       ///< [ {
  VK_OEM_5 = 0xDC,       ///< backslash |
  VK_OEM_6 = 0xDD,       ///< ] }
  VK_OEM_7 = 0xDE,       ///< ' "
};

/// Modifier bits of an event (Shift, Alt, Ctrl as the terminal's modifier code counts them;
/// right Alt besides, since it is also the key that types a third level).
enum : int { GUI_SHIFT = 1, GUI_ALT = 2, GUI_CTRL = 4, GUI_RALT = 8 };
/// Buttons (left, middle, right) and held-button bits.
enum : int { GUI_LEFT = 0, GUI_MIDDLE = 1, GUI_RIGHT = 2 };
enum : int { GUI_HELD_LEFT = 1, GUI_HELD_MIDDLE = 2, GUI_HELD_RIGHT = 4 };

enum class GuiEventKind {
  Nothing,
  Quit,     ///< the system asks the program to end
  Close,    ///< the window manager asks the window to close
  Exposed,  ///< the window must be drawn again
  Resized,  ///< x, y: the new drawable size
  Minimized,
  Restored,
  FocusGained,
  FocusLost,
  Leave,           ///< the pointer left the window
  DisplayChanged,  ///< the window moved to another display (its DPI may differ)
  KeyDown,         ///< key, mods, repeat
  KeyUp,
  Text,       ///< text: UTF-8 typed text (IME included); mods held at the time
  MouseDown,  ///< button, x, y, mods, clicks
  MouseUp,
  MouseMove,  ///< x, y, mods, held
  Wheel,      ///< wheel (120 a notch, positive away from the user), x, y, mods
  DropBegin,
  DropFile,  ///< text: the path
  DropComplete,
  Timer,   ///< code: the timer id
  User,    ///< code, a, b: what `guiPushUser` posted
  Reload,  ///< another terminal window saved the settings
};

struct GuiEvent {
  GuiEventKind kind = GuiEventKind::Nothing;
  int key = 0;  ///< a VirtualKey, 0 for keys without one
  int mods = 0;
  bool repeat = false;
  int x = 0, y = 0;
  int button = 0, clicks = 0, held = 0;
  int wheel = 0;
  int code = 0;
  intptr_t a = 0, b = 0;
  std::string text;
};

/// Waits at most `timeoutMs` (-1: no limit) for the next event; false when none came.
bool guiWaitEvent(GuiEvent* e, int timeoutMs);
/// The next event when one is waiting.
bool guiPollEvent(GuiEvent* e);
/// Posts a User event from any thread; false when the queue refused it.
bool guiPushUser(int code, intptr_t a, intptr_t b);
/// Drops the typed text already queued (the key that made it was used for something else).
void guiDropQueuedText();
/// The modifier bits held now.
int guiKeyMods();
/// Our virtual key of an SDL key code (0 when it has none).
int guiVirtualKey(int sdlKeycode);

}  // namespace plat
