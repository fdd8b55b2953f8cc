// The main menu's table, its filter, the accelerators made from it, the labels that change
// at run time, which commands wait for a sign-in, and what each command does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "text.h"
#include "accounts.h"
#include "bridge.h"
#include "chatpage.h"
#include "deskjson.h"
#include "menu.h"
#include "nav.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "signin.h"
#include "tabs.h"
#include "post.h"

// The one table that desk_build_accels fills and desk_key searches, created on first use.
accel_table& desk_accels() {
  static accel_table t;
  return t;
}

namespace {

// Position matters here: desk_menu_items drops rows by their index, not by their flags, so
// inserting or moving a row means adjusting the numbers there. Rows of one menu must also stay
// together, because plat_menu_install opens a new menu whenever the name changes.
const menu_row MENU[63] = {
    {"&File", 145, "New tab", 'T', MF_TABS},
    {"&File", 100, "&New chat", 'N', 0},
    {"&File", 130, "New terminal tab", 'T', MF_ALT | MF_TABS},
    {"&File", 136, "New agent session...", 'N', MF_SHIFT | MF_AGENTS},
    {"&File", 129, "New Chrome tab", 'T', MF_SHIFT | MF_TABS},
    {"&File", 0, nullptr, 0, MF_SEP},
    {"&File", 101, "&Add photos or files...", 'O', 0},
    {"&File", 131, "Close tab", 'W', MF_TABS},
    {"&File", 0, nullptr, 0, MF_SEP},
    {"&File", 103, "Se&ttings...", ',', 0},
    {"&File", 0, nullptr, 0, MF_SEP},
    {"&File", 104, "E&xit", 0, 0},
    {"&Edit", 127, "&Undo", 'Z', 0},
    {"&Edit", 128, "&Redo", 'Y', 0},
    {"&Edit", 0, nullptr, 0, MF_SEP},
    {"&Edit", 105, "Cu&t", 'X', 0},
    {"&Edit", 106, "&Copy", 'C', 0},
    {"&Edit", 107, "&Paste", 'V', 0},
    {"&Edit", 108, "Select &All", 'A', 0},
    {"&View", 109, "Chats &list", 'B', 0},
    {"&View", 110, "&Files", 0, 0},
    {"&View", 111, "&Terminal", '`', 0},
    {"&View", 112, "&Git", 0, 0},
    {"&View", 113, "&Close right panel", 0, 0},
    {"&View", 0, nullptr, 0, MF_SEP},
    {"&View", 114, "Zoom &in", '+', 0},
    {"&View", 115, "Zoom &out", '-', 0},
    {"&View", 116, "&Actual size", '0', 0},
    {"&View", 117, "&Reload", 'R', 0},
    {"&Go", 102, "&Search chats", 'K', 0},
    {"&Go", 146, "&Jump to what needs you", 'J', 0},
    {"&Go", 0, nullptr, 0, MF_SEP},
    {"&Go", 148, "&Chats", 0, 0},
    {"&Go", 147, "S&essions", 'S', MF_SHIFT},
    {"&Go", 143, "&People", 0, 0},
    {"&Go", 144, "Ca&lendar", 0, 0},
    {"&Go", 149, "&Feed", 0, 0},
    {"&Chat", 154, "&Talk to Vexmoor", ' ', MF_SHIFT},
    {"&Chat", 155, "&Dictate into the box", 'D', MF_SHIFT},
    {"&Chat", 156, "&Stop talking", '.', 0},
    {"A&gents", 150, "&Open Agents", 'A', MF_SHIFT | MF_AGENTS},
    {"A&gents", 0, nullptr, 0, MF_SEP | MF_AGENTS},
    {"A&gents", 137, "Agent &accounts", 0, MF_AGENTS},
    {"A&gents", 138, "Agent &credit", 0, MF_AGENTS},
    {"A&gents", 142, "&Browser pane", 0, MF_AGENTS},
    {"&Account", 151, "Sign &in...", 0, 0},
    {"&Account", 0, nullptr, 0, MF_SEP},
    {"&Account", 120, "My &creations", 0, 0},
    {"&Account", 152, "&Remote control...", 0, 0},
    {"&Account", 139, "&Sessions...", 0, 0},
    {"&Account", 0, nullptr, 0, MF_SEP},
    {"&Account", 118, "&Add another account...", 0, 0},
    {"&Account", 119, "Sign &out", 0, 0},
    {"&Help", 121, "&Getting started", 0, 0},
    {"&Help", 135, "&Learn how AI models work", '1', MF_FKEY},
    {"&Help", 122, "&Keyboard shortcuts", 0, 0},
    {"&Help", 123, "&Report a bug...", 'E', MF_SHIFT},
    {"&Help", 125, "Open Vexmoor &Terminal (own window)", 0, MF_CLASSIC},
    {"&Help", 0, nullptr, 0, MF_SEP},
    {"&Help", 153, "Update &now", 0, 0},
    {"&Help", 157, "Restart &helper...", 0, MF_AGENTS},
    {"&Help", 141, "&Updates...", 0, 0},
    {"&Help", 124, "&About Vexmoor", 0, 0},
};

// Unlike the main table, this one is filtered by command and flag, so its rows can be reordered
// without touching desk_tabs_new_menu.
const menu_row TABS_NEW[6] = {
    {"", 130, "New terminal tab", 'T', MF_ALT}, {"", 136, "New agent session", 'N', MF_SHIFT | MF_AGENTS},
    {"", 129, "New Chrome tab", 'T', MF_SHIFT}, {"", 0, nullptr, 0, MF_SEP},
    {"", 145, "New tab page", 'T', 0},          {"", 132, "Chrome tabs settings...", 0, 0},
};

// Callers get pointers into this vector, which hold until the next rebuild after desk_menu_reset.
std::vector<menu_row> g_rows;
bool g_rows_made = false;
std::vector<menu_row> g_new_rows;
// Shared by the run-time labels: a later call to desk_menu_dynamic_label can overwrite the text an
// earlier one returned.
std::string g_dyn;

bool chrome_tabs() { return false; }  // no Chrome tabs bridge on this platform yet

// The editing commands. desk_build_accels leaves them out, so desk_key reports their keys as
// unhandled, though the menu rows still show them.
bool page_key(int cmd) { return cmd == 105 || cmd == 106 || cmd == 107 || cmd == 108 || cmd == 127 || cmd == 128; }

// The key of a row as the window reports it (GDK key values: ASCII for printable keys).
unsigned keyval_of(const menu_row& r) {
  // F-key rows store a digit: '1' gives 0xffbe and '3' gives 0xffc0.
  if (r.flags & MF_FKEY) return 0xffbe + static_cast<unsigned>(r.key - '1');  // F1...
  char k = r.key;
  // Letters become lower case even for Shift rows, 'T' (84) turning into 't' (116). desk_key
  // compares exactly, so its caller must pass the lower-case value and report Shift through the
  // modifiers.
  if (k >= 'A' && k <= 'Z') k = static_cast<char>(k + 32);
  return static_cast<unsigned char>(k);
}

// Bit 1 is Ctrl or Cmd, 2 is Shift and 4 is Alt, the same bits desk_key receives. Ctrl+Alt+T is 5,
// Ctrl+Shift+N is 3, and F-keys carry none.
int mods_of(const menu_row& r) {
  if (r.flags & MF_FKEY) return 0;
  return 1 | (r.flags & MF_SHIFT ? 2 : 0) | (r.flags & MF_ALT ? 4 : 0);
}

}  // namespace

