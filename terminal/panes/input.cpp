/*
 * Turns keys, characters, pasted text, mouse events and menu choices into local changes of a
 * page's state or into DevTools Input messages for its session. The free functions build
 * parameters or pick values without shared state; the Browser methods add the session, the
 * modifiers and the tab's view mode, then send over link_. A key is offered in a fixed order:
 * address and navigation shortcuts, an open menu, an edit field, the native view, then the cell
 * view. Local changes show after a repaint, and scrolling or moving focus also marks the layout
 * dirty.
 */
#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "platgui/events.h"
#include "termpanes/browser_ui.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace panes {

namespace {

using namespace plat;

// In a focused password field the first branch is skipped, so the field's value is not read; the
// page's own selection, or an empty string, comes back instead.
constexpr std::string_view kCopyScript =
    "(()=>{const e=document.activeElement;return e && /^(INPUT|TEXTAREA)$/.test(e.tagName) && e.type!=='password' ? "
    "e.value.slice(e.selectionStart||0,e.selectionEnd||0) : globalThis.getSelection()?.toString() || ''})()";
// A focused text field selects its own content and returns early, so the page-wide range is made
// when no such field has the focus.
constexpr std::string_view kSelectAllScript =
    "(()=>{const e=document.activeElement;if(e && /^(INPUT|TEXTAREA)$/.test(e.tagName)){e.select();return;}const "
    "s=getSelection();s.removeAllRanges();const r=document.createRange();r.selectNodeContents(document.body);s."
    "addRange(r);})()";
constexpr std::string_view kSelectionScript = "globalThis.getSelection()?.toString() || ''";
// A rawKeyDown event carries no text, so browser_key sends this char event after it to give Enter
// its carriage return.
constexpr std::string_view kEnterChar =
    R"({"type":"char","text":"\r","unmodifiedText":"\r","windowsVirtualKeyCode":13})";

}  // namespace

// Virtual key codes of letters and digits equal their ASCII capitals and digits, which the two
// ranges after the switch rely on. Letters come out lower case even with Shift held; Shift travels
// in the modifiers.
KeyName wb_key_name(int vk) {
  switch (vk) {
    case VK_RETURN: return {"Enter", "Enter"};
    case VK_TAB: return {"Tab", "Tab"};
    case VK_BACK: return {"Backspace", "Backspace"};
    case VK_DELETE: return {"Delete", "Delete"};
    case VK_ESCAPE: return {"Escape", "Escape"};
    case VK_LEFT: return {"ArrowLeft", "ArrowLeft"};
    case VK_RIGHT: return {"ArrowRight", "ArrowRight"};
    case VK_UP: return {"ArrowUp", "ArrowUp"};
    case VK_DOWN: return {"ArrowDown", "ArrowDown"};
    case VK_HOME: return {"Home", "Home"};
    case VK_END: return {"End", "End"};
    case VK_PRIOR: return {"PageUp", "PageUp"};
    case VK_NEXT: return {"PageDown", "PageDown"};
    case VK_INSERT: return {"Insert", "Insert"};
    default: break;
  }
  if (vk >= 'A' && vk <= 'Z')
    return {std::string(1, static_cast<char>(vk - 'A' + 'a')), "Key" + std::string(1, static_cast<char>(vk))};
  if (vk >= '0' && vk <= '9')
    return {std::string(1, static_cast<char>(vk)), "Digit" + std::string(1, static_cast<char>(vk))};
  // A key without a name here, such as VK_F5, gets two empty strings; wb_key_params still sends
  // its virtual key code.
  return {};
}

// DevTools counts Alt as 1, Ctrl as 2, Meta as 4 and Shift as 8, so Ctrl+Shift gives 10. The Meta
// bit is not produced.
int devtools_modifiers(int gui_mods) {
  return ((gui_mods & GUI_ALT) ? 1 : 0) | ((gui_mods & GUI_CTRL) ? 2 : 0) | ((gui_mods & GUI_SHIFT) ? 8 : 0);
}

// Nothing is escaped here: `type` must be a plain protocol word, and the names from wb_key_name
// hold just letters and digits. The precision argument is needed because a string_view need not
// end in a null.
std::string wb_key_params(std::string_view type, int vk, int modifiers) {
  const KeyName k = wb_key_name(vk);
  char buf[256];
  snprintf(buf, sizeof buf,
           "{\"type\":\"%.*s\",\"key\":\"%s\",\"code\":\"%s\",\"windowsVirtualKeyCode\":%d,\"nativeVirtualKeyCode\":%d,"
           "\"modifiers\":%d}",
           static_cast<int>(type.size()), type.data(), k.key.c_str(), k.code.c_str(), vk, vk, modifiers);
  return buf;
}

