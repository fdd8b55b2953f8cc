// The app's own check of the rules that are easy to break and hard to see, run by
// "--selftest" without a window. Each check calls the app's real functions.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "text.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "accounts.h"
#include "app.h"
#include "bridge.h"
#include "chatpage.h"
#include "chrome.h"
#include "deskjson.h"
#include "looks.h"
#include "menu.h"
#include "nav.h"
#include "neighbours.h"
#include "panes.h"
#include "rec.h"
#include "signin.h"
#include "tcc.h"
#include "tray.h"

extern const std::string_view welcomeHtml;

namespace {

std::string hex(const std::string& s) { return base::encodeHex(s); }

std::string b(const char* path) { return std::string(desk_base()) + path; }

// The service's host with further labels after it ("vexmoor.com.evil.example").
std::string lookalike(const char* path) { return std::string(desk_base()) + ".evil.example" + path; }

bool menu_has(const char* menu, int cmd, char key = 0, int flags_mask = 0, int flags = 0) {
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  for (int i = 0; i < n; i++)
    if (rows[i].command == cmd && !strcmp(rows[i].menu, menu) && (!key || rows[i].key == key) &&
        (rows[i].flags & flags_mask) == flags)
      return true;
  return false;
}

int shortcut_mods(const menu_row& r) { return r.flags & (MF_SHIFT | MF_ALT | MF_FKEY); }

bool unique_shortcuts(bool by_command) {
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  for (int i = 0; i < n; i++)
    for (int j = i + 1; j < n; j++) {
      if (!rows[i].key || !rows[j].key) continue;
      if (by_command && rows[i].command == rows[j].command) continue;
      if (rows[i].key == rows[j].key && shortcut_mods(rows[i]) == shortcut_mods(rows[j])) return false;
    }
  return true;
}

// A sub-test's lines appended where the report stands; the bytes it wrote.
size_t subtest(char* at, size_t room, int (*fn)(char*, size_t), int& failed) {
  if (room < 2) return 0;
  at[0] = 0;
  failed += fn(at, room);
  return strlen(at);
}

// The permission cards and the tray's path rule, on sample log lines, names and paths.
void cards_selftest(SelfReport& r) {
  const char* req =
      "2026-01-05 10:00:00.1 tccd[170]: [com.apple.TCC:access] REQUEST_MSG: msgID=170.9, "
      "function=TCCAccessRequestIndirect, service=kTCCServiceAppleEvents, preflight=false, "
      "target_identifier=\"com.example.Notes\", "
      "target_path=\"file:///Applications/Box%20Tools.app/Contents/MacOS/Box%20Tools\", "
      "indirect_object_token={pid:4242, auid:501}, target_token={pid:77, auid:501}";
  tcc_event e;
  int kind = desk_tcc_parse(req, &e);
  char name[64];
  desk_app_name(e.target_path, name, sizeof name);
  r.line(kind == 1 && e.kind == 1 && e.preflight == 0 && !strcmp(e.target_id, "com.example.Notes") &&
             !strcmp(e.target_path, "/Applications/Box Tools.app/Contents/MacOS/Box Tools") && e.indirect_pid == 4242 &&
             e.target_pid == 77 && !strcmp(name, "Box Tools"),
         "FR-11: an Apple Events request gives its target, decoded path and pid");
  tcc_event d1, d0;
  int k1 = desk_tcc_parse("tccd: Handling access request: kTCCServiceAppleEvents, from x, authValue: 1, reason", &d1);
  int k0 = desk_tcc_parse("tccd: Handling access request: kTCCServiceAppleEvents, from x, authValue: 0,", &d0);
  r.line(k1 == 2 && d1.auth == 1 && k0 == 2 && d0.auth == 0, "FR-11: decision lines give their authValue");
  tcc_event n;
  bool none = !desk_tcc_parse("REQUEST_MSG: function=TCCAccessIdentityLookup, service=kTCCServiceAppleEvents", &n) &&
              !desk_tcc_parse("AMFI: hardened runtime entitlement com.apple.security.automation.apple-events", &n) &&
              !desk_tcc_parse("REQUEST_MSG: function=TCCAccessRequest, service=kTCCServiceCamera", &n) && n.auth == -1;
  r.line(none, "FR-11: identity look-ups, entitlement lines and other services are not requests");
  char id[32], title[200], button[32], body[600];
  desk_tcc_card(1, "Box Tools", "Notes", id, sizeof id, title, sizeof title, button, sizeof button, body, sizeof body);
  r.line(!strcmp(id, "tcc-prompt") && !strcmp(title, "Box Tools is asking to control Notes") &&
             !strcmp(button, "Open Settings") && strstr(body, "Privacy & Security > Automation > Box Tools."),
         "FR-11: the prompt card says who asks for what and where the setting is");
  desk_tcc_card(0, "", nullptr, id, sizeof id, title, sizeof title, button, sizeof button, body, sizeof body);
  r.line(!strcmp(id, "tcc-denied") && !strcmp(title, "macOS stopped An app controlling another app") &&
             strstr(body, "Privacy & Security > Automation > An app, turn on another app."),
         "FR-11: the refused card names the one switch to turn on");
  char a1[64], a2[64], a3[8];
  desk_app_name("/Applications/Box Tools.app", a1, sizeof a1);
  desk_app_name("/usr/local/bin/boxctl", a2, sizeof a2);
  desk_app_name("", a3, sizeof a3);
  r.line(!strcmp(a1, "Box Tools") && !strcmp(a2, "boxctl") && !a3[0], "FR-11: application names from their paths");
  const char* exe = "C:\\Users\\ann\\AppData\\Local\\Vexmoor\\vexmoor-app.exe";
  bool paths = desk_tray_path_match("c:/users/ANN/appdata/local/vexmoor/VEXMOOR-APP.EXE", exe) &&
               !desk_tray_path_match("C:\\Users\\ann\\AppData\\Local\\Vexmoor\\vexmoor-app.ex", exe) &&
               desk_tray_path_match("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}\\Vexmoor\\vexmoor-app.exe", exe) &&
               !desk_tray_path_match("{F1B32785-6FBA-4FCF-9D55-7B8E7F157091}moor\\vexmoor-app.exe", exe) &&
               !desk_tray_path_match("{F1B32785}", exe) && !desk_tray_path_match("{broken\\vexmoor-app.exe", exe) &&
               !desk_tray_path_match("", exe) && !desk_tray_path_match(exe, "");
  r.line(paths,
         "FR-12 Windows: NotifyIconSettings paths: exact (any case, either slash), known-folder prefix by its tail, "
         "never a near miss");
}

}  // namespace

