/*
 * Drives Chrome tabs over the DevTools protocol and keeps one BrowserPage for each terminal tab it
 * serves. A load either starts a chain of set-up commands, each sent when the reply to the one
 * before arrives, or navigates a page that is already set up. Events come back through on_event,
 * which updates the page and asks for a new projection of its content, or shows a message when
 * something failed. Replies arrive late, so callbacks hold a tab id and serial and look the page
 * up again through live.
 */
#include "termpanes/page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/codec.h"
#include "termpanes/json.h"
#include "termpanes/url.h"

extern const std::string_view browserWelcomeHtml;
extern const std::string_view browserPageScript;

namespace panes {

namespace {

constexpr size_t kMaxWaitingPages = 64;
// Largest payload, in bytes, that a notice from the page may have; page_event drops a longer one
// before parsing it.
constexpr size_t kMaxNotice = 1048575;
constexpr std::string_view kLoadFailed = "Page failed to load";
constexpr std::string_view kLoadRetry = "Use Ctrl+L to change the address or F5 to retry.";
// The binding, the injected script and the context events are matched by this world name, so they
// must all go on using the same one.
constexpr std::string_view kWorld = "vexmoor.browser";
// page_script spells this name out again in its text, so a change here has to be made there too,
// or notices posted through that object find no function.
constexpr std::string_view kBinding = "vexmoorChromeNotify";
constexpr const char* kNotReady = "Chrome page is not ready.";
constexpr const char* kFailed = "Chrome failed.";
constexpr const char* kNoConnect = "Could not connect to Chrome.";

// Gives s as a JSON string literal, quotes included, so that it can be joined straight into the
// hand-built command parameters below.
std::string json_text(std::string_view s) {
  std::string out;
  sb_json(out, s);
  return out;
}

}  // namespace

// Built on first use and kept for the life of the process, so the returned view stays valid. The
// binding takes a single string, which is why the message goes through JSON.stringify.
std::string_view page_script() {
  // Scripts written for other hosts post their notices through this name.
  static const std::string script =
      "globalThis.webkit={messageHandlers:{vexmoorBrowser:{postMessage:(m)=>globalThis.vexmoorChromeNotify("
      "JSON.stringify(m))}}};\n" +
      std::string(browserPageScript);
  return script;
}

// Base64 keeps characters such as # and % in the HTML from being read as part of the URL's own
// syntax.
std::string welcome_address() { return "data:text/html;base64," + base::encodeBase64(browserWelcomeHtml); }

Browser::Browser(LinkOptions opts, PageTabs& tabs) : tabs_(tabs), link_(std::move(opts)) {
  // Both callbacks hold this, so the Browser must stay at its address while they are set.
  link_.on_event = [this](const std::string& m, const nlohmann::json* p, const std::string& s) { on_event(m, p, s); };
  link_.on_lost = [this](const std::string& why) { lost(why); };
}

Browser::~Browser() {
  // Taken off first, so that nothing the closing link reports can reach on_event or lost during
  // teardown.
  link_.on_event = nullptr;
  link_.on_lost = nullptr;
  // The commands still waiting hear of the link's end now, while the pages they look for are
  // still there.
  link_.close();
}

// Finds the tab's page or makes one. The target counts only when the page is made: if it is not
// empty, the set-up attaches to it instead of creating one. Pages sit behind unique_ptr, so the
// returned reference survives growth of the vector and ends with close_page.
BrowserPage& Browser::page_for(uint32_t tab_id, const std::string& target) {
  if (BrowserPage* p = find(tab_id)) return *p;
  auto p = std::make_unique<BrowserPage>();
  p->tab_id = tab_id;
  // Each page made gets a new number: if tab 5 closes and opens again, a reply meant for its old
  // page carries the old serial and live turns it away.
  p->serial = ++serials_;
  p->adopt_target_id = target;
  pages_.push_back(std::move(p));
  return *pages_.back();
}

BrowserPage* Browser::find(uint32_t tab_id) {
  for (auto& p : pages_)
    if (p->tab_id == tab_id) return p.get();
  return nullptr;
}

// The gate for late replies. Null means that the page has gone, is closing, was replaced or
// belongs to a dead tab, and the caller must then leave it alone.
BrowserPage* Browser::live(uint32_t tab_id, int32_t serial) {
  BrowserPage* p = find(tab_id);
  if (!p || p->serial != serial || p->closed || !tabs_.alive(tab_id)) return nullptr;
  return p;
}

BrowserPage* Browser::by_session(const std::string& session) {
  for (auto& p : pages_)
    if (!p->closed && p->session_id == session) return p.get();
  return nullptr;
}

// Drops the tab's page and closes its target if the page owns one. References to the page end at
// the erase; replies still on their way find nothing through live.
void Browser::close_page(uint32_t tab_id) {
  auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& p) { return p->tab_id == tab_id; });
  if (it == pages_.end()) return;
  BrowserPage& p = **it;
  p.closed = true;
  if (p.owns_target && !p.target_id.empty())
    (void)link_.send({}, "Target.closeTarget", "{\"targetId\":" + json_text(p.target_id) + "}", nullptr);
  pages_.erase(it);
}

