// What the keys, the mouse, keyboard scrolling, the mini views, the panel's tab list, the help
// screens, links, sessions and the tabs' programs ask of the window they serve. They sit below the window, which calls
// them from its event loop, so they reach it only through this: the window installs its own before the program starts.
// Without one (tests without a window) every request is a no-op, as the window's own are while it has no window.
#pragma once

#include <cstddef>
#include <cstdint>

/// The window's services to its input side.
class WindowLink {
 public:
  virtual ~WindowLink() = default;
  /// Asks for a repaint of the whole window.
  virtual void repaint() {}
  /// The active tab or its label changed: the title follows it.
  virtual void title_changed() {}
  /// The warning beep (a refused link, no free view slot).
  virtual void beep() {}
  /// Puts UTF-8 text on the clipboard (a copied selection).
  virtual void set_clipboard(const char* /*text*/, size_t /*len*/) {}
  /// Puts UTF-8 text in the PRIMARY selection (a mouse selection).
  virtual void set_primary(const char* /*text*/, size_t /*len*/) {}
  /// Asks OK/Cancel in a box titled "Vexmoor"; true for OK.
  virtual bool ask(const char* /*text*/) { return false; }
  /// Takes the keyboard focus for the window.
  virtual void take_focus() {}
  /// Tells the user's other terminal windows to read "config.ini" again; how many were told.
  virtual int tell_others() { return 0; }
  /// Opens a browser tab on the welcome page beside the active tab.
  virtual void open_browser() {}
  /// A browser tab closed: its page ends.
  virtual void browser_tab_closed(uint32_t /*tab_id*/) {}
  /// The pointer and the wheel for the active browser tab before the terminal's own handling
  /// (kind 0 press, 1 release, 2 move): whether the browser took them.
  virtual bool browser_mouse(int /*kind*/, int /*button*/, int /*x*/, int /*y*/, int /*clicks*/, int /*held*/,
                             bool /*on_panel*/) {
    return false;
  }
  virtual bool browser_wheel(int /*x*/, int /*y*/, int /*delta*/) { return false; }
  /// A click on cell (col, row) of a browser tab's small view (a pane when `pane`, else a mini
  /// view): whether a link or control there took it.
  virtual bool browser_view_click(uint32_t /*tab_id*/, int /*col*/, int /*row*/, bool /*pane*/) { return false; }
};

/// The installed link (a no-op one until the window installs its own).
WindowLink& windowLink();
/// Installs the window's link; it must outlive every call (the window's is static).
void set_window_link(WindowLink* link);
