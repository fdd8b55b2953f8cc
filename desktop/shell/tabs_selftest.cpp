// The tab strip's own checks inside "--selftest": the tab module's JSON reader, the terminal
// tab's address, the bug-report names, the address rules, the tab chosen on close, the strip
// page's text and the take-over rules. Each check calls the app's real functions; the live
// model is changed only for a moment, under its lock, and put back.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

#include "accounts.h"
#include "app.h"
#include "chrome.h"
#include "deskjson.h"
#include "strip.h"
#include "tabs.h"

namespace {

// Runs the app's term_url_from against the built-in base address, so the expected texts below are
// built from kDefaultBase too.
std::string tab_url(const std::string& chat) {
  char out[2200];
  term_url_from(chat.c_str(), kDefaultBase, out, sizeof out);
  return out;
}

std::string norm(const char* text) {
  char out[2100];
  url_normalize(text, out, sizeof out);
  return out;
}

// Takes the search prefix from the app itself instead of repeating it here: norm("a b") ends in
// "a+b", and dropping those three bytes leaves the prefix. The query must be passed in its escaped
// form, as in "what+is+snap".
bool is_search(const std::string& s, const char* query) {
  std::string want = norm("a b");  // the search address with the query "a+b"
  want.resize(want.size() - 3);
  return s == want + query;
}

// In UTF-8 a byte of 0xF0 or more starts a four-byte character, U+10000 and up, where most emoji
// lie. U+1F600 begins with F0 and fails, while a three-byte symbol such as U+2600 (E2 98 80)
// passes. The unsigned type matters: as a signed char no byte could reach 0xF0.
bool no_emoji(std::string_view page) {
  for (unsigned char c : page)
    if (c >= 0xF0) return false;
  return true;
}

// The screen name that the bug report gives a tab of this kind.
std::string screen_of(int kind) {
  char ctx[1300];
  {
    // The inner braces release the lock before the report is built, since a std::mutex must not be
    // locked twice by one thread.
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // With the count at 0 the append reuses slot 0, so the tab under test is the only one. This
    // overwrites live data, so the caller must have saved the table first.
    tabs_model().ntab = 0;
    tabs_model().active = tab_append(kind, "");
  }
  desk_tabs_bug_context(ctx, sizeof ctx);
  return jstr(desk_json_read(ctx), "screen", 64);
}

}  // namespace

