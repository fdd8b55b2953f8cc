// Where the main view may go: the service's app pages stay, other service pages and web
// links open in the browser, the service's own sign-in pages mean the web session ended;
// the first page, the window's first showing, the welcome page and the window title.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "text.h"
#include "base/crypto.h"
#include "accounts.h"
#include "app.h"
#include "bridge.h"
#include "helpers.h"
#include "looks.h"
#include "nav.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "signin.h"
#include "tabs.h"
#include "web.h"
#include "post.h"

// Sorts the addresses the main view is about to open and moves the view between service pages and
// the built-in welcome page. desk_nav_decide gives the verdict and notes where the user was;
// load_service_path and show_welcome make the moves and keep on_welcome and the tabs' signed-in
// state in step. A lost session or a failed load ends up in signed_out_here, which chooses between
// renewing, waiting and the welcome page. They share the one nav_state returned here, which has no
// lock and belongs to the UI thread.
nav_state& desk_nav() {
  static nav_state s;
  return s;
}
namespace {

bool g_window_revealed = false;

bool end_or(char c, const char* set) { return c == 0 || strchr(set, c) != nullptr; }

}  // namespace

// Folds ASCII letters only, so the locale plays no part. A text shorter than the prefix stops the
// loop at its terminating zero, which differs from the prefix's character, so nothing past its end
// is read.
int ieq_prefix(const char* text, const char* prefix) {
  if (!text || !prefix) return 0;
  for (; *prefix; text++, prefix++) {
    char a = *text, b = *prefix;
    if (a >= 'A' && a <= 'Z') a += 32;
    if (b >= 'A' && b <= 'Z') b += 32;
    if (a != b) return 0;
  }
  return 1;
}

int url_web(const char* url) {
  return ieq_prefix(url, "https:") || ieq_prefix(url, "http:") || ieq_prefix(url, "mailto:");
}

// One slash after "/app" is optional, then the path must end or go on with "#" or "?": "/app/#s=1"
// passes, while "/app/mail" stops at "m" and "/apple" at "l".
int path_is_chat(const char* path) {
  if (!path || strncmp(path, "/app", 4) != 0) return 0;
  const char* p = path + 4;
  if (*p == '/') p++;
  return end_or(*p, "#?") ? 1 : 0;
}

const char* desk_ours(const char* url) {
  const char* base = desk_base();
  size_t n = strlen(base);
  if (!url || !ieq_prefix(url, base)) return nullptr;
  const char* rest = url + n;
  return end_or(*rest, "/?#") ? rest : nullptr;
}

int desk_research_url(const char* url) {
  const char* path = desk_ours(url);
  return path && !strncmp(path, "/research", 9) && end_or(path[9], "?#") ? 1 : 0;
}

// Answers 0 to stay in the view, 2 for the browser, 3 for a sign-in page and 1 for what fits none
// of these, null included. Asking has side effects: off_chat and last_app follow the address.
int desk_nav_decide(const char* url) {
  if (!url) return 1;
  if (const char* path = desk_ours(url)) {
    int answer = 2;
    if (!strncmp(path, "/login", 6) || !strncmp(path, "/signin/web", 11) || !strncmp(path, "/signin/app", 11)) return 3;
    if (!strncmp(path, "/research", 9) && end_or(path[9], "#?")) {
      desk_nav().off_chat = 1;
      return 0;  // the return page stays where it was
    }
    if (!strncmp(path, "/app", 4)) {
      desk_nav().off_chat = path_is_chat(path) ? 0 : 1;
      answer = 0;
    } else if (!strncmp(path, "/signin/ticket", 14)) {
      desk_nav().off_chat = 1;
      answer = 0;
    }
    // A ticket page answers 0 as well, but its address carries the ticket, so it must not become
    // the page desk_go_back loads again.
    if (answer == 0 && strncmp(path, "/signin", 7) != 0) desk_nav().last_app = cut(path, 2047);
    return answer;
  }
  if (ieq_prefix(url, "about:") || ieq_prefix(url, "data:")) return 0;
  return url_web(url) ? 2 : 1;
}

void desk_new_window(const char* url) {
  if (url && url_web(url)) plat_open_outside(url);
}

void load_service_path(const char* path) {
  desk_remote_left();
  desk_nav().on_welcome = 0;
  desk_tabs_signed_in(1);
  std::string url = std::string(desk_base()) + (path ? path : "");
  if (url.size() > 4999) url.resize(4999);
  plat_web_navigate(url.c_str());
}

// The title is refreshed last because desk_title_text leaves the page title out only once
// on_welcome is set.
void show_welcome(const char* note) {
  desk_remote_left();
  desk_nav().welcome_note = cut(note, 399);
  desk_nav().on_welcome = 1;
  desk_tabs_signed_in(0);
  plat_web_load_html(desk_look_html(desk_welcome_html()).c_str());
  desk_title_refresh();
}

int desk_on_welcome() { return desk_nav().on_welcome; }