// The key text for display: row 130 reads "Ctrl+Alt+T", or "Cmd+Option+T" with Mac keys. Command
// 104 has no key in the table and gets its text here. Rows without a key give an empty string.
std::string desk_menu_keys(const menu_row& r) {
  const plat_caps_rec* caps = plat_caps();
  if (r.command == 104 && !caps->mac_keys) return "Alt+F4";
  if (!r.key) return {};
  if (r.flags & MF_FKEY) return std::string("F") + r.key;
  std::string key = r.key == ' ' ? std::string("Space") : std::string(1, r.key);
  return std::string(caps->mac_keys ? "Cmd+" : "Ctrl+") + (r.flags & MF_SHIFT ? "Shift+" : "") +
         (r.flags & MF_ALT ? (caps->mac_keys ? "Option+" : "Alt+") : "") + key;
}

namespace {

// Raises the window first, so that the page's response is in view.
void front_then(const char* page) {
  plat_window_front();
  menu_cmd(page);
}

void about() {
  std::string text = std::string("Vexmoor for ") + plat_caps()->os + "\nVersion " + desk_update_version() + "\nBuild " +
                     desk_build_id() +
                     "\n\nAn AI assistant that can actually do things, because it has its own computer.";
  const char* choices[4] = {"Done", "Copy version", "Open vexmoor.com", "Updates..."};
  // The result is an index into the choices. "Done" and anything else outside 1 to 3 simply closes
  // the box.
  int c = plat_choose("About Vexmoor", text.c_str(), choices, 4);
  if (c == 1) {
    std::string v =
        std::string("Vexmoor ") + desk_update_version() + " (" + desk_build_id() + ") for " + plat_caps()->os;
    plat_copy_text(v.c_str());
  } else if (c == 2) {
    plat_open_outside(kDefaultBase);
  } else if (c == 3) {
    desk_update_menu();
  }
}

void zoom_to(double z) {
  // The limited value is also the one stored, so later steps start from the limit: zooming in from
  // 2.9 gives 3.19, kept as 3, and one step out then gives about 2.73.
  if (z < 0.5) z = 0.5;
  if (z > 3) z = 3;
  desk_nav().zoom = z;
  plat_web_zoom(z);
}

}  // namespace