// Empties what the tab shows without sending anything to Chrome. The content version steps from
// INT32_MAX to 1 instead of overflowing. The message is emptied too, so wb_message_page has to set
// its own after this call.
void Browser::clear_shown(BrowserPage& page) {
  page.content_version = page.content_version == INT32_MAX ? 1 : page.content_version + 1;
  page.generation = 0;
  page.scroll_row = 0;
  page.layout_dirty = true;
  page.message.clear();
  page.blocks.clear();
  std::fill(std::begin(page.anchors), std::end(page.anchors), 0);
}

// The page's state decides what is sent: not started, the whole set-up begins; ready, a single
// Page.navigate goes out; started but not yet ready, nothing is sent.
void Browser::wb_load(BrowserPage& page, std::string_view address) {
  const bool tab = tabs_.alive(page.tab_id);
  std::string open = address == kWelcome ? welcome_address() : std::string(address);
  clear_shown(page);
  page.edit_mode = EDIT_NONE;
  // A projection of the page being left would put its address back over the new one.
  page.projecting = page.project_again = false;
  // ask_projection raises this count as well, so a number noted for an earlier projection no
  // longer equals it.
  page.project_count++;
  if (tab) {
    tabs_.set_loading(page.tab_id, true);
    // The tab is given the address as it was asked for, not the data URL that the welcome page was
    // turned into above.
    if (!address.empty()) tabs_.set_address(page.tab_id, std::string(address));
    tabs_.repaint();
  }
  if (!page.started) {
    auto req = std::make_shared<Setup>(Setup{page.tab_id, page.serial, 0, std::move(open)});
    // Set before the link is asked, so that another load arriving while it comes up does not start
    // a second set-up.
    page.started = true;
    link_.when_up([this, req](const std::string* why) { wb_connected(why, req); });
    return;
  }
  if (page.page_ready) {
    // Step 6 with an empty address marks a plain navigation: wb_setup_cb stops after its reply
    // instead of going on to step 7.
    auto req = std::make_shared<Setup>(Setup{page.tab_id, page.serial, 6, {}});
    if (page.session_id.empty()) {
      const std::string why = kNotReady;
      wb_setup_cb(req, nullptr, &why);
      return;
    }
    // Counted up here and down again in wb_setup_cb. While it is above zero, page_event leaves the
    // failure message to this command's reply.
    page.navigating++;
    (void)link_.send(page.session_id, "Page.navigate", "{\"url\":" + json_text(open) + "}",
                     [this, req](const nlohmann::json* r, const std::string* e) { wb_setup_cb(req, r, e); });
  }
  // Else the set-up goes on to the address it started with; the tab shows the new one.
}

// Called when the link is up, or with a reason when it could not be brought up. A failure clears
// started, so the next wb_load tries the connection again.
void Browser::wb_connected(const std::string* reason, std::shared_ptr<Setup> req) {
  BrowserPage* page = live(req->tab_id, req->serial);
  if (!page) return;
  if (reason) {
    page->started = false;
    wb_failure(*page, *reason);
    return;
  }
  // A page with a target to adopt skips the creation and begins at step 1, the attaching.
  if (!page->adopt_target_id.empty()) {
    page->target_id = page->adopt_target_id;
    req->step = 1;
  } else {
    req->step = 0;
  }
  wb_setup_next(*page, req);
}