void SelfReport::line(bool ok, const char* name) {
  if (!ok) failed++;
  if (used + 1 >= size) return;
  int n = snprintf(buf + used, size - used, "%s %s\n", ok ? "ok  " : "FAIL", name);
  if (n > 0) used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
}

int desk_selftest(char* report, size_t size) {
  SelfReport r{report, size};
  if (size) report[0] = 0;
  desk_login().base = cut(kDefaultBase, 255);

  // Cryptography of the sign-in.
  bool abc = hex(base::sha256("abc")) == "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  bool two = hex(base::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")) ==
             "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  bool pkce =
      pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk") == "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

  // Navigation.
  desk_nav().last_app = "/app/";
  bool chat = !path_is_chat("/apple") && !path_is_chat("/app/mail#x") && path_is_chat("/app") &&
              path_is_chat("/app/") && path_is_chat("/app/#s=x") && path_is_chat("/app?x");
  bool stays = desk_nav_decide(b("/app/").c_str()) == 0;

  r.line(abc, "sha256(abc)");
  r.line(chat, "FW6: the chat page is /app, /app/, /app/#s=.. and /app?..; People and Calendar are not");
  r.line(two, "sha256(56 bytes, two blocks)");
  r.line(pkce, "PKCE S256 (RFC 7636 B)");
  r.line(stays, "nav: /app/ stays");
  r.line(unique_shortcuts(true), "menu: no two items share a key");
  r.line(menu_has("&Chat", 154, ' ', MF_SHIFT, MF_SHIFT) && menu_has("&Chat", 155, 'D', MF_SHIFT, MF_SHIFT) &&
             menu_has("&Chat", 156, '.'),
         "menu: Chat > Talk to Vexmoor Shift+Space, Dictate into the box Shift+D, Stop talking .");
  std::string rec = desk_rec_script();
  r.line(rec.find("'SpeechRecognition'") != std::string::npos &&
             rec.find("'webkitSpeechRecognition'") != std::string::npos,
         "rec: the page script defines both names");
  r.line(desk_nav_decide(b("/login?x").c_str()) == 3, "nav: /login means signed out");
  r.line(desk_nav_decide(b("/pricing").c_str()) == 2, "nav: /pricing opens outside");
  r.line(desk_nav_decide(lookalike("/app/").c_str()) == 2, "nav: lookalike host is not ours");
  desk_nav().last_app = "/app/";
  r.line(desk_nav_decide(b("/research").c_str()) == 0, "nav: /research stays in the chat view");
  r.line(desk_nav_decide(b("/research?draft=1").c_str()) == 0, "nav: /research?draft=1 stays in the chat view");
  r.line(!strcmp(desk_nav().last_app.c_str(), "/app/"), "nav: /research does not replace the return page");
  r.line(desk_nav_decide(b("/research/").c_str()) == 2, "nav: /research/ opens outside");
  r.line(desk_nav_decide(b("/researcher").c_str()) == 2, "nav: /researcher opens outside");
  r.line(desk_nav_decide(lookalike("/research").c_str()) == 2, "nav: lookalike /research opens outside");
  r.line(desk_research_url(b("/research").c_str()) && desk_research_url(b("/research#x").c_str()),
         "pane: /research is handed to the chat view");
  r.line(!desk_research_url(b("/app/").c_str()) && !desk_research_url(b("/research/").c_str()) &&
             !desk_research_url("https://example.org/research"),
         "pane: /app/ and /research/ stay out of that handoff");

  // Who may send page messages.
  int welcome = desk_nav().on_welcome;
  desk_nav().on_welcome = 0;
  r.line(!desk_message_allowed(b("/research").c_str()) && !desk_message_allowed(b("/research?x=1").c_str()) &&
             desk_message_allowed(b("/app/").c_str()),
         "bridge: /research cannot drive the host");
  r.line(desk_nav_decide("file:///etc/passwd") == 1, "nav: file: is refused");
  bool off = !desk_message_allowed("about:blank");
  desk_nav().on_welcome = 1;
  bool on = desk_message_allowed("about:blank");
  desk_nav().on_welcome = 0;
  r.line(off && on, "bridge: welcome page only on the welcome screen");
  r.line(!desk_message_allowed("https://example.org/") && desk_message_allowed(b("/app/").c_str()),
         "bridge: other origins refused");
  desk_nav().on_welcome = welcome;

  // JSON readers and names.
  r.line(jstr(desk_json_read("{\"t\": \"term.open\",\"kind\":\"vxm\",\"x\":\"a\\\"b\"}"), "x", 16) == "a\"b",
         "json: escaped string");
  r.line(jnum(desk_json_read("{\"id\":42,\"tid\":-3}"), "tid", 0) == -3 &&
             jnum(desk_json_read("{\"id\":\"x\"}"), "id", 7) == 7,
         "json: number");
  r.line(sid_ok("abcXYZ09") && !sid_ok("a b") && !sid_ok("a;b") && !sid_ok("a\"b"),
         "sid: shell metacharacters refused");
  std::string up = desk_safe_name("../../x");
  r.line(up.find('/') == std::string::npos && up.find('\\') == std::string::npos && up != "." && up != "..",
         "account folder names stay inside");
  r.line(desk_safe_name("..") == "_", "account folder '..' refused");

  // The menu table.
  int n = 0;
  const menu_row* rows = desk_menu_items(&n);
  int items = 0;
  for (int i = 0; i < n; i++)
    if (!(rows[i].flags & MF_SEP)) items++;
  r.line(items >= 25, "menu table walks (File, Edit, View, Account, Help)");
  r.line(unique_shortcuts(false), "menu shortcuts are unique");
  bool contiguous = true;
  for (int i = 0; i < n; i++)
    for (int j = i + 2; j < n; j++)
      if (!strcmp(rows[i].menu, rows[j].menu) && strcmp(rows[i].menu, rows[j - 1].menu) != 0) contiguous = false;
  r.line(contiguous, "menu: each top-level menu once (one View, one Help)");
  r.line(menu_has("&Go", 143) && menu_has("&Go", 144) && menu_has("&Go", 147),
         "M31: Go has Sessions, People and Calendar");
  int j = 0;
  for (int i = 0; i < n; i++)
    if (rows[i].command == 146 && rows[i].key == 'J' && !(rows[i].flags & (MF_SHIFT | MF_ALT))) j++;
  r.line(j == 1, "M30: Cmd/Ctrl+J is Jump to what needs you");
  r.line(!menu_has("&View", 137) && !menu_has("&View", 138) && !menu_has("&View", 132),
         "M31: View holds panes, not Accounts, Credit or Chrome settings");
  std::string html(welcomeHtml);
  std::string looked = desk_look_html(welcomeHtml.data());
  r.line(looked.find("<style id=vxm-look>") != std::string::npos && looked.find("__vxmLook(") != std::string::npos &&
             html.find("id=\"vizivu\"") != std::string::npos,
         "welcome page carries look K and Vizivu");
  r.line(html.find("edu.show") != std::string::npos && html.find("Learn the basics") != std::string::npos,
         "welcome page: a way into RED UVE, signed out");
  r.line(menu_has("&Help", 135), "menu: Help has RED UVE on every OS");
  int bugs = 0, bug_caps = 0, bug_keys = 0;
  const menu_row* bug = nullptr;
  for (int i = 0; i < n; i++) {
    if (rows[i].command == 123) {
      bug = &rows[i];
      if (!strcmp(rows[i].menu, "&Help")) bugs++;
      if (rows[i].flags & (MF_AGENTS | MF_TABS | MF_CLASSIC)) bug_caps++;
    }
    if (rows[i].key == 'E' && (rows[i].flags & MF_SHIFT) && !(rows[i].flags & MF_ALT)) bug_keys++;
  }
  r.line(bugs == 1 && bug_caps == 0,
         "report bug: Help menu on every OS, not behind a cap (menu bar: chat, terminal, Chrome, Agents, EDU, guide "
         "tabs, browser window, Devices)");
  r.line(bug && bug->key == 'E' && (bug->flags & MF_SHIFT) && bug_keys == 1,
         "report bug: Cmd/Ctrl+Shift+E, taken by nothing else");
  int tn = 0, tray_bugs = 0;
  const menu_row* tray = desk_tray_items(&tn);
  for (int i = 0; i < tn; i++)
    if (tray[i].command == 123) tray_bugs++;
  r.line(tray_bugs == 1, "report bug: tray / Dock menu");
  char label[64] = "";
  if (bug) desk_menu_label(bug, label, sizeof label, 0);
  std::string shown = label;
  if (shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "...") == 0) shown.resize(shown.size() - 3);
  r.line(strlen(label) <= 16 && shown == "Report a bug",
         "report bug: the label is short and plain (never wraps, no symbol glyphs)");
  std::string agents = desk_agents_html();
  r.line(agents.find("'Report a bug") != std::string::npos && agents.find("send('agents.bug'") != std::string::npos,
         "report bug: Agents session menu has it, and the host takes agents.bug");
  r.line(agents.find("agents.paste") != std::string::npos,
         "paste: an agent terminal hands a picture or files to the app (agents.paste) and types what comes back");

  // Bug reports and links.
  char ctx[1300];
  int fit = desk_bug_from(ctx, sizeof ctx, "agents-session-menu", "a \"q\"\n", "claude", "s-1", 3);
  std::string c = ctx;
  r.line(fit && c.find("\"screen\":\"agents-session-menu\"") != std::string::npos &&
             c.find("a \\\"q\\\"\\n") != std::string::npos && c.find("\"sid\":\"s-1\"") != std::string::npos &&
             c.find("\"agentTab\":3") != std::string::npos,
         "report bug: from names surface, title, agent session (escaped JSON)");
  bool names = true;
  for (const char* scr : {"browser-window", "red-uve-window", "agents-window"}) {
    fit = desk_bug_from(ctx, sizeof ctx, scr, "", "", "", 0);
    names = names && fit && jstr(desk_json_read(ctx), "screen") == scr;
  }
  r.line(names, "report bug: browser window, EDU window, Agents window name themselves");
  r.line(desk_link_path_ok("/app/#s=s207") && desk_link_path_ok("/app/sessions") && !desk_link_path_ok("/login") &&
             !desk_link_path_ok("//evil.example/app/") && !desk_link_path_ok("/app/../x") &&
             !desk_link_path_ok("/app/\"<x>") && !desk_link_path_ok(""),
         "vexmoor:// link: an /app/ path only (owner-bugs3)");

  if (r.used + 1 < size) {
    r.failed += desk_tabs_selftest(report + r.used, size - r.used);
    r.used += strlen(report + r.used);
  }
  cards_selftest(r);
  r.used += subtest(report + r.used, size - r.used, desk_edu_selftest, r.failed);
  // The one-tree switch and the new-tab menus.
  int was = desk_one_on();
  desk_one_cache(1);
  desk_menu_reset();
  int nn = 0;
  const menu_row* nt = desk_tabs_new_menu(&nn);
  bool none = true;
  for (int i = 0; i < nn; i++)
    if (nt[i].command == 145 || nt[i].command == 136) none = false;
  rows = desk_menu_items(&n);
  char first[64] = "";
  for (int i = 0; i < n; i++)
    if (!strcmp(rows[i].menu, "&File")) {
      desk_menu_label(&rows[i], first, sizeof first, 0);
      break;
    }
  r.line(none && nn > 0 && !(nt[0].flags & MF_SEP) && !strcmp(first, "New"),
         "one-thing-p2: tree on, the + menu has no New tab page or New agent session, File says New");
  desk_one_cache(0);
  desk_menu_reset();
  nt = desk_tabs_new_menu(&nn);
  int pages = 0;
  for (int i = 0; i < nn; i++)
    if (nt[i].command == 145) pages++;
  rows = desk_menu_items(&n);
  // The tab rows lead File while the strip is on; the first of the others is the chat's.
  for (int i = 0; i < n; i++)
    if (!strcmp(rows[i].menu, "&File") && !(rows[i].flags & MF_TABS)) {
      desk_menu_label(&rows[i], first, sizeof first, 0);
      break;
    }
  r.line(pages == 1 && !strcmp(first, "New chat"),
         "one-thing-p2: tree off, the + menu keeps New tab page and File says New chat");
  desk_one_cache(was);
  desk_menu_reset();

  for (auto* fn : {desk_agents_selftest, desk_remote_selftest, desk_swap_selftest, desk_autoswap_selftest})
    r.used += subtest(report + r.used, size - r.used, fn, r.failed);
  if (r.used + 1 < size) {
    int k = snprintf(report + r.used, size - r.used, "%d failed\n", r.failed);
    if (k > 0) r.used += static_cast<size_t>(k);
  }
  return r.failed;
}

const char* desk_welcome_html() { return welcomeHtml.data(); }