// Filters the table once and keeps the result, so a change in the capabilities, the agents setting
// or desk_one_on shows only after desk_menu_reset. The count pointer must not be null.
const menu_row* desk_menu_items(int* count) {
  if (!g_rows_made) {
    g_rows.clear();
    const plat_caps_rec* caps = plat_caps();
    bool agents = desk_agents_on(), one = desk_one_on();
    for (int i = 0; i < 63; i++) {
      if (i == 57 && !caps->classic) continue;
      if ((i == 0 || i == 2 || i == 4 || i == 7) && !caps->tabs) continue;
      // Index 41 is the separator inside the Agents menu. It goes with its neighbours, so the
      // whole menu disappears when agents are off.
      if ((i == 3 || (i >= 40 && i <= 44) || i == 60) && !agents) continue;
      if (i == 4 && !chrome_tabs()) continue;
      // desk_menu_label shortens "New chat" to "New" under the same condition.
      if ((i == 0 || i == 3) && one) continue;
      g_rows.push_back(MENU[i]);
    }
    g_rows_made = true;
  }
  *count = static_cast<int>(g_rows.size());
  return g_rows.data();
}

// Only marks the rows as stale. The old rows stay in place until the next desk_menu_items, and the
// key table keeps its entries until desk_build_accels runs again.
void desk_menu_reset() { g_rows_made = false; }

// Filtered afresh on every call, so it needs no reset, but each call invalidates the rows returned
// before. With agents on and desk_one_on false, 130, 136, the separator and 145 remain.
const menu_row* desk_tabs_new_menu(int* count) {
  g_new_rows.clear();
  bool one = desk_one_on(), agents = desk_agents_on();
  for (const menu_row& r : TABS_NEW) {
    if (one && (r.command == 136 || r.command == 145)) continue;
    if ((r.flags & MF_AGENTS) && !agents) continue;
    if ((r.command == 129 || r.command == 132) && !chrome_tabs()) continue;
    g_new_rows.push_back(r);
  }
  *count = static_cast<int>(g_new_rows.size());
  return g_new_rows.data();
}

// Writes an empty string for a null row or a separator, and cuts a label that does not fit. With
// size 0 nothing is written.
void desk_menu_label(const menu_row* row, char* out, size_t size, int keep_marks) {
  if (size) out[0] = 0;
  if (!row || !row->label) return;
  std::string l = row->label;
  const plat_caps_rec* caps = plat_caps();
  // The quit row's wording depends on the platform, so it replaces the table's text before the
  // marks are handled.
  if (row->command == 104) l = caps->mac_keys ? "Quit Vexmoor" : !strcmp(caps->os, "Linux") ? "&Quit" : "E&xit";
  if (row->command == 100 && desk_one_on()) l = "&New";
  if (!keep_marks) {
    std::string s;
    for (char c : l)
      if (c != '&') s += c;
    l = s;
    // The length test must come first: for a shorter label, size() - 3 would wrap around and
    // compare would throw. With Mac keys "Se&ttings..." ends up as "Settings" and a single
    // ellipsis character.
    if (caps->mac_keys && l.size() >= 3 && l.compare(l.size() - 3, 3, "...") == 0)
      l = l.substr(0, l.size() - 3) + "\xE2\x80\xA6";
  }
  snprintf(out, size, "%s", l.c_str());
}