// Sends the command of the current step; its reply goes to wb_setup_cb, which raises the step and
// calls back here. The order matters: a session exists only after the attach, and the binding and
// script must be in place before step 6 navigates, or the first document would load without them.
void Browser::wb_setup_next(BrowserPage& page, std::shared_ptr<Setup> req) {
  auto cb = [this, req](const nlohmann::json* r, const std::string* e) { wb_setup_cb(req, r, e); };
  const int step = req->step;
  // From step 2 on the commands need a session. A missing one is passed on as if it were a reply
  // with an error, so it ends in setup_failed like an error from Chrome.
  if (step >= 2 && page.session_id.empty()) {
    const std::string why = kNotReady;
    wb_setup_cb(req, nullptr, &why);
    return;
  }
  switch (step) {
    case 0: (void)link_.send({}, "Target.createTarget", R"({"url":"about:blank"})", cb); return;
    // With flatten, the session's traffic shares this one connection and is told apart by its
    // session id, which on_event uses to find the page.
    case 1:
      (void)link_.send({}, "Target.attachToTarget", "{\"targetId\":" + json_text(page.target_id) + ",\"flatten\":true}",
                       cb);
      return;
    case 2: (void)link_.send(page.session_id, "Page.enable", {}, cb); return;
    case 3: (void)link_.send(page.session_id, "Runtime.enable", {}, cb); return;
    // The binding is exposed to contexts of the named world, so the page's own scripts do not see
    // the function.
    case 4:
      (void)link_.send(page.session_id, "Runtime.addBinding",
                       "{\"name\":" + json_text(kBinding) + ",\"executionContextName\":" + json_text(kWorld) + "}", cb);
      return;
    case 5:
      (void)link_.send(page.session_id, "Page.addScriptToEvaluateOnNewDocument",
                       "{\"source\":" + json_text(page_script()) + ",\"worldName\":" + json_text(kWorld) + "}", cb);
      return;
    case 6:
      // wb_viewport sends nothing until page_ready is set, and it skips a size equal to the last
      // one. It clamps sizes to at least 1, so the stored 0 differs from any of them and the new
      // session gets its metrics.
      page.page_ready = true;
      page.viewport_width = page.viewport_height = 0;
      wb_viewport(page);
      if (!req->address.empty()) {
        page.navigating++;
        (void)link_.send(page.session_id, "Page.navigate", "{\"url\":" + json_text(req->address) + "}", cb);
        return;
      }
      // After an adoption there is no address: no command goes out, so no reply would move the
      // set-up on, and the last step is entered directly.
      req->step = 7;
      wb_setup_next(page, req);
      return;
    default:
      // Set-up is complete. Notices that came while page_ready was false asked for no projection,
      // so the first one is asked for here.
      tabs_.set_target(page.tab_id, page.target_id);
      wb_refresh_metadata(page);
      ask_projection(page);
      tabs_.repaint();
      return;
  }
}

// Takes the reply to each set-up command and to a plain navigation. Callers that find no session
// use it too, with a null result and the reason as the error.
void Browser::wb_setup_cb(std::shared_ptr<Setup> req, const nlohmann::json* result, const std::string* error) {
  BrowserPage* page = live(req->tab_id, req->serial);
  if (!page) {
    // The tab went while its target was made: nobody else will close that target.
    if (req->step == 0 && !error) {
      const std::string t = jstr(jget(result, "targetId"));
      if (!t.empty()) (void)link_.send({}, "Target.closeTarget", "{\"targetId\":" + json_text(t) + "}", nullptr);
    }
    return;
  }
  if (req->step == 6 && page->navigating > 0) page->navigating--;
  // Empty means success below, so an error without text is given a fixed one. Page.navigate can
  // answer without a protocol error although the load failed, for example on an unknown host;
  // errorText then holds the reason.
  std::string why;
  if (error) why = error->empty() ? std::string(kFailed) : *error;
  else if (req->step == 6) why = jstr(jget(result, "errorText"));
  if (!why.empty()) {
    setup_failed(*page, req, why);
    return;
  }
  switch (req->step) {
    case 0:
      page->target_id = jstr(jget(result, "targetId"));
      page->owns_target = true;
      break;
    case 1:
      page->session_id = jstr(jget(result, "sessionId"));
      // Once attached, an adopted target belongs to the tab as well, and close_page will close it.
      page->owns_target = true;
      // An adopted target already shows its page (a popup may still be on its way to it):
      // sending it to the tab's address would replace that page.
      if (!page->adopt_target_id.empty()) req->address.clear();
      break;
    default: break;
  }
  // A navigation of a ready page is no set-up: it ends with its reply.
  if (req->step == 6 && req->address.empty()) return;
  req->step++;
  wb_setup_next(*page, req);
}

