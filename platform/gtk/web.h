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
/// channel in its own script world (connect to "script-message-received::vxm").
void add_bridge(WebKitUserContentManager* ucm, const char* script);
/// The navigation action of a navigation or new-window decision and its address (null when
/// it has none).
WebKitNavigationAction* nav_action(WebKitPolicyDecision* d, const char** uri);
/// An http or https address (letter case ignored).
bool web_scheme(const char* uri);

/// Loads the policy would hand to the browser although no click started them. WebKitGTK's
/// navigation action does not say which frame it is for (the frame name is only the target
/// of a new window), so such a load goes on until its response says whether it is the top
/// frame's (then it is cancelled and handed out) or a frame's (then it stays in its frame);
/// one that fails before any response is the top frame's, as only its loads report failing.
/// Keyed by the address without its fragment, which requests do not carry; a frame's load
/// that never answers leaves its entry, so the list is kept short.
class HeldLoads {
 public:
  void hold(const char* uri);
  /// True when `uri` is a held load: it is let go and `target` is the address it was held as.
  bool take(const char* uri, std::string* target);
  void clear() { held_.clear(); }

 private:
  std::deque<std::pair<std::string, std::string>> held_;  // key, address
};

/// The main web view's last committed address.
const char* main_committed_uri();
/// The background of the main view (page colour) and of the surfaces (page, strip: bars).
void main_view_background(uint32_t page);
void views_background(uint32_t page, uint32_t bars);
/// The widget of a local page view (null for none) and its leaving the surfaces.
GtkWidget* page_widget(plat_page* page);
void panel_page_gone(plat_page* page);
}  // namespace platgtk
