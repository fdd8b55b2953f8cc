/*
 * Runs the interactive side of a page pane: its edit box and menus, the scripts evaluated in the
 * page, and the inspector. A request starts in wb_eval, which stamps it with the page's serial,
 * epoch and counters; eval_step and wb_eval_cb then alternate until the script has run, and
 * wb_eval_done handles the answer by kind. Pressing a node first asks the page about it, and the
 * answer decides between scrolling, opening a menu or edit box, and sending the activation.
 * Answers come later, so the page is looked up again and the stamps compared before its state
 * changes.
 */
#include <algorithm>
#include <cstdio>

#include "base/text.h"
#include "termpanes/browser_ui.h"
#include "termpanes/json.h"
#include "termpanes/page.h"

namespace panes {

namespace {

// These limits count bytes, since cut measures the UTF-8 string, so text outside ASCII holds fewer
// characters than the number says.
constexpr size_t kMaxLabel = 159, kMaxValue = 511, kMaxLink = 4095, kMaxInspectLine = 1000;
constexpr size_t kMaxOptions = 1000;
constexpr std::string_view kWorld = "vexmoor.browser";

// Cut at a character's start so a cut text stays UTF-8.
std::string cut(std::string s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be dropped; while it continues a character, that whole character has
  // to go. With two ASCII letters, a two-byte character and max 3, n steps from 3 to 2 and only
  // the letters stay.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  s.resize(n);
  return s;
}

// The optional chaining makes the call yield undefined, not throw, when the object is absent.
// Everything but the name takes at most 52 characters, so buf has room for a name of 43.
std::string info_script(std::string_view fn, int32_t a, int32_t b) {
  char buf[96];
  snprintf(buf, sizeof buf, "globalThis.vexmoorBrowser?.%.*s(%d,%d)", static_cast<int>(fn.size()), fn.data(), a, b);
  return buf;
}

}  // namespace

// menu_kind alone marks the menu closed; menu_node and menu_link keep their old values, so check
// the kind before using them.
void wb_menu_close(BrowserPage& page) {
  page.menu_items.clear();
  page.menu_kind = MENU_CLOSED;
  page.menu_selected = 0;
}

// Opens the editor on text held as code points, so the cursor and kEditMax count code points and
// not bytes. Text past kEditMax is dropped. It does not touch the node, epoch or box; for a page
// control wb_begin_control sets those first.
void wb_begin_edit(BrowserPage& page, int mode, std::string_view initial) {
  page.edit_text.clear();
  for (size_t i = 0; i < initial.size() && page.edit_text.size() < static_cast<size_t>(kEditMax);) {
    auto [cp, n] = base::decodeRune(initial.substr(i));
    page.edit_text.push_back(cp);
    // A decoder that reports zero bytes still moves on by one, or the loop would not end.
    i += n ? n : 1;
  }
  page.edit_mode = mode;
  page.edit_cursor = static_cast<int32_t>(page.edit_text.size());
  // The whole text counts as selected, so the first insertion replaces it.
  page.edit_all = true;
  page.edit_scroll = 0;
  wb_menu_close(page);
}

// Returns false only when the text is full; what was inserted before that stays. With no editor
// open the input is ignored and the result is true.
bool wb_edit_insert(BrowserPage& page, std::string_view utf8) {
  if (page.edit_mode == EDIT_NONE) return true;
  if (page.edit_all) {
    page.edit_text.clear();
    page.edit_cursor = 0;
    page.edit_all = false;
  }
  // The insertion below builds an iterator from the cursor, so it must lie within the text, both
  // ends included.
  page.edit_cursor = std::clamp(page.edit_cursor, 0, static_cast<int32_t>(page.edit_text.size()));
  for (size_t i = 0; i < utf8.size();) {
    auto [cp, n] = base::decodeRune(utf8.substr(i));
    i += n ? n : 1;
    // The order matters: carriage returns go first, so a CR LF pair gives one break, then a break
    // becomes a space outside a text area, then other control characters, tabs included, are
    // dropped. Pasting a, CR, LF, b gives "a b" in a field and two lines in an area.
    if (cp == '\r') continue;
    if (cp == '\n' && page.edit_mode != EDIT_AREA) cp = ' ';
    if (cp < 32 && cp != '\n') continue;
    // Tested after the filtering, so a character that is dropped anyway does not report a full
    // text.
    if (page.edit_text.size() >= static_cast<size_t>(kEditMax)) return false;
    page.edit_text.insert(page.edit_text.begin() + page.edit_cursor, cp);
    page.edit_cursor++;
  }
  return true;
}

std::string wb_edit_utf8(const BrowserPage& page) {
  std::string out;
  for (char32_t cp : page.edit_text) base::appendRune(out, cp);
  return out;
}

// Ends the editing and sends its text to where it belongs: an address is loaded, a control's value
// goes to the page. The text is taken before the mode is cleared.
void Browser::wb_commit(BrowserPage& page) {
  if (page.edit_mode == EDIT_NONE) return;
  const std::string text = wb_edit_utf8(page);
  if (page.edit_mode == EDIT_ADDRESS) {
    std::string address;
    // A refused address leaves the editor open with its text, so the user can correct it.
    if (!wb_url(text, address) || address.size() > kMaxLink) {
      tabs_.beep();
      return;
    }
    page.edit_mode = EDIT_NONE;
    // The bar was shown for the editing; the pointer's next move shows it again if it is there.
    nav_hover = false;
    wb_load(page, address);
  } else {
    // The box closes whatever follows; if the page's epoch has moved since the box opened,
    // wb_activate_value sends nothing.
    page.edit_mode = EDIT_NONE;
    wb_activate_value(page, page.edit_node, page.edit_epoch, &text);
  }
  tabs_.sync(page.tab_id);
  tabs_.repaint();
}

// Starts one script evaluation and returns at once. The request carries copies of the page's
// counters as they are now, which is how a late answer is told from a current one.
void Browser::wb_eval(BrowserPage& page, std::string_view script, int kind, int32_t node, int32_t generation) {
  if (!page.page_ready) return;
  auto req = std::make_shared<PageRequest>();
  req->tab_id = page.tab_id;
  req->serial = page.serial;
  req->epoch = page.epoch;
  req->kind = kind;
  req->index = node;
  req->generation = generation;
  req->text = std::string(script);
  if (kind == EVAL_PROJECT) req->project_count = page.project_count;
  // Each copy raises the page's serial, which makes the answers of earlier copies stale.
  if (kind == EVAL_COPY) req->copy_serial = ++page.copy_serial;
  if (page.session_id.empty()) {
    // Without a session nothing can be sent, and a projection must not stay marked as under way.
    eval_failed(page, *req);
    return;
  }
  if (!page.world_context) page.world_context = known_world(page);
  // Step 0 asks for the frame tree, 1 creates the isolated world, 2 evaluates, and 3 waits for the
  // value. A known world skips straight to 2.
  req->step = page.world_context ? 2 : 0;
  eval_step(req);
}

// Gives the context id to evaluate in, or 0 when none is known. Among several announced contexts
// of the main frame the last one wins.
int32_t Browser::known_world(const BrowserPage& page) const {
  if (page.world_context) return page.world_context;
  // A world the page announced for its main frame serves as well as one asked for.
  int32_t id = 0;
  for (const PageContext& c : page.contexts)
    if (c.id && !page.frame_id.empty() && c.frame == page.frame_id) id = c.id;
  return id;
}

// Only projections can be overtaken; requests of other kinds run to their end.
bool Browser::superseded(const BrowserPage& page, const PageRequest& req) {
  return req.kind == EVAL_PROJECT && req.project_count != page.project_count;
}

// Sends the single command that belongs to the request's step; the callback moves the step on and
// calls this again. The callback holds the shared pointer, so the request outlives this call,
// while the page is found anew by tab and serial since it may have gone in between.
void Browser::eval_step(std::shared_ptr<PageRequest> req) {
  BrowserPage* page = live(req->tab_id, req->serial);
  if (!page) return;
  // A projection asked anew since: the page is not made to evaluate this one too.
  if (superseded(*page, *req)) return;
  // Set while a projection still waits for its frame or world, and cleared once the script itself
  // is about to be sent.
  if (req->kind == EVAL_PROJECT) page->project_parked = req->step < 2;
  auto cb = [this, req](const nlohmann::json* r, const std::string* e) { wb_eval_cb(req, r, e); };
  if (req->step == 0) {
    (void)link_.send(page->session_id, "Page.getFrameTree", {}, cb);
    return;
  }
  if (req->step == 1) {
    std::string params = "{\"frameId\":";
    sb_json(params, page->frame_id);
    params += ",\"worldName\":";
    sb_json(params, kWorld);
    params += "}";
    (void)link_.send(page->session_id, "Page.createIsolatedWorld", params, cb);
    return;
  }
  // Remembered in the request because the page's context may change before the answer; wb_eval_cb
  // records this one as holding the script.
  req->context = page->world_context;
  std::string expr;
  // The page script goes ahead of the call only when this context is not known to have it, so
  // later calls in the same world stay short.
  if (page->world_context != page->script_context) {
    expr = page_script();
    expr += ";\n";
  }
  expr += req->text;
  std::string params = "{\"expression\":";
  sb_json(params, expr);
  params += ",\"contextId\":" + std::to_string(req->context) +
            ",\"returnByValue\":true,\"awaitPromise\":true,\"userGesture\":true}";
  req->step = 3;
  (void)link_.send(page->session_id, "Runtime.evaluate", params, cb);
}

// Takes the answer to whichever command eval_step sent last and either advances the request or
// finishes it. An error at any step ends it through eval_failed, with no retry of that step.
void Browser::wb_eval_cb(std::shared_ptr<PageRequest> req, const nlohmann::json* result, const std::string* error) {
  BrowserPage* page = live(req->tab_id, req->serial);
  // Its answer would be dropped; the page is not asked the rest of the way.
  if (!page || (req->step < 2 && superseded(*page, *req))) return;
  if (error) {
    eval_failed(*page, *req);
    return;
  }
  switch (req->step) {
    case 0: {
      const std::string frame = jstr(jpath(result, {"frameTree", "frame", "id"}));
      if (frame.empty()) {
        eval_failed(*page, *req);
        return;
      }
      // Kept on the page, so known_world can later match announced contexts against it.
      page->frame_id = frame;
      req->step = 1;
      eval_step(req);
      return;
    }
    case 1: {
      const int32_t ctx = jint(jget(result, "executionContextId"));
      if (!ctx) {
        eval_failed(*page, *req);
        return;
      }
      page->world_context = ctx;
      req->step = 2;
      eval_step(req);
      return;
    }
    default: {
      if (jget(result, "exceptionDetails")) {
        // The script threw: the world may have lost our script, so it is sent again next time.
        page->script_context = 0;
        // The null value makes the handlers leave the page's contents alone, while a projection is
        // still marked as finished.
        wb_eval_done(*page, *req, nullptr);
        return;
      }
      page->script_context = req->context;
      wb_eval_done(*page, *req, jpath(result, {"result", "value"}));
      return;
    }
  }
}

// Only the newest projection holds the projecting flag, so other failures end here without a
// trace. It asks again only if another projection was wanted or this one had covered for a
// request.
void Browser::eval_failed(BrowserPage& page, const PageRequest& req) {
  if (req.kind != EVAL_PROJECT || req.project_count != page.project_count) return;
  page.projecting = false;
  if (page.project_again || page.project_covered) ask_projection(page);
}

void Browser::wb_eval_done(BrowserPage& page, const PageRequest& req, const nlohmann::json* value) {
  const bool object = value && value->is_object();
  switch (req.kind) {
    case EVAL_PROJECT:
      // Tested before the flag is cleared: an overtaken answer must not mark the newer projection
      // as finished.
      if (req.project_count != page.project_count) return;
      page.projecting = false;
      if (req.epoch == page.epoch && object) wb_accept(page, *value);
      else if (page.project_covered) page.project_again = true;
      if (page.project_again) ask_projection(page);
      return;
    case EVAL_ACTIVATE:
      // A projection that came meanwhile leaves the node what it was (its id is its own).
      if (req.epoch != page.epoch || !object) return;
      // A target that cannot be scrolled to falls through, and the node is handled as an ordinary
      // control.
      if (wb_follow_anchor(page, jint(jget(value, "target")))) return;
      wb_begin_control(page, req.index, req.generation, req.epoch, *value);
      return;
    case EVAL_MENU_LINK: {
      // The menu may have been closed or opened on another node since the question was sent, so
      // both are checked before items are added.
      if (req.epoch != page.epoch || page.menu_kind != MENU_CONTEXT || page.menu_node != req.index || !object) return;
      std::string link = jstr(jget(value, "href"));
      if (link.empty()) link = jstr(jget(value, "src"));
      if (!link.empty()) {
        page.menu_link = cut(std::move(link), kMaxLink);
        wb_context_items(page, true);
      }
      tabs_.repaint();
      return;
    }
    case EVAL_COPY:
      // A copy asked for later decides what the clipboard holds, whichever answer comes first.
      if (req.copy_serial != page.copy_serial) return;
      // An empty or non-text answer leaves the clipboard as it was.
      if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
        tabs_.set_clipboard(value->get<std::string>());
      return;
    case EVAL_INSPECT:
      // Like a press, the node is still the one asked about while the page is the same one.
      if (req.epoch != page.epoch || !object) return;
      inspect_answer(page, *value);
      return;
    default: return;
  }
}

// Rebuilds the inspector's three lists: attributes with children, styles, and text by line. Each
// opens with the tag. Only child rows carry a node id; the others carry 0.
void Browser::inspect_answer(BrowserPage& page, const nlohmann::json& value) {
  const int32_t id = jint(jget(&value, "id"));
  // Compared before inspect_node is overwritten below; a fresh answer about the same node keeps
  // the scroll.
  if (id != page.inspect_node) page.inspect_scroll = 0;
  for (auto& l : page.inspect_lists) l.clear();
  const std::string head = "<" + jstr(jget(&value, "tag")) + ">";
  for (auto& l : page.inspect_lists) l.push_back({cut(head, kMaxInspectLine), 0});
  auto pairs = [&](const char* member, std::vector<InspectLine>& list) {
    const nlohmann::json* a = jget(&value, member);
    if (!a || !a->is_array()) return;
    for (const auto& e : *a)
      list.push_back({cut("  " + jstr(jget(&e, "name")) + " = " + jstr(jget(&e, "value")), kMaxInspectLine), 0});
  };
  pairs("attributes", page.inspect_lists[0]);
  if (const nlohmann::json* kids = jget(&value, "children"); kids && kids->is_array())
    for (const auto& k : *kids)
      page.inspect_lists[0].push_back(
          {cut("  <" + jstr(jget(&k, "tag")) + "> " + jstr(jget(&k, "text")), kMaxInspectLine), jint(jget(&k, "id"))});
  pairs("style", page.inspect_lists[1]);
  const std::string text = jstr(jget(&value, "text"));
  // The test includes the end of the text, so empty text gives one empty line and a closing line
  // break gives an empty last line.
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    page.inspect_lists[2].push_back({cut(text.substr(at, nl - at), kMaxInspectLine), 0});
    at = nl + 1;
  }
  page.inspect_node = id;
  page.inspect_parent = jint(jget(&value, "parent"));
  // The page described the node as it is now, in the projection shown now.
  page.inspect_generation = page.generation;
  page.inspector_open = true;
  page.layout_dirty = true;
  wb_viewport(page);
  tabs_.repaint();
}

