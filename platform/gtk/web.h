// What the strip's surfaces take from the main web view's code.
#pragma once

#include <webkit2/webkit2.h>

#include <deque>
#include <string>
#include <utility>

#include "platgtk/plat.h"

namespace platgtk {
/// The account's web context; null before the main view exists.
WebKitWebContext* web_context();
/// Gives a content manager the page bridge: the page script in the top frame and the "vxm"
/// channel in its own script world (connect to "script-message-received::vxm"), and the
/// top page's navigation reports (connect to "script-message-received::vxmnav").
void add_bridge(WebKitUserContentManager* ucm, const char* script);
/// The navigation action of a navigation or new-window decision and its address (null when
/// it has none).
WebKitNavigationAction* nav_action(WebKitPolicyDecision* d, const char** uri);
/// An http or https address (letter case ignored).
bool web_scheme(const char* uri);

/// What a view knows of its top page's navigations, which WebKitGTK's navigation action does
/// not tell from a frame's (the frame name is only the target of a new window).
///
/// The relay world's script in the top page reports each navigation the page starts, from the
/// page's own "navigate" event, which fires before WebKit asks for the navigation's policy and
/// never for a frame's navigation; the report reaches the app before the decision does (both
/// come from the web process in the order they were sent). So a navigation that was reported
/// is the top page's, and the policy cancels it at its start.
///
/// A navigation the top page did not report (a frame of another origin moving the top page, a
/// "mailto:" address, for which the event never fires, or a WebKit without the event) that the
/// policy would hand to the browser although no click started it is held instead: it goes on
/// until its response says whether it is the top frame's (then it is cancelled and handed out)
/// or a frame's (then it stays in its frame); one that fails before any response (a "mailto:"
/// always does) is the top frame's, as only its loads report failing.
///
/// Keyed by the address without its fragment, which requests do not carry. A report whose
/// navigation never came to a decision (the page cancelled it) and a frame's held load that
/// never answers leave entries behind, so both lists are kept short.
class TopLoads {
 public:
  /// The top page reported a navigation to `uri`.
  void started(const char* uri);
  /// True, once, when the top page reported a navigation to `uri`.
  bool take_started(const char* uri);
  void hold(const char* uri);
  /// True when `uri` is a held load: it is let go and `target` is the address it was held as.
  bool take(const char* uri, std::string* target);
  /// A new top document: what the last one reported is past.
  void committed() { started_.clear(); }
  void clear() {
    started_.clear();
    held_.clear();
  }

 private:
  std::deque<std::string> started_;                       // keys
  std::deque<std::pair<std::string, std::string>> held_;  // key, address
};

/// What a view does with a navigation action after its policy answered.
enum class NavStep {
  go_on,  ///< the navigation goes on (allowed, or held until its response or its failure)
  act,    ///< cancelled; the caller acts on the answer (2: the browser, 3: the sign-in)
};
/// Applies the policy's `answer` (0 allow, 1 cancel, 2 open outside, 3 native sign-in) to the
/// navigation action `a` to `uri` of a view whose top navigations are `loads`; act answers the
/// decision (after which `uri` may be gone).
NavStep nav_step(TopLoads& loads, WebKitPolicyDecision* d, WebKitNavigationAction* a, const char* uri, int answer);
/// Turns on the top page's navigation reports for a view (before its first load); the page
/// world does not see the API they come from.
void report_top_navigations(WebKitWebView* v);
/// The address a "script-message-received::vxmnav" report names; false when it names none.
bool reported_uri(WebKitJavascriptResult* r, std::string* uri);

/// The main web view's last committed address.
const char* main_committed_uri();
/// The background of the main view (page colour) and of the surfaces (page, strip: bars).
void main_view_background(uint32_t page);
void views_background(uint32_t page, uint32_t bars);
/// The widget of a local page view (null for none) and its leaving the surfaces.
GtkWidget* page_widget(plat_page* page);
void panel_page_gone(plat_page* page);
}  // namespace platgtk