// `type` is clamped because it indexes the name table; a button outside 0 to 2 becomes "none".
// `buttons` is the mask of buttons held once the event has happened.
std::string wb_mouse_params(int type, int button, double x, double y, int buttons, int clicks, int modifiers) {
  static const char* const kTypes[] = {"mousePressed", "mouseReleased", "mouseMoved"};
  static const char* const kButtons[] = {"left", "middle", "right"};
  char buf[256];
  snprintf(
      buf, sizeof buf,
      "{\"type\":\"%s\",\"x\":%.1f,\"y\":%.1f,\"button\":\"%s\",\"buttons\":%d,\"clickCount\":%d,\"modifiers\":%d}",
      kTypes[std::clamp(type, 0, 2)], x, y, button >= 0 && button <= 2 ? kButtons[button] : "none", buttons, clicks,
      modifiers);
  return buf;
}

// A positive notch means the wheel turned up, while a positive deltaY scrolls down, hence the
// minus: 2 notches give -200. The clamp keeps the product within a million either way, so it
// cannot overflow.
std::string wb_wheel_params(double x, double y, int notches, int modifiers) {
  char buf[192];
  snprintf(buf, sizeof buf,
           "{\"type\":\"mouseWheel\",\"x\":%.1f,\"y\":%.1f,\"deltaX\":0,\"deltaY\":%d,\"modifiers\":%d}", x, y,
           std::clamp(notches, -10000, 10000) * -100, modifiers);
  return buf;
}

// A full notch is 120. Smaller movements from fine wheels count as one notch in their direction
// instead of vanishing: 30 gives 1, -250 gives -2 and the remainder is dropped.
int wheel_notches(int delta) {
  if (delta == 0) return 0;
  const int n = delta / 120;
  return n != 0 ? n : (delta > 0 ? 1 : -1);
}