// Gives the text for the commands whose label depends on state, and null for the others. The
// result may point into g_dyn, so use or copy it before the next call.
const char* desk_menu_dynamic_label(int command) {
  if (command == 151) {
    if (desk_nav().on_welcome || desk_login().account.empty()) return "Sign &in...";
    g_dyn = std::string("Signed in as ") + desk_login().account;
    return g_dyn.c_str();
  }
  if (command == 140) return desk_remote_live() != 0 ? "Turn remote control off" : "Turn remote control on...";
  if (command == 104) {
    const plat_caps_rec* caps = plat_caps();
    // With one live session on Linux the label becomes "&Quit (1 session keeps running)"; with two
    // it says "2 sessions keep running".
    g_dyn = caps->mac_keys ? "Quit Vexmoor" : !strcmp(caps->os, "Linux") ? "&Quit" : "E&xit";
    // The session keeper goes on running agent tabs after the app quits: say so.
    if (int live = desk_agents_live(); live > 0)
      g_dyn += " (" + std::to_string(live) + (live == 1 ? " session keeps running)" : " sessions keep running)");
    return g_dyn.c_str();
  }
  return nullptr;
}

// Searches the filtered rows, so it is false while agents are off. The word is compared with the
// raw label, marks included: "accounts" is found in "Agent &accounts", but "Agent accounts" is
// not.
bool desk_menu_has(int command, const char* word) {
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  for (int i = 0; i < n; i++)
    if (rows[i].command == command && rows[i].label && strstr(rows[i].label, word) && (rows[i].flags & MF_AGENTS))
      return true;
  return false;
}

// On the welcome page the listed commands are off, and the terminal depends on tab support.
// Command 139 stays on, because desk_command answers it there with an offer to sign in. Elsewhere
// only "Sign in" is off.
int desk_cmd_enabled(int command) {
  if (desk_nav().on_welcome) {
    static const int off[] = {100, 101, 102, 103, 109, 110, 112, 113, 117, 118, 119,
                              120, 143, 144, 146, 147, 148, 149, 154, 155, 156};
    for (int c : off)
      if (c == command) return 0;
    if (command == 111) return plat_caps()->tabs;
    return 1;
  }
  return command == 151 ? 0 : 1;
}

void desk_build_accels() {
  desk_accels().n = 0;
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  // Stopping the menu rows at 80 leaves room for the 4 fixed keys and 9 digits below: 93 at most,
  // within the limit of 96.
  for (int i = 0; i < n && desk_accels().n < 80; i++) {
    const menu_row& r = rows[i];
    if ((r.flags & MF_SEP) || !r.key || page_key(r.command)) continue;
    desk_accels().acc[desk_accels().n++] = {keyval_of(r), mods_of(r), r.command};
  }
  // Tab with modifiers 1 goes to the next tab and with 3, which adds Shift, to the previous one,
  // as the keys sheet lists them.
  const desk_acc fixed[] = {{0xff09, 1, 133}, {0xff56, 1, 133}, {0xff09, 3, 134}, {0xff55, 1, 134}};
  for (const auto& f : fixed)
    if (desk_accels().n < 96) desk_accels().acc[desk_accels().n++] = f;
  // 32511 is one below 0x7F00, so Ctrl+1 sends 0x7F00 and selects tab index 0, and Ctrl+9 sends
  // 0x7F08 for index 8. The range must match the one desk_command tests.
  for (int d = 1; d <= 9 && desk_accels().n < 96; d++)
    desk_accels().acc[desk_accels().n++] = {static_cast<unsigned>('0' + d), 1, 32511 + d};
}