// Picks the first page in a fixed order: a waiting ticket goes before a known account, and the
// welcome page comes up when there is neither.
void desk_web_ready() {
  desk_metric("controller-ready");
  plat_web_zoom(desk_nav().zoom);
  if (!desk_login().want_ticket.empty()) {
    std::string path = std::string("/signin/ticket#t=") + desk_login().want_ticket;
    base::wipe(desk_login().want_ticket);
    load_service_path(path.c_str());
    base::wipe(path);
    return;
  }
  if (desk_login().account.empty()) {
    show_welcome(nullptr);
    return;
  }
  load_service_path("/app/");
}

void desk_window_reveal() {
  desk_update_ready();
  if (g_window_revealed) return;
  g_window_revealed = true;
  plat_window_reveal();
}

// The window is shown even though the load failed; otherwise a start without a network would leave
// nothing on the screen.
void desk_nav_failed() {
  desk_window_reveal();
  if (!desk_nav().on_welcome) signed_out_here(1);
}

void desk_go_home() {
  desk_remote_left();
  if (desk_nav().on_welcome) show_welcome(nullptr);
  else load_service_path("/app/");
}

void desk_go_back() {
  desk_remote_left();
  if (desk_nav().on_welcome) show_welcome(nullptr);
  else load_service_path(!desk_nav().last_app.empty() ? desk_nav().last_app.c_str() : "/app/");
}

// Without signing_out the session ended by itself, so the login is kept and may be renewed. With
// it the user asked to leave, and the account's login files are removed.
void desk_signed_out_nav() {
  if (!desk_nav().signing_out) {
    signed_out_here(0);
    return;
  }
  desk_nav().signing_out = false;
  if (!desk_login().account.empty()) {
    std::string d = account_dir(desk_login().account.c_str());
    plat_delete_file((d + "/launch.png").c_str());
    desk_renew().gen++;
    // signed_out_here reads wait and ok_at; values left from this account would steer how the next
    // one is treated.
    desk_renew().wait = 0;
    desk_renew().ok_at = 0;
    // vxm forgets the login on a worker (it may take seconds); the login files go with it.
    struct Forget {
      std::string dir, account;
    };
    // The closure holds its own copies because the account name is cleared below while a worker
    // may still be running.
    auto forget = [job = Forget{d, desk_login().account}] {
      char out[256];
      desk_vxm_login(job.dir.c_str(), job.account.c_str(), "forget", out, sizeof out);
      plat_delete_file((job.dir + "/credentials.json").c_str());
      plat_delete_file((job.dir + "/credentials.dpapi").c_str());
      // The panes' own configuration folders hold logins of this account too.
      plat_remove_tree((job.dir + ".kids").c_str());
    };
    // Without a worker it runs here: the login must not stay behind.
    if (!desk_worker(forget)) forget();
    plat_web_forget(profile_dir_for(desk_login().account.c_str()).c_str());
    plat_delete_file((d + "/email.txt").c_str());
    plat_delete_file((std::string(desk_data_dir()) + "/current-account.txt").c_str());
    desk_login().account.clear();
  }
  plat_term_close_all();
  web_start(nullptr);
}

void signed_out_here(int reason) {
  if (desk_login().account.empty() || desk_nav().signing_out) {
    if (desk_nav().on_welcome) return;
    show_welcome(reason == 1 ? "Can't reach Vexmoor. Check your connection, then try again." : nullptr);
    return;
  }
  // A renewal succeeded less than a minute ago and the sign-in page is back, so renewing again
  // could go round in circles. Clearing ok_at lets a later attempt renew.
  if (reason == 0 && desk_renew().ok_at != 0 && plat_ms() - desk_renew().ok_at < 60000) {
    desk_renew().ok_at = 0;
    desk_metric("renew-did-not-hold");
    show_welcome("Sign-in didn't finish. Try again.");
    return;
  }
  if (desk_renew().busy) return;
  if (reason == 1 && desk_renew().wait != 0) {
    // Doubles the wait up to a cap of 60: 20 becomes 40, and 40 becomes 60 instead of 80.
    desk_renew().wait = desk_renew().wait * 2 > 60 ? 60 : desk_renew().wait * 2;
    show_welcome("Reconnecting to Vexmoor... You are still signed in; this page goes away by itself.");
    renew_sleep_start();
    return;
  }
  renew_start();
}

void desk_title_changed(const char* title) {
  desk_nav().page_title = cut(title, 299);
  desk_title_refresh();
}

void desk_title_refresh() { plat_window_title(desk_title_text().c_str()); }

// "Inbox" becomes "Inbox - Vexmoor", while a title already ending in the name stays as it is. The
// notice about a remote driver goes in front of either, also on the welcome page.
std::string desk_title_text() {
  std::string t = "Vexmoor";
  const std::string& title = desk_nav().page_title;
  if (!desk_nav().on_welcome && !title.empty()) {
    if (title.ends_with("Vexmoor")) t = title;
    else t = title + " - Vexmoor";
  }
  const char* driver = desk_remote_driven();
  if (driver && *driver) t = std::string("BEING DRIVEN by ") + driver + " - " + t;
  return t;
}