// A failed navigation keeps the session, so a later load can use it. A failed adoption starts over
// with a new target. Any other failure leaves the page not started, and the next load begins again
// at the connection.
void Browser::setup_failed(BrowserPage& page, std::shared_ptr<Setup> req, const std::string& reason) {
  if (req->step == 6) {
    tabs_.set_loading(page.tab_id, false);
    wb_message_page(page, kLoadFailed, reason, kLoadRetry);
    return;
  }
  if (req->step == 1 && !page.adopt_target_id.empty()) {
    // The target to adopt is gone: the tab opens its address in a target of its own.
    page.target_id.clear();
    page.adopt_target_id.clear();
    // With started cleared, wb_load takes the full path again. The id to adopt is empty by now, so
    // step 0 creates a target and a second failure cannot come back to this branch.
    page.started = false;
    tabs_.set_target(page.tab_id, {});
    wb_load(page, req->address.empty() ? std::string(kWelcome) : req->address);
    return;
  }
  page.started = false;
  wb_failure(page, reason);
}

// Moves through the history by fetching it and picking the entry delta away. At index 2 of 3
// entries, delta -1 opens entry 1; delta 1 gives 3, which lies outside the list, so nothing is
// opened.
void Browser::wb_go(BrowserPage& page, int delta) {
  if (page.session_id.empty()) return;
  // The callback gets copies of the id and serial, not the page, which may be erased before the
  // reply comes.
  const uint32_t tab = page.tab_id;
  const int32_t serial = page.serial;
  (void)link_.send(page.session_id, "Page.getNavigationHistory", {},
                   [this, tab, serial, delta](const nlohmann::json* r, const std::string* e) {
                     BrowserPage* p = live(tab, serial);
                     if (!p || e) return;
                     const int n = jint(jget(r, "currentIndex"));
                     const nlohmann::json* entries = jget(r, "entries");
                     const int count = entries && entries->is_array() ? static_cast<int>(entries->size()) : 0;
                     p->can_back = n > 0;
                     p->can_forward = n + 1 < count;
                     const int at = n + delta;
                     if (at >= 0 && at < count) {
                       const int id = jint(jget(&(*entries)[static_cast<size_t>(at)], "id"));
                       (void)link_.send(p->session_id, "Page.navigateToHistoryEntry",
                                        "{\"entryId\":" + std::to_string(id) + "}", nullptr);
                     }
                     tabs_.repaint();
                   });
}

// Brings the url, the title and the back and forward flags up to date from Chrome's history. One
// request is out at a time; a call made meanwhile returns without asking.
void Browser::wb_refresh_metadata(BrowserPage& page) {
  if (page.history_busy || !page.page_ready || page.session_id.empty()) return;
  page.history_busy = true;
  const uint32_t tab = page.tab_id;
  const int32_t serial = page.serial;
  (void)link_.send(page.session_id, "Page.getNavigationHistory", {},
                   [this, tab, serial](const nlohmann::json* r, const std::string* e) {
                     BrowserPage* p = live(tab, serial);
                     if (!p) return;
                     // Cleared before the error check, or one failed reply would stop later
                     // refreshes of this page.
                     p->history_busy = false;
                     if (e) return;
                     const int n = jint(jget(r, "currentIndex"));
                     const nlohmann::json* entries = jget(r, "entries");
                     const int count = entries && entries->is_array() ? static_cast<int>(entries->size()) : 0;
                     p->can_back = n > 0;
                     p->can_forward = n + 1 < count;
                     // A reply without entries gives a count of 0, so this test also keeps a null
                     // list from being read.
                     if (n >= 0 && n < count) {
                       const nlohmann::json* at = &(*entries)[static_cast<size_t>(n)];
                       p->url = jstr(jget(at, "url"));
                       std::string title = jstr(jget(at, "title"));
                       // Chromium does not always tell a title that came after the first
                       // paint as a target change; the history has it once the page loaded.
                       if (!title.empty() && title != p->title) tabs_.set_title(p->tab_id, title);
                       p->title = std::move(title);
                     }
                     tabs_.repaint();
                   });
}