// Returns 1 when the key is taken and 0 when it should go on elsewhere. A key whose command is
// disabled is still taken, because that check happens later in desk_command.
int desk_key(unsigned keyval, int mods, int repeat) {
  // F1 to F9, the only keys considered without Ctrl or Cmd.
  bool fkey = keyval >= 0xffbe && keyval <= 0xffc6;
  if (!(mods & 1) && !fkey) return 0;
  for (int i = 0; i < desk_accels().n; i++) {
    // Modifiers must be equal, not just included, so Ctrl+Shift+N never starts Ctrl+N. The first
    // match wins, which puts menu rows ahead of the fixed keys.
    if (desk_accels().acc[i].key != keyval || desk_accels().acc[i].mods != mods) continue;
    int cmd = desk_accels().acc[i].command;
    if (!cmd) return 0;
    // A held key is swallowed after its first press, so holding Ctrl+T does not open a row of
    // tabs. Moving between tabs may repeat.
    if (repeat && cmd != 133 && cmd != 134) return 1;
    // The command is captured by value, so the posted call does not depend on this frame or on the
    // key table staying the same.
    desk_post_ui([cmd] { desk_command(cmd); });
    return 1;
  }
  return 0;
}

// Builds the native menu and then the key table from the same filtered rows, so both offer the
// same commands. After a change in what is available, call desk_menu_reset first.
void plat_menu_install() {
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  const char* top = nullptr;
  for (int i = 0; i < n; i++) {
    const menu_row& r = rows[i];
    // Names are compared by content, and a change of name starts the next top-level menu.
    if (!top || strcmp(top, r.menu) != 0) {
      top = r.menu;
      plat_menu_top(top);
    }
    if (r.flags & MF_SEP) {
      plat_menu_separator();
      continue;
    }
    char label[200];
    desk_menu_label(&r, label, sizeof label, 1);
    unsigned kv = r.key ? keyval_of(r) : 0;
    int mods = r.key ? mods_of(r) : 0;
    // The table gives this row no key, so desk_build_accels adds none and desk_key does not handle
    // it. The shortcut reaches the platform only through this menu item.
    if (r.command == 104) {
      kv = 0xffc1;  // the row shows Alt+F4
      mods = 4;
    }
    plat_menu_item(label, r.command, kv, mods, desk_menu_keys(r).c_str());
  }
  plat_menu_finish();
  desk_build_accels();
}

void menu_cmd(const char* name) {
  // The command is meant for the chat page, so its tab is selected before the message is posted.
  // Signing out leaves the current tab as it is.
  if (strcmp(name, "signout") != 0) desk_tabs_select_chat();
  std::string m = jwrite({{"t", "menu"}, {"cmd", name}});
  chat_page_post(m.c_str());
}

void desk_chat_menu(const char* name) { menu_cmd(name); }