// Keeps the first appearance of each valid id, so an action spread over many cells is one stop,
// and 0, a cell without action, is none. Returns 0 when nothing can take the focus.
int32_t wb_next_focus(const std::vector<int16_t>& ids, int32_t current, int direction) {
  std::vector<int16_t> list;
  for (int16_t id : ids)
    if (id >= 1 && id <= kMaxNode && std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  if (list.empty()) return 0;
  const int n = static_cast<int>(list.size());
  auto at = std::find(list.begin(), list.end(), current);
  // When the current focus is not in the list, moving forward enters at the first id and moving
  // backward at the last.
  if (at == list.end()) return direction > 0 ? list.front() : list.back();
  const int pos = static_cast<int>(at - list.begin());
  // The second modulo handles a negative step, as C++ keeps the sign of a remainder: position 0,
  // direction -1 and 3 ids give -1, then 2, the last id.
  return list[static_cast<size_t>(((pos + direction) % n + n) % n)];
}

void Browser::wb_native_key(BrowserPage& page, const char* type, int vk) {
  if (page.session_id.empty()) return;
  const int mods = devtools_modifiers(key_mods ? key_mods() : 0);
  (void)link_.send(page.session_id, "Input.dispatchKeyEvent", wb_key_params(type, vk, mods), nullptr);
}

// The text is arbitrary, so sb_json quotes and escapes it; a quote mark pasted raw into the
// parameters would break the JSON.
void Browser::wb_insert_text(BrowserPage& page, std::string_view text) {
  if (page.session_id.empty() || text.empty()) return;
  std::string params = "{\"text\":";
  sb_json(params, text);
  params += "}";
  (void)link_.send(page.session_id, "Input.insertText", params, nullptr);
}

// `type` is 0 press, 1 release, 2 move and 3 wheel; `notches` counts just for the wheel.
void Browser::wb_native_mouse(BrowserPage& page, int type, int button, int x, int y, int clicks, int notches) {
  if (!page.page_ready || page.session_id.empty()) return;
  int w = 0, h = 0;
  double scale = 1;
  tabs_.viewport(page.tab_id, w, h, scale);
  // Written as a negation so that a NaN scale is replaced as well as zero or a negative one. At
  // scale 1.5 an x of 300 becomes 200 for the page.
  if (!(scale > 0)) scale = 1;
  const double px = x / scale, py = y / scale;
  const int mods = devtools_modifiers(key_mods ? key_mods() : 0);
  std::string params;
  if (type == 3) {
    params = wb_wheel_params(px, py, notches, mods);
  } else {
    // The protocol's mask has right as 2 and middle as 4, unlike the button numbers, where middle
    // is 1 and right is 2. The mask changes before the message is built: with left held, pressing
    // right reports 3, and releasing left then reports 2.
    const int bit = button == 0 ? 1 : button == 2 ? 2 : button == 1 ? 4 : 0;
    if (type == 0) page.native_buttons |= bit;
    if (type == 1) page.native_buttons &= ~bit;
    params = wb_mouse_params(type, button, px, py, page.native_buttons, clicks, mods);
  }
  (void)link_.send(page.session_id, "Input.dispatchMouseEvent", params, nullptr);
}

void Browser::browser_scroll(BrowserPage& page, int rows) {
  int cols = 0, tab_rows = 0;
  tabs_.grid(page.tab_id, cols, tab_rows);
  const int shown = page.inspector_open ? page.view_rows : tab_rows;
  const int64_t to = static_cast<int64_t>(page.scroll_row) + rows;
  // The sum is 64-bit so a large step cannot overflow, and the inner max makes the limit 0 for a
  // page shorter than its view. With 100 rows, 30 shown and row 60, a step of 29 stops at 70.
  page.scroll_row = static_cast<int32_t>(std::clamp<int64_t>(to, 0, std::max(0, page.doc_rows - shown)));
  page.layout_dirty = true;
  tabs_.clear_selection();
  tabs_.repaint();
}

void Browser::browser_focus(BrowserPage& page, int direction) {
  const int32_t next = wb_next_focus(tabs_.screen_actions(page.tab_id), page.focus_action, direction);
  if (!next) return;
  page.focus_action = next;
  page.layout_dirty = true;
  tabs_.repaint();
}

// Returns true when the key is used up, false when the caller may still act on it. The order of
// the blocks is the order of precedence, so moving one changes which state gets the key.
bool Browser::browser_key(BrowserPage& page, int vk, bool ctrl, bool shift, bool alt) {
  const uint32_t tab = page.tab_id;
  // Ctrl and Alt together are excluded because AltGr arrives as that pair on Windows.
  if ((ctrl && !alt && vk == 'L') || (alt && !ctrl && vk == 'D')) {
    wb_begin_edit(page, EDIT_ADDRESS, page_address(page));
    nav_hover = true;
    tabs_.focus();
    tabs_.repaint();
    return true;
  }
  if (vk == VK_F5 || (ctrl && !alt && vk == 'R')) {
    browser_command(page, 3);
    return true;
  }
  if (alt && !ctrl && (vk == VK_LEFT || vk == VK_RIGHT)) {
    browser_command(page, vk == VK_LEFT ? 1 : 2);
    return true;
  }
  // An open menu swallows keys it has no use for, so they do not reach the edit field or page
  // beneath it.
  if (page.menu_kind != MENU_CLOSED && !page.menu_items.empty()) {
    const int last = static_cast<int>(page.menu_items.size()) - 1;
    if (vk == VK_RETURN) wb_menu_choose(page, page.menu_selected);
    else if (vk == VK_ESCAPE) wb_menu_close(page);
    else if (vk == VK_UP) page.menu_selected = std::max(0, page.menu_selected - 1);
    else if (vk == VK_DOWN) page.menu_selected = std::min(last, page.menu_selected + 1);
    else return true;
    tabs_.repaint();
    return true;
  }
  if (page.edit_mode != EDIT_NONE) {
    const int len = static_cast<int>(page.edit_text.size());
    // The text may have changed since the cursor was set; the erase calls below need a position
    // within it.
    page.edit_cursor = std::clamp(page.edit_cursor, 0, len);
    auto erase_all = [&] {
      page.edit_text.clear();
      page.edit_cursor = 0;
      page.edit_all = false;
    };
    if (ctrl && vk == VK_RETURN) {
      wb_commit(page);
      return true;
    }
    if (ctrl) {
      if (vk == 'A') page.edit_all = true;
      else if (vk == 'C') {
        // Copying needs the whole text selected and a field not marked secret; otherwise the
        // clipboard stays as it was.
        if (page.edit_all && !page.edit_secret) tabs_.set_clipboard(wb_edit_utf8(page));
      } else if (vk == 'V') {
        if (!wb_edit_insert(page, tabs_.clipboard())) tabs_.beep();
      } else {
        return true;
      }
      tabs_.repaint();
      return true;
    }
    switch (vk) {
      case VK_BACK:
        if (page.edit_all) erase_all();
        else if (page.edit_cursor > 0) page.edit_text.erase(static_cast<size_t>(--page.edit_cursor), 1);
        break;
      case VK_DELETE:
        if (page.edit_all) erase_all();
        else if (page.edit_cursor < len) page.edit_text.erase(static_cast<size_t>(page.edit_cursor), 1);
        break;
      case VK_RETURN:
        // Enter is a line break in a text area, where Shift+Enter or Ctrl+Enter commits; in other
        // fields Enter commits.
        if (page.edit_mode == EDIT_AREA && !shift) {
          if (!wb_edit_insert(page, "\n")) tabs_.beep();
          break;
        }
        wb_commit(page);
        return true;
      case VK_ESCAPE:
        if (page.edit_mode == EDIT_ADDRESS) nav_hover = false;
        page.edit_mode = EDIT_NONE;
        break;
      case VK_HOME:
      case VK_END:
        page.edit_cursor = vk == VK_HOME ? 0 : len;
        page.edit_all = false;
        break;
      case VK_LEFT:
        // With everything selected, an arrow collapses the selection to its own end of the text
        // instead of moving one step.
        page.edit_cursor = page.edit_all ? 0 : std::max(0, page.edit_cursor - 1);
        page.edit_all = false;
        break;
      case VK_RIGHT:
        page.edit_cursor = page.edit_all ? len : std::min(len, page.edit_cursor + 1);
        page.edit_all = false;
        break;
      default: return true;
    }
    tabs_.repaint();
    return true;
  }
  if (tabs_.pane_grid()) return false;
  if (tabs_.native_view(tab)) {
    if (ctrl && !alt && vk == 'C') {
      wb_eval(page, kCopyScript, EVAL_COPY, 0, page.generation);
    } else if (ctrl && !alt && vk == 'V') {
      wb_insert_text(page, tabs_.clipboard());
    } else if (ctrl && !alt && vk == 'A') {
      wb_eval(page, kSelectAllScript, EVAL_NONE, 0, page.generation);
    } else {
      // Printable text does not come from this event but from browser_char, through
      // wb_insert_text.
      wb_native_key(page, "rawKeyDown", vk);
      if (vk == VK_RETURN && !page.session_id.empty())
        (void)link_.send(page.session_id, "Input.dispatchKeyEvent", kEnterChar, nullptr);
    }
    return true;
  }
  int cols = 0, rows = 0;
  tabs_.grid(tab, cols, rows);
  switch (vk) {
    case VK_BACK:
      if (ctrl || alt) return false;
      browser_command(page, 1);
      return true;
    case VK_TAB:
      if (ctrl) return false;
      browser_focus(page, shift ? -1 : 1);
      return true;
    case VK_RETURN:
      if (page.focus_action) browser_action(page, page.focus_action);
      return true;
    case VK_SPACE:
    // One row less than the tab's height, so a line of the previous screen stays in sight.
    case VK_NEXT: browser_scroll(page, rows - 1); return true;
    case VK_PRIOR: browser_scroll(page, -(rows - 1)); return true;
    case VK_END: browser_scroll(page, 20000); return true;
    case VK_HOME: browser_scroll(page, -20000); return true;
    case VK_DOWN: browser_scroll(page, 1); return true;
    case VK_UP: browser_scroll(page, -1); return true;
    default: return !ctrl && !alt;
  }
}

bool Browser::browser_char(BrowserPage& page, uint32_t cp) {
  // Control characters are handled as keys in browser_key, so they are swallowed here, as are
  // surrogates and values beyond Unicode.
  if (cp < 32 || cp == 127 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return true;
  std::string utf8;
  base::appendRune(utf8, static_cast<char32_t>(cp));
  if (page.edit_mode != EDIT_NONE) {
    if (!wb_edit_insert(page, utf8)) tabs_.beep();
    tabs_.repaint();
  } else if (!tabs_.pane_grid() && page.menu_kind == MENU_CLOSED && tabs_.native_view(page.tab_id)) {
    wb_insert_text(page, utf8);
  }
  return true;
}

// Plays text in as if typed, at most kEditMax characters. A line feed becomes the Enter key, which
// commits a one-line field, and a carriage return is dropped by browser_char, so a CR LF pair
// counts as one Enter.
void Browser::browser_text(BrowserPage& page, std::string_view text) {
  int left = kEditMax;
  for (size_t i = 0; i < text.size() && left > 0; left--) {
    auto [cp, n] = base::decodeRune(text.substr(i));
    // A decoded length of 0 still advances one byte, so the loop moves on.
    i += n ? n : 1;
    if (cp == '\n') browser_key(page, VK_RETURN, false, false, false);
    else browser_char(page, cp);
  }
}

// A release goes to the page under conditions like those for its press: native view, no pane grid,
// no menu, no edit field.
bool Browser::browser_key_up(BrowserPage& page, int vk) {
  if (!tabs_.native_view(page.tab_id) || tabs_.pane_grid() || page.edit_mode != EDIT_NONE ||
      page.menu_kind != MENU_CLOSED || page.session_id.empty())
    return false;
  wb_native_key(page, "keyUp", vk);
  return true;
}

// The numbers are the cases of wb_menu_choose and must change together with them.
void wb_context_items(BrowserPage& page, bool with_link) {
  page.menu_items.clear();
  if (with_link) {
    page.menu_items.push_back({"Copy link location", {}, 1});
    page.menu_items.push_back({"Open in new browser tab", {}, 2});
  }
  page.menu_items.push_back({"Copy selection", {}, 3});
  page.menu_items.push_back({"Inspect element", {}, 4});
  page.menu_items.push_back({"Back", {}, 5});
  page.menu_items.push_back({"Reload", {}, 6});
  page.menu_kind = MENU_CONTEXT;
  page.menu_selected = 0;
}

void Browser::wb_context_at(BrowserPage& page, int x, int y, int32_t node, int32_t link) {
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  wb_context_items(page, false);
  page.menu_node = node;
  page.menu_generation = page.generation;
  page.menu_width = std::min(28, cols);
  // The cell size is raised to at least 1 to avoid dividing by zero. The menu is pushed left to
  // fit: x 790 with 8-pixel cells is column 98, but 100 columns and a width of 28 give 72.
  page.menu_col = std::clamp(x / std::max(1, screen_cell.w), 0, std::max(0, cols - page.menu_width));
  page.menu_row = std::clamp(y / std::max(1, screen_cell.h), 0, std::max(0, rows - 8));
  // Cleared before the page is asked, so a choice made early cannot use the previous menu's link.
  page.menu_link.clear();
  if (node || link) {
    const int32_t about = link ? link : node;
    wb_eval(page,
            "globalThis.vexmoorBrowser?.info(" + std::to_string(about) + "," + std::to_string(page.generation) + ")",
            EVAL_MENU_LINK, node, page.generation);
  }
  tabs_.repaint();
}

void Browser::wb_menu_choose(BrowserPage& page, int index) {
  if (index < 0 || index >= static_cast<int>(page.menu_items.size())) return;
  // Item, link and kind are copied before wb_menu_close, since they belong to the menu being
  // closed.
  const BrowserMenuItem item = page.menu_items[static_cast<size_t>(index)];
  const std::string link = page.menu_link;
  const int kind = page.menu_kind;
  wb_menu_close(page);
  if (kind == MENU_OPTIONS) {
    wb_activate_value(page, page.menu_node, page.epoch, &item.value);
    tabs_.repaint();
    return;
  }
  switch (item.action) {
    case 1:
      if (!link.empty()) tabs_.set_clipboard(link);
      break;
    case 2: {
      std::string address;
      // The link comes from the page, so it passes wb_url first; a refused address, such as a
      // javascript: one, opens no tab.
      if (wb_url(link, address)) tabs_.new_tab(page.tab_id, address);
      break;
    }
    case 3:
      // In the native view the selection lives in the page and has to be asked for; in the cell
      // view the terminal holds it.
      if (tabs_.native_view(page.tab_id)) wb_eval(page, kSelectionScript, EVAL_COPY, 0, page.generation);
      else tabs_.copy_selection();
      break;
    case 4:
      // A navigation closes the menu, so its node is still on this page.
      wb_inspect_request(page, page.menu_node);
      break;
    case 5: browser_command(page, 1); break;
    case 6: browser_command(page, 3); break;
    default: break;
  }
  tabs_.repaint();
}

// Commands are 0 to toggle the native view, 1 back, 2 forward and 3 reload; other numbers return
// without a repaint.
void Browser::browser_command(BrowserPage& page, int command) {
  const uint32_t tab = page.tab_id;
  switch (command) {
    case 0:
      tabs_.set_native_view(tab, !tabs_.native_view(tab));
      page.layout_dirty = true;
      tabs_.sync(tab);
      break;
    case 1:
    case 2: wb_go(page, command == 1 ? -1 : 1); break;
    case 3: {
      const std::string address = page_address(page);
      // A page that is up is reloaded in place. The welcome page, or one that has not started or
      // become ready, has its state and session reset and is loaded anew, with the welcome page
      // standing in for an empty address.
      if (address != kWelcome && page.started && page.page_ready) {
        if (!page.session_id.empty()) (void)link_.send(page.session_id, "Page.reload", {}, nullptr);
      } else {
        page.started = page.page_ready = false;
        page.session_id.clear();
        wb_load(page, address.empty() ? std::string(kWelcome) : address);
      }
      break;
    }
    default: return;
  }
  tabs_.repaint();
}

}  // namespace panes