// Scrolls to the block an anchor belongs to and returns true, or returns false with the page
// unchanged.
bool Browser::wb_follow_anchor(BrowserPage& page, int32_t anchor) {
  if (anchor <= 0 || anchor > kMaxNode || tabs_.native_view(page.tab_id)) return false;
  int cols = 0, rows = 0;
  tabs_.grid(page.tab_id, cols, rows);
  if (cols <= 3) return false;
  // Anchors hold block numbers counted from 1, with 0 for none, hence the block - 1 below.
  int32_t block = page.anchors[anchor];
  if (block <= 0 || block > static_cast<int32_t>(page.blocks.size())) return false;
  size_t at = static_cast<size_t>(block - 1);
  // A table is laid out as a unit with widths taken from all its rows, so the measurement must
  // stop before its first row. An anchor in the third row therefore scrolls to the table's top.
  if (const int32_t table = page.blocks[at].table; table && page.blocks[at].columns > 0)
    while (at > 0 && page.blocks[at - 1].table == table && page.blocks[at - 1].columns > 0) at--;
  const std::vector<BrowserBlock> before(page.blocks.begin(), page.blocks.begin() + static_cast<ptrdiff_t>(at));
  const GridPanel panel = tabs_.panel(page.tab_id);
  // Text beside the panel wraps narrower, so where the anchor lands depends on the scroll that
  // puts it at the top: measured until two measurements agree.
  int row = browser_grid_layout_nodes(before, nullptr, nullptr, cols, 1, 0, panel);
  // Seven more tries at most, so two scroll positions that keep producing each other cannot loop
  // forever.
  for (int i = 1; i < 8; i++) {
    const int next = browser_grid_layout_nodes(before, nullptr, nullptr, cols, 1, row, panel);
    if (next == row) break;
    row = next;
  }
  page.scroll_row = row;
  page.focus_action = 0;
  page.layout_dirty = true;
  tabs_.clear_selection();
  tabs_.repaint();
  return true;
}