// One line per shortcut, keys and label split by a tab, such as "Ctrl+N" and "New chat". It uses
// the filtered rows, so commands that are not offered are not listed.
std::string keys_sheet_text() {
  const plat_caps_rec* caps = plat_caps();
  const char* ctrl = caps->mac_keys ? "Cmd" : "Ctrl";
  std::string t;
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  // The length is tested before a row is added, so the text can pass 2880 by one line. The tab
  // lines below have a lower limit because they are added together.
  for (int i = 0; i < n && t.size() < 2880; i++) {
    const menu_row& r = rows[i];
    if ((r.flags & MF_SEP) || !r.key) continue;
    char label[200];
    desk_menu_label(&r, label, sizeof label, 0);
    if ((r.flags & MF_FKEY) && caps->mac_keys) continue;
    menu_row keyed = r;
    keyed.command = 0;  // the sheet lists the row's own key
    t += desk_menu_keys(keyed) + "\t" + label + "\n";
  }
  if (caps->tabs && t.size() < 2800) {
    std::string c = ctrl;
    t += c + "+Tab\tNext tab\n" + c + "+Shift+Tab\tPrevious tab\n" + c + "+1 to 9\tGo to a tab\n";
  }
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

void keys_sheet() { plat_alert("Keyboard shortcuts", keys_sheet_text().c_str()); }

// Menu items and keys both end here. Numbers outside the two known ranges are ignored, and the
// enabled check is repeated because a key press arrives without one.
void desk_command(int command) {
  if (command >= 0x7F00 && command <= 0x7F08) {
    desk_tabs_select_index(command - 0x7F00);
    return;
  }
  if (command < 100 || command > 157) return;
  if (!desk_cmd_enabled(command)) return;
  switch (command) {
    case 100: front_then("new-chat"); break;
    case 101: menu_cmd("upload"); break;
    case 102: menu_cmd("search"); break;
    case 103: menu_cmd("settings"); break;
    case 104: plat_quit(); break;
    case 105: plat_web_edit("cut"); break;
    case 106: plat_web_edit("copy"); break;
    case 107: plat_web_edit("paste"); break;
    case 108: plat_web_edit("selectAll"); break;
    case 127: plat_web_edit("undo"); break;
    case 128: plat_web_edit("redo"); break;
    case 109: menu_cmd("toggle-side"); break;
    case 110: menu_cmd("files"); break;
    case 111:
      // With tabs on this opens a terminal tab, which also works before sign-in. Otherwise the
      // chat page shows its own terminal panel.
      if (desk_tabs_on()) desk_tabs_command(130);
      else menu_cmd("term");
      break;
    case 129:
    case 130:
    case 131:
    case 132:
    case 133:
    case 134: desk_tabs_command(command); break;
    case 112: menu_cmd("git"); break;
    case 113: menu_cmd("close-panel"); break;
    // Multiplying and dividing by the same factor means that one step in and one step out cancel,
    // except at the limits.
    case 114: zoom_to(desk_nav().zoom * 1.1); break;
    case 115: zoom_to(desk_nav().zoom / 1.1); break;
    case 116: zoom_to(1); break;
    case 117:
      if (!desk_nav().on_welcome && !desk_remote_on_page()) plat_web_reload();
      break;
    case 118: signin_start(1); break;
    case 119: menu_cmd("signout"); break;
    case 120: menu_cmd("creations"); break;
    case 121:
      // Before sign-in the help opens in the outside browser, and the shortcuts below come from
      // the native sheet instead of the page.
      if (desk_nav().on_welcome) plat_open_outside((std::string(desk_base()) + "/downloads").c_str());
      else menu_cmd("getting-started");
      break;
    case 122:
      if (desk_nav().on_welcome) keys_sheet();
      else menu_cmd("keys");
      break;
    case 123: desk_bug_report(nullptr); break;
    case 124: about(); break;
    case 126: plat_window_front(); break;
    case 139:
      if (desk_nav().on_welcome) {
        const char* choices[2] = {"Continue with Google", "Not now"};
        // Choice 0 is "Continue with Google"; every other result leaves things as they are.
        if (plat_choose("Sign in to see your devices",
                        "Sessions and remote control belong to your Vexmoor account: this PC joins that account's "
                        "devices. Sign in first.",
                        choices, 2) == 0)
          signin_start(0);
      } else if (!desk_login().account.empty()) {
        desk_remote_open();
      }
      break;
    case 140:
      // Any nonzero state counts as on, the same test that picks the wording in
      // desk_menu_dynamic_label.
      if (desk_remote_live() != 0) desk_remote_turn_off();
      else desk_remote_site_set(1);
      break;
    case 141: desk_update_menu(); break;
    case 143:
    case 144:
    case 147:
    case 149:
      if (!desk_nav().on_welcome) {
        plat_window_front();
        desk_tabs_select_chat();
        // The last path is the fallback of the chain, so another command added to these cases
        // needs its own branch or it would open the feed.
        navigate_path(command == 143   ? "/app/people"
                      : command == 144 ? "/app/cal"
                      : command == 147 ? "/app/sessions"
                                       : "/app/feed");
      }
      break;
    case 145:
      // Without tabs, the closest thing to a new tab is a new chat.
      if (desk_tabs_on()) desk_tabs_command(145);
      else menu_cmd("new-chat");
      break;
    case 146:
      plat_window_front();
      desk_tabs_needs_you();
      break;
    case 148: front_then("chats"); break;
    case 151:
      if (desk_nav().on_welcome) signin_start(0);
      break;
    case 152:
      // Needs both an account and a page other than the welcome page; otherwise the command does
      // nothing.
      if (!desk_login().account.empty() && !desk_nav().on_welcome) front_then("settings-remote");
      break;
    case 153: desk_update_now(1, 1, ""); break;
    case 154:
      plat_window_front();
      menu_cmd("talk");
      break;
    case 155:
      plat_window_front();
      menu_cmd("dictate");
      break;
    // Stopping the voice does not raise the window, unlike the two commands above that start it.
    case 156: menu_cmd("voice-stop"); break;
    case 157: desk_agents_helper_menu(); break;
    default: break;  // the panes, the tab strip and the own-window terminal are not here yet
  }
}