// Tells Chrome the page's size in CSS pixels, so the tab's pixels are divided by the scale: a
// width of 1600 at scale 2 becomes 800.
void Browser::wb_viewport(BrowserPage& page) {
  int w = 0, h = 0;
  double scale = 1;
  tabs_.viewport(page.tab_id, w, h, scale);
  // Written as a negation so that NaN is caught together with zero and negative scales before the
  // division.
  if (!(scale > 0)) scale = 1;
  if (page.inspector_open) {
    // The page gets the rows above the inspector.
    int cols = 0, rows = 0;
    tabs_.grid(page.tab_id, cols, rows);
    // With 30 rows the inspector gets 10 and the page 20. With 6 rows the inspector's share is 5,
    // and the page is held at 3.
    h = std::max(3, rows - std::max(5, rows / 3)) * std::max(1, screen_cell.h);
  }
  // Nothing is stored on this way out, so the call at step 6 of the set-up still sees a change and
  // sends it.
  if (!page.page_ready) return;
  const int32_t cw = std::clamp(static_cast<int32_t>(w / scale), 1, 8192);
  const int32_t ch = std::clamp(static_cast<int32_t>(h / scale), 1, 8192);
  if (cw == page.viewport_width && ch == page.viewport_height && scale == page.viewport_scale) return;
  page.viewport_width = cw;
  page.viewport_height = ch;
  page.viewport_scale = scale;
  char params[160];
  snprintf(params, sizeof params, "{\"width\":%d,\"height\":%d,\"deviceScaleFactor\":%.3f,\"mobile\":false}", cw, ch,
           scale);
  (void)link_.send(page.session_id, "Emulation.setDeviceMetricsOverride", params, nullptr);
  page.layout_dirty = true;
}

// Shows a text of the terminal's own by building it as a document and handing it to wb_accept,
// with the generation 0 that clear_shown sets. sb_json escapes each part, since a reason may hold
// characters that would break the JSON.
void Browser::wb_message_page(BrowserPage& page, std::string_view heading, std::string_view line2,
                              std::string_view line3) {
  std::string p = "{\"generation\":0,\"title\":";
  sb_json(p, heading);
  p += ",\"blocks\":[{\"kind\":\"heading\",\"runs\":[{\"text\":";
  sb_json(p, heading);
  p += "}]},{\"runs\":[{\"text\":";
  sb_json(p, line2);
  p += "}]},{\"runs\":[{\"text\":";
  sb_json(p, line3);
  p += "}]}]}";
  clear_shown(page);
  // A projection asked before stands for what the message replaces: its answer must not cover it.
  page.projecting = page.project_again = false;
  page.project_count++;
  if (auto doc = json_parse(p)) wb_accept(page, *doc);
  // Comes after clear_shown, which empties it. When it is not empty, page_event knows that a
  // message is already on show and does not replace it.
  page.message = {std::string(heading), std::string(line2), std::string(line3)};
}

// For failures of Chrome or its connection; a load that failed goes straight to wb_message_page
// and keeps the native view. An empty reason is replaced by the text for a failed connection.
void Browser::wb_failure(BrowserPage& page, std::string_view reason) {
  tabs_.set_loading(page.tab_id, false);
  tabs_.leave_native(page.tab_id);
  page.screencast_on = false;
  wb_message_page(page, kUnavailable, reason.empty() ? std::string_view(kNoConnect) : reason, kInstallRetry);
}