// Decides what pressing a node does: a SELECT opens a menu, a text input or TEXTAREA opens the
// edit box, and anything else is activated at once. Menu and box open at the pointer, pushed back
// inside the grid.
void Browser::wb_begin_control(BrowserPage& page, int32_t node, int32_t generation, int32_t epoch,
                               const nlohmann::json& info) {
  const std::string tag = jstr(jget(&info, "tag"));
  const std::string type = jstr(jget(&info, "type"));
  int cols = 0, rows = 0, pcol = 0, prow = 0;
  tabs_.grid(page.tab_id, cols, rows);
  tabs_.pointer_cell(pcol, prow);
  if (tag == "SELECT") {
    std::vector<BrowserMenuItem> items;
    const std::string current = jstr(jget(&info, "value"));
    int32_t selected = 0;
    if (const nlohmann::json* opts = jget(&info, "options"); opts && opts->is_array())
      for (const auto& o : *opts) {
        if (items.size() >= kMaxOptions) break;
        BrowserMenuItem it{cut(jstr(jget(&o, "label")), kMaxLabel), cut(jstr(jget(&o, "value")), kMaxValue), 0};
        // Taken before the push, so the size is this item's own index. With equal values the last
        // one is selected, and with no match the first.
        if (it.value == current) selected = static_cast<int32_t>(items.size());
        items.push_back(std::move(it));
      }
    page.menu_items = std::move(items);
    page.menu_kind = MENU_OPTIONS;
    page.menu_selected = selected;
    page.menu_node = node;
    page.menu_generation = generation;
    page.menu_width = std::min(cols, 36);
    // In 80 columns the menu is 36 wide, so a pointer at column 70 opens it at 44. The row below
    // likewise leaves four rows where the grid has them.
    page.menu_col = std::clamp(pcol, 0, std::max(0, cols - page.menu_width));
    page.menu_row = std::clamp(prow, 0, std::max(0, rows - 4));
    tabs_.repaint();
    return;
  }
  // Input types without editable text. A type not listed here, an empty one included, gets the
  // edit box.
  static const char* const kPressed[] = {"checkbox", "radio", "button", "submit", "reset", "file", "image", "hidden"};
  const bool pressed =
      tag == "INPUT" && std::find(std::begin(kPressed), std::end(kPressed), type) != std::end(kPressed);
  if (!pressed && (tag == "INPUT" || tag == "TEXTAREA")) {
    const bool area = tag == "TEXTAREA";
    page.edit_node = node;
    page.edit_generation = generation;
    page.edit_epoch = epoch;
    page.edit_secret = type == "password";
    // Two less than the grid's width, between 16 and 50, and never wider than the grid: 80 columns
    // give 50, 40 give 38, 10 give 10.
    const int w = std::min(cols, std::min(std::max(cols, 18), 52) - 2);
    const int h = area ? std::min(rows, 7) : 4;
    page.edit_box = {std::clamp(pcol, 0, std::max(0, cols - w)), std::clamp(prow, 0, std::max(0, rows - h)), w, h};
    wb_begin_edit(page, area ? EDIT_AREA : EDIT_FIELD, jstr(jget(&info, "value")));
    tabs_.focus();
    tabs_.repaint();
    return;
  }
  wb_activate_value(page, node, epoch, nullptr);
}