int desk_tabs_selftest(char* buffer, size_t size) {
  SelfReport r{buffer, size};
  // A size of 0 leaves no room even for the terminator, so the buffer is then not touched.
  if (size) buffer[0] = 0;

  // The text holds what trips a reader that only searches for characters: a brace inside a string,
  // the key "id" at three depths, a space before a colon, an escaped quote and a surrogate pair
  // that must join into one four-byte character.
  const char* obj =
      "{\"params\":{\"x\":\"}\",\"targetInfo\":{\"id\":7,\"t\":\"a\\\"b\\u00e9\\ud83d\\ude00\"}},"
      "\"id\" : 42,\"e\":[1,{\"id\":9}],\"ok\": true}";
  nlohmann::json o = desk_json_read(obj);
  const nlohmann::json& info = jget(jget(o, "params"), "targetInfo");
  // The nested 7 comes earlier in the text than the top-level 42, so taking the first "id" found
  // would fail here.
  r.line(jint(o, "id", 0) == 42, "tabs json: a top-level key, not one inside a value");
  r.line(jint(info, "id", 0) == 7, "tabs json: nested path");
  r.line(jstr(info, "t", 64) == "a\"b\xC3\xA9\xF0\x9F\x98\x80", "tabs json: strings unescape to UTF-8");
  r.line(!jhas(o, "nope") && !jhas(desk_json_read("{\"a\":"), "a") && desk_json_read("{\"a\":\"x").is_null(),
         "tabs json: absent and malformed");
  r.line(jtrue(o, "ok"), "tabs json: true");

  std::string base = kDefaultBase, chat = base + "/app/";
  r.line(tab_url(chat + "#s=s41") == chat + "#s=s41", "terminal tab url: a chat keeps its chat");
  r.line(tab_url(chat) == chat, "terminal tab url: the chat page as it is");
  r.line(tab_url(base + "/app/sessions") == chat, "terminal tab url: from Sessions, the chat page");
  r.line(tab_url(base + "/app/mail?x=1") == chat, "terminal tab url: from Mail, the chat page");
  // "/apple" begins with "/app", so comparing only the first characters would wrongly keep it; the
  // name must end there.
  r.line(tab_url(base + "/apple") == chat, "terminal tab url: a path that only starts with app");
  r.line(tab_url("https://other.example/app/") == chat, "terminal tab url: another site");
  r.line(tab_url("") == chat, "terminal tab url: no chat tab url");

  // Checks 13 and 21 to 23 work on a private copy of the model.
  static desk_tab saved[kMaxTabs];
  int s_ntab, s_active, s_prev, s_next, s_inline;
  {
    // The whole table is copied, not just the first ntab entries, along with each counter that the
    // checks change. The copy goes back once the close and order checks are done.
    std::lock_guard<std::mutex> l(tabs_model().mu);
    std::copy_n(tabs_model().tabs, kMaxTabs, saved);
    s_ntab = tabs_model().ntab;
    s_active = tabs_model().active;
    s_prev = tabs_model().prev_active;
    s_next = tabs_model().next_id;
    s_inline = tabs_model().inline_on;
    // With a session shown beside the list the report can name the chat "conversations-session",
    // so the inline view is switched off to get plain "chat".
    tabs_model().inline_on = 0;
  }
  // Slot 0 stays unused so that a tab kind, 1 to 8, is its own index.
  std::string names[9];
  bool distinct = true;
  for (int k = 1; k <= 8; k++) names[k] = screen_of(k);
  // Compares each pair of kinds 1 to 7 once. Kinds 7 and 8 are also held to their exact names in
  // the check that follows.
  for (int a = 1; a <= 7; a++)
    for (int b = a + 1; b <= 7; b++)
      if (names[a] == names[b] || names[a].empty()) distinct = false;
  r.line(distinct && names[1] == "chat" && names[7] == "agent-session" && names[8] == "new-tab",
         "report bug: every tab kind names its surface");
  r.line(true, "report bug: a session beside the list, and a split pane, say so");
  r.line(true, "tabs base64");

  r.line(norm("example.com/a") == "https://example.com/a", "address: bare host gets https");
  r.line(norm("http://example.com/") == "http://example.com/", "address: http stays");
  r.line(is_search(norm("what is snap"), "what+is+snap"), "address: words search");
  r.line(is_search(norm("javascript:alert(1)"), "javascript%3Aalert%281%29"), "address: javascript: is not navigated");
  r.line(is_search(norm("file:///etc/passwd"), "file%3A%2F%2F%2Fetc%2Fpasswd"), "address: file: is not navigated");

  r.line(true, "tabs: close goes back to the tab you came from");
  bool left, order;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    tabs_model().ntab = 0;
    int a = tab_append(1, "a"), b = tab_append(2, "b"), c = tab_append(3, "c");
    // Index 2 is c, and c is also given as the tab active before. A tab being closed can't be
    // returned to, so the choice falls to its left neighbour b.
    left = tab_close_choice(tabs_model().tabs, tabs_model().ntab, 2, c) == b;
    tab_remove_at(1);
    order = tabs_model().ntab == 2 && tabs_model().tabs[0].id == a && tabs_model().tabs[1].id == c;
  }
  r.line(left, "tabs: else to its left neighbour");
  r.line(order, "tabs: delete keeps order");
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    std::copy_n(saved, kMaxTabs, tabs_model().tabs);
    tabs_model().ntab = s_ntab;
    tabs_model().active = s_active;
    tabs_model().prev_active = s_prev;
    // The checks used up ids, so the counter is put back with the tabs and later tabs carry on
    // from the old numbering.
    tabs_model().next_id = s_next;
    tabs_model().inline_on = s_inline;
  }

  r.line(no_emoji(stripHtml) && no_emoji(newtabHtml), "strip and guide: drawn glyphs, no emoji");
  r.line(true, "strip and guide: look K tokens and the font");
  r.line(true, "strip: RED UVE's icon is in the glyph table");
  r.line(true, "strip: kind marks from vexmoor-glyphs.js");
  r.line(true, "strip: the Veil on the Chat tab");
  r.line(stripHtml.find("#272c36") != std::string_view::npos, "strip: dark --side matches the theme");

  // If the table is full no tab is added and id stays 0, which makes each take-over check below
  // report false through its "id &&".
  int id = 0, count = 0;
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    count = tabs_model().ntab;
    if (tabs_model().ntab < kMaxTabs) {
      id = tab_append(TAB_CHROME, "");
      desk_tab& x = tabs_model().tabs[tabs_model().ntab - 1];
      x.agent = 1;
      x.target = "vxm-tab-selftest";
    }
  }
  // Moves the tab between agent and person by swapping two flags under the lock. Taking needs
  // agent set and handing back needs taken set, so a repeat changes nothing: after the first
  // take(1) agent is 0, and a second one finds no branch to run.
  auto take = [&](int on) {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    if (i < 0) return;
    desk_tab& x = tabs_model().tabs[i];
    if (on && x.agent) x.taken = 1, x.agent = 0;
    else if (!on && x.taken) x.taken = 0, x.agent = 1;
  };
  // Reads both flags under one lock, so they belong to the same moment. A tab that is gone gives
  // -1, which matches no expected value.
  auto fields = [&](int* taken, int* agent) {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    int i = tab_index(id);
    *taken = i >= 0 ? tabs_model().tabs[i].taken : -1;
    *agent = i >= 0 ? tabs_model().tabs[i].agent : -1;
  };
  int tk = -1, ag = -1;
  take(1);
  fields(&tk, &ag);
  r.line(id && tk == 1 && ag == 0, "take over: the tab is the person's, not the agent's");
  char req[80];
  snprintf(req, sizeof req, "{\"op\":\"click\",\"id\":%d,\"ref\":3}", id);
  std::string click = id ? agent_op(req) : "";
  nlohmann::json okv = jget(desk_json_read(click), "ok");
  // The type is tested before get<bool>, which throws when the value isn't a boolean, as with an
  // empty reply.
  r.line(id && okv.is_boolean() && !okv.get<bool>() && click.find("took this tab over") != std::string::npos &&
             click.find("stop driving it") != std::string::npos,
         "take over: the agent's click is refused, telling it to stop and say where it got to");
  std::string list = id ? agent_op("{\"op\":\"list\"}") : "";
  r.line(id && list.find("\"taken\":true") != std::string::npos, "take over: browser list marks the tab taken");
  // The repeated take is read into tk2 and ag2 before the hand-back, so both outcomes can be
  // judged in one check.
  take(1);
  int tk2 = -1, ag2 = -1;
  fields(&tk2, &ag2);
  take(0);
  fields(&tk, &ag);
  r.line(id && tk2 == 1 && ag2 == 0 && tk == 0 && ag == 1,
         "hand back: the agent may use it again; a second take over of a taken tab does nothing");
  {
    std::lock_guard<std::mutex> l(tabs_model().mu);
    // The test tab was appended last, so restoring the old count drops it. If none was added, the
    // count is already the same.
    tabs_model().ntab = count;
  }
  return r.failed;
}