// Keeps one current projection per page and folds further requests into flags, unless the one in
// progress has gone stale and is replaced.
void Browser::ask_projection(BrowserPage& page, bool covered) {
  // Chromium's own page for a load that failed: the tab shows the failure's message instead.
  if (page.failed_frame) return;
  if (page.projecting) {
    // One of a document the frame has left would be dropped when it came, and one still
    // waiting for a world the page has announced meanwhile would come later than a new one:
    // waiting for either only keeps the page's rows back.
    const bool stale = page.project_epoch != page.epoch || (page.project_parked && known_world(page));
    if (!stale) {
      // The page answers in order: an evaluation already sent runs after what the page told
      // of before its answer, so that answer shows it; asked again only if it brings none.
      if (covered && !page.project_parked) page.project_covered = true;
      else page.project_again = true;
      return;
    }
  }
  page.projecting = true;
  page.project_again = page.project_covered = false;
  page.project_count++;
  // Kept for comparison: a navigation raises page.epoch, and the next request then finds this
  // projection stale.
  page.project_epoch = page.epoch;
  page.project_parked = false;
  evaluate_projection(page);
}

// The common path for notices from the page script and for browser events turned into notices. A
// context notice ends early; the others, navigation included, go on to ask for a projection if the
// page is ready.
void Browser::wb_notify(BrowserPage& page, const nlohmann::json& notice, bool from_renderer) {
  const std::string type = jstr(jget(&notice, "type"));
  // A generation that differs means that the click was made on content since replaced, so its node
  // numbers can no longer be relied on.
  if (type == "context") {
    // A right click the page's picture took: the terminal's menu opens where the pointer is.
    if (!tabs_.native_view(page.tab_id) || jint(jget(&notice, "generation")) != page.generation) return;
    int col = 0, row = 0;
    tabs_.pointer_cell(col, row);
    // Numbers from the page are held to 0 through kMaxNode; one outside that range becomes 0, the
    // same as no node or link.
    auto id = [&](const char* k) {
      const int32_t n = jint(jget(&notice, k));
      return n >= 0 && n <= kMaxNode ? n : 0;
    };
    wb_context_at(page, col * screen_cell.w, row * screen_cell.h, id("node"), id("link"));
    return;
  }
  if (type == "navigation") {
    for (auto& l : page.inspect_lists) l.clear();
    page.inspect_scroll = 0;
    // A field being edited belongs to the document that is going away. An address being typed
    // belongs to the tab, so that edit stays open.
    if (page.edit_mode == EDIT_FIELD || page.edit_mode == EDIT_AREA) page.edit_mode = EDIT_NONE;
    page.menu_items.clear();
    page.menu_kind = MENU_CLOSED;
    // Raised before the request further down, so that a projection of the old document counts as
    // stale and is replaced at once.
    page.epoch++;
    clear_shown(page);
    page.images.clear();
    page.shown_images.clear();
    // Blank and data pages, the welcome page among them, leave the tab with the title and address
    // it already has.
    if (!page.url.empty() && page.url != "about:blank" && page.url.rfind("data:", 0) != 0) {
      tabs_.set_title(page.tab_id, page.title);
      tabs_.set_address(page.tab_id, page.url);
    }
    tabs_.set_loading(page.tab_id, !page.page_ready);
  }
  if (page.page_ready) {
    tabs_.set_loading(page.tab_id, false);
    ask_projection(page, from_renderer && type == "changed");
  }
  tabs_.repaint();
}

void Browser::wb_simple_notify(BrowserPage& page, std::string_view type) {
  nlohmann::json n = {{"type", std::string(type.substr(0, 63))}};
  wb_notify(page, n);
}