// Sends the activation with the page's present generation, not the one the control was opened
// with. A null value leaves out the third argument, while an empty text is still sent as one.
void Browser::wb_activate_value(BrowserPage& page, int32_t node, int32_t epoch, const std::string* value) {
  if (epoch != page.epoch) return;
  std::string script =
      "globalThis.vexmoorBrowser?.activate(" + std::to_string(node) + "," + std::to_string(page.generation);
  if (value) {
    script += ",";
    // Written as a JSON string, so quotes and line breaks in the typed text stay part of the
    // value.
    sb_json(script, *value);
  }
  script += ")";
  // The kind has no case in wb_eval_done, so the answer is dropped.
  wb_eval(page, script, EVAL_NONE, node, page.generation);
}

void Browser::wb_inspect_request(BrowserPage& page, int32_t node) {
  wb_eval(page, info_script("inspect", node, page.generation), EVAL_INSPECT, node, page.generation);
}

// Asks only for the node's description; the activation follows from wb_eval_done once the answer
// shows what kind of node it is.
void Browser::browser_action(BrowserPage& page, int32_t action) {
  if (action < 1 || action > kMaxNode) return;
  wb_eval(page, info_script("info", action, page.generation), EVAL_ACTIVATE, action, page.generation);
}

}  // namespace panes
