// The RED UVE page's host: the page in a view of its own (own web context and data under
// "<desk>/web/_edu", served from its folder through a secure scheme) on the strip's RED UVE
// surface, its messages accepted only from the page itself, its replies posted back as text.
#include <string>

#include "deskshell/desk.h"
#include "edu.h"
#include "platgtk/plat.h"

extern const std::string_view eduHtml;

namespace edu {
namespace {

struct page_host {
  plat_page* page = nullptr;
};

page_host& host() {
  static page_host h;
  return h;
}

int sender_ok(void*, const char* source) { return desk_edu_message_allowed(source); }
void on_message(void*, const char*, const char* json) { desk_edu_message(json); }

// The action does not say which frame asks: what only a frame may load (the player) is let
// go here and stopped at its response when it turns out to be the top page.
int nav_ok(void*, const char* url) { return desk_edu_message_allowed(url) || desk_edu_nav(url, 0) == 0; }

int response_ok(void*, const char* url, int main_frame) {
  return main_frame ? desk_edu_message_allowed(url) : desk_edu_nav(url, 0) == 0;
}

}  // namespace
}  // namespace edu

using namespace edu;

const char* desk_edu_html() { return eduHtml.data(); }

void desk_edu_open() { desk_tabs_edu_open(1); }

void desk_edu_show_surface() {
  page_host& h = host();
  if (!plat_tabs_up()) return;
  if (!h.page) {
    std::string html = desk_look_html(std::string(eduHtml).c_str());
    if (html.empty()) html = eduHtml;
    std::string folder = std::string(desk_data_dir()) + "/web/_edu";
    plat_mkdirs(folder.c_str());
    const std::string& origin = edu_origin();
    std::string scheme = origin.substr(0, origin.find(':'));
    plat_page_spec spec = {};
    spec.folder = folder.c_str();
    spec.scheme = scheme.c_str();
    spec.host = EDU_HOST;
    spec.html = html.c_str();
    spec.script = desk_webkit_shim();
    spec.bg = 0xFFFFFF;
    spec.sender_ok = sender_ok;
    spec.message = on_message;
    spec.nav_ok = nav_ok;
    spec.response_ok = response_ok;
    int err = 0;
    h.page = plat_page_open(&spec, &err);
    if (!h.page) {
      plat_alert("RED UVE", err == PLAT_PAGE_WRITE ? "Could not write the page to the app's data folder."
                            : err == PLAT_PAGE_MAP ? "Could not map the local page. Close this window and try again."
                                                   : "Could not open the page (WebKit).");
      return;
    }
    // The page takes each reply as a string and parses it: no reply is ever read as script.
    state().sink = [](const std::string& m) {
      if (plat_page* p = host().page) plat_page_post(p, quote(m).c_str());
    };
    plat_tabs_panel_page(4, h.page);
  }
  plat_tabs_panel_show(4);
  plat_page_focus(h.page);
}

void desk_edu_look(const char* message) {
  if (host().page && message) plat_page_post(host().page, message);
}

void desk_edu_close() {
  desk_edu_stop();
  page_host& h = host();
  state().sink = nullptr;
  if (h.page) plat_page_close(h.page);
  h.page = nullptr;
}