// Events with a session go to their page. The Target events below concern the browser as a whole
// and are matched by target id instead.
void Browser::on_event(const std::string& method, const nlohmann::json* params, const std::string& session) {
  if (!session.empty()) {
    if (BrowserPage* p = by_session(session)) page_event(*p, method, params);
  }
  if (method == "Target.targetInfoChanged") {
    const nlohmann::json* info = jget(params, "targetInfo");
    const std::string id = jstr(jget(info, "targetId"));
    for (auto& p : pages_) {
      // An empty id has to be ruled out, because a page without a target holds an empty target_id
      // and would match it.
      if (p->closed || id.empty() || p->target_id != id) continue;
      p->url = jstr(jget(info, "url"));
      p->title = jstr(jget(info, "title"));
      if (!p->title.empty()) tabs_.set_title(p->tab_id, p->title);
      tabs_.repaint();
      break;
    }
  } else if (method == "Target.targetDestroyed") {
    const std::string id = jstr(jget(params, "targetId"));
    for (auto& p : pages_) {
      if (p->closed || id.empty() || p->target_id != id) continue;
      // The ids fall together with started and page_ready, so the next wb_load sets the page up
      // afresh instead of sending to a session that has ended.
      p->session_id.clear();
      p->target_id.clear();
      p->owns_target = p->started = p->page_ready = false;
      p->screencast_on = false;
      tabs_.set_loading(p->tab_id, false);
      tabs_.leave_native(p->tab_id);
      wb_message_page(*p, kUnavailable, "This Chrome tab was closed. Press F5 to open it again.", kInstallRetry);
    }
  } else if (method == "Target.targetCreated") {
    const nlohmann::json* info = jget(params, "targetInfo");
    const std::string opener = jstr(jget(info, "openerId"));
    // Targets that no page opened are left alone. Ruling out an empty opener also keeps pages
    // without a target from matching it.
    if (opener.empty() || jstr(jget(info, "type")) != "page") return;
    for (auto& p : pages_) {
      if (p->closed || p->target_id != opener) continue;
      const std::string target = jstr(jget(info, "targetId"));
      std::string url;
      if (!wb_url(jstr(jget(info, "url")), url)) {
        // A page the tab could never show: it does not linger unseen in the browser.
        (void)link_.send({}, "Target.closeTarget", "{\"targetId\":" + json_text(target) + "}", nullptr);
        return;
      }
      // The target id goes along with the address so that the new tab can attach to the page
      // Chrome has already opened.
      tabs_.open_popup(p->tab_id, url, target);
      return;
    }
  }
}

// Keeps the page's state in step with its document. Branches that return early, such as the one
// for notices, also keep their event from on_page_event at the end.
void Browser::page_event(BrowserPage& page, const std::string& method, const nlohmann::json* params) {
  if (method == "Runtime.executionContextCreated") {
    const nlohmann::json* ctx = jget(params, "context");
    if (jstr(jget(ctx, "name")) == kWorld) {
      PageContext c{jint(jget(ctx, "id")), jstr(jpath(ctx, {"auxData", "frameId"}))};
      // An id of 0 marks a free slot; when the table is full, the first entry is overwritten.
      auto slot = std::find_if(std::begin(page.contexts), std::end(page.contexts),
                               [](const PageContext& e) { return e.id == 0; });
      *(slot == std::end(page.contexts) ? std::begin(page.contexts) : slot) = std::move(c);
      // A projection parked for want of this context counts as stale now, so asking again starts a
      // new one at once.
      if (page.projecting && page.project_parked && known_world(page)) ask_projection(page);
    }
  } else if (method == "Runtime.executionContextsCleared") {
    page.world_context = page.script_context = 0;
    for (PageContext& c : page.contexts) c = {};
  } else if (method == "Runtime.executionContextDestroyed") {
    const int32_t id = jint(jget(params, "executionContextId"));
    for (PageContext& c : page.contexts)
      if (c.id == id) c = {};
    if (id == page.world_context) page.world_context = page.script_context = 0;
  } else if (method == "Runtime.bindingCalled") {
    if (jstr(jget(params, "name")) != kBinding || page.frame_id.empty()) return;
    const int32_t id = jint(jget(params, "executionContextId"));
    // A notice counts only when it comes from our world in the main frame: contexts holds no other
    // worlds, and the frame test leaves out subframes.
    const bool ours = std::any_of(std::begin(page.contexts), std::end(page.contexts), [&](const PageContext& c) {
      return c.id != 0 && c.id == id && c.frame == page.frame_id;
    });
    if (!ours) return;
    const std::string payload = jstr(jget(params, "payload"));
    if (payload.size() > kMaxNotice) return;
    auto notice = json_parse(payload);
    if (notice && notice->is_object()) wb_notify(page, *notice, true);
    return;
  } else if (method == "Page.frameNavigated") {
    const nlohmann::json* frame = jget(params, "frame");
    // A subframe names its parent; its navigation does not change the document the tab stands for.
    if (jget(frame, "parentId")) return;
    page.world_context = page.script_context = 0;
    page.frame_id = jstr(jget(frame, "id"));
    // Has to be set before the navigation notice below, because wb_notify copies this url to the
    // tab.
    page.url = jstr(jget(frame, "url"));
    // The page chromium shows for a load that failed comes before or after the load's answer;
    // either way the failure's message stands for it, and nothing of the page left is current.
    page.failed_frame = jget(frame, "unreachableUrl") != nullptr;
    if (page.failed_frame) {
      // Makes a projection in progress stale, while failed_frame keeps ask_projection from
      // starting another until the main frame navigates without failing.
      page.epoch++;
      tabs_.set_loading(page.tab_id, false);
      // A load of the page's own (a link, the history) has no answer to tell why; the tab
      // names the address that failed, so that F5 tries it again.
      if (page.message.empty() && page.navigating == 0) {
        const std::string failed = jstr(jget(frame, "unreachableUrl"));
        std::string address;
        if (wb_url(failed, address) && address != kWelcome && address.rfind("data:", 0) != 0)
          tabs_.set_address(page.tab_id, address);
        wb_message_page(page, kLoadFailed, failed, kLoadRetry);
      }
    } else {
      wb_simple_notify(page, "navigation");
    }
    wb_refresh_metadata(page);
  } else if (method == "Page.loadEventFired" || method == "Page.domContentEventFired" ||
             method == "Page.navigatedWithinDocument") {
    wb_refresh_metadata(page);
    // The document's own events come from the page itself, in order with its answers.
    const nlohmann::json changed = {{"type", "changed"}};
    wb_notify(page, changed, method != "Page.navigatedWithinDocument");
  } else if (method == "Inspector.targetCrashed") {
    page.page_ready = false;
    wb_failure(page, "Chrome page crashed. Open the page again.");
  }
  // Runs last, so that the hook sees the page with the event already applied.
  if (on_page_event && !page.closed) on_page_event(page, method, params);
}

