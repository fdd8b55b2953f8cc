// What the strip's surfaces take from the main web view's code.
#pragma once

#include <webkit2/webkit2.h>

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
/// The main web view's last committed address.
const char* main_committed_uri();
/// The background of the main view (page colour) and of the surfaces (page, strip: bars).
void main_view_background(uint32_t page);
void views_background(uint32_t page, uint32_t bars);
/// The widget of a local page view (null for none) and its leaving the surfaces.
GtkWidget* page_widget(plat_page* page);
void panel_page_gone(plat_page* page);
}  // namespace platgtk