// The targets and sessions are out of reach once the link is gone. Their ids are dropped so that
// nothing is sent to them later, and started is cleared so that the next load connects again.
// Pages that were not started keep what they show.
void Browser::lost(const std::string& reason) {
  for (auto& p : pages_) {
    if (!p->started || p->closed) continue;
    p->started = p->page_ready = false;
    p->target_id.clear();
    p->session_id.clear();
    p->screencast_on = false;
    p->owns_target = false;
    tabs_.set_target(p->tab_id, {});
    wb_failure(*p, reason);
  }
}

// Closes the targets the tabs own, then Chrome itself if no other page is open in it. It blocks
// and pumps the link itself, waiting up to about 1500 ms in each of two rounds.
void Browser::browser_quit() {
  if (link_.state() != LINK_UP) return;
  auto pump = [this] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (quit_waiting_ > 0 && link_.state() == LINK_UP && std::chrono::steady_clock::now() < until)
      link_.wait_and_pump(20);
  };
  // The counters are members, not locals, because a reply may still come after its wait has run
  // out.
  quit_waiting_ = 0;
  for (auto& p : pages_) {
    if (p->target_id.empty() || !p->owns_target) continue;
    // Given up before the command goes out, so that close_page does not ask for the same target
    // again.
    p->owns_target = false;
    if (link_.send({}, "Target.closeTarget", "{\"targetId\":" + json_text(p->target_id) + "}",
                   [this](const nlohmann::json*, const std::string*) { quit_waiting_--; }))
      quit_waiting_++;
  }
  pump();
  quit_waiting_ = 1;
  quit_pages_ = 0;
  if (!link_.send({}, "Target.getTargets", {}, [this](const nlohmann::json* r, const std::string* e) {
        quit_waiting_--;
        if (e) {
          // Without a list there is no telling what is open, so one page is assumed and Chrome
          // stays.
          quit_pages_ = 1;
          return;
        }
        const nlohmann::json* infos = jget(r, "targetInfos");
        if (!infos || !infos->is_array()) return;
        // Blank pages do not count as something still in use.
        for (const auto& t : *infos)
          if (jstr(jget(&t, "type")) == "page" && jstr(jget(&t, "url")) != "about:blank") quit_pages_++;
      }))
    quit_waiting_ = 0;
  pump();
  // If the list does not come in time, quit_waiting_ is still 1 and Chrome is left running.
  if (quit_pages_ == 0 && quit_waiting_ == 0) (void)link_.send({}, "Browser.close", {}, nullptr);
  link_.close();
}

}  // namespace panes
