// Requests for the service's chat page: links to open, messages held until the page is
// ready, and bug reports that carry a picture of the window and where the person was.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "text.h"
#include "chatpage.h"
#include "deskjson.h"
#include "nav.h"
#include "neighbours.h"
#include "platgtk/plat.h"
#include "tabs.h"

page_state& desk_page() {
  static page_state s;
  return s;
}

long long unix_now() { return static_cast<long long>(time(nullptr)); }

void navigate_path(const char* path) { load_service_path(path); }

void desk_open_path(const char* path) {
  plat_window_front();
  desk_tabs_select_chat();
  navigate_path(path);
}

int desk_link_path_ok(const char* path) {
  if (!path) return 0;
  size_t n = strlen(path);
  if (n >= 600) return 0;
  if (strcmp(path, "/app") != 0 && strncmp(path, "/app/", 5) != 0 && strncmp(path, "/app#", 5) != 0) return 0;
  if (strpbrk(path, " \"'<>\\`\r\n\t")) return 0;
  return strstr(path, "..") ? 0 : 1;
}

void desk_open_link(const char* path) {
  if (!desk_link_path_ok(path) || desk_nav().on_welcome) {
    plat_window_front();
    return;
  }
  if (!strncmp(path, "/app/#", 6) && desk_page().ready_once && !desk_nav().off_chat && !desk_remote_on_page()) {
    plat_window_front();
    desk_tabs_select_chat();
    std::string m = jwrite({{"t", "open"}, {"hash", strchr(path, '#')}});
    plat_web_post(m.c_str());
    return;
  }
  if (!desk_page().ready_once) {
    desk_page().link_held = cut(path, 599);
    plat_window_front();
    return;
  }
  plat_window_front();
  desk_tabs_select_chat();
  navigate_path(path);
}

void desk_notify_open(const char* target) {
  if (target && (!strncmp(target, "#s=", 3) || !strncmp(target, "#chat=", 6))) {
    std::string p = std::string("/app/") + target;
    if (p.size() > 619) p.resize(619);
    desk_open_link(p.c_str());
    return;
  }
  plat_window_front();
}

void chat_page_post(const char* json) {
  if (!desk_remote_on_page() && (!desk_nav().off_chat || desk_nav().on_welcome)) {
    plat_web_post(json);
    return;
  }
  desk_page().held_post = cut(json, 2099);
  if (desk_remote_on_page()) desk_go_home();
  else load_service_path("/app/");
}

void desk_chat_new_with(const char* text) {
  std::string m = "{\"t\":\"menu\",\"cmd\":\"new-chat\",\"text\":" + jquote(text, 1892) + "}";
  desk_tabs_select_chat();
  chat_page_post(m.c_str());
}

int desk_bug_from(char* out, size_t size, const char* screen, const char* title, const char* provider, const char* sid,
                  int agent_tab) {
  // Each field is cut so that the whole stays within the bug report's 1300 bytes.
  std::string s = "{\"screen\":" + jquote(screen ? screen : "chat", 56) + ",\"title\":" + jquote(title, 592) +
                  ",\"provider\":" + jquote(provider, 32) + ",\"sid\":" + jquote(sid, 232) +
                  ",\"agentTab\":" + std::to_string(agent_tab) + ",\"os\":" + jquote(plat_caps()->os) + "}";
  if (!size) return 0;
  snprintf(out, size, "%s", s.c_str());
  return s.size() < size ? 1 : 0;
}

void bug_send_waiting() {
  if (desk_page().bug_post.empty()) return;
  std::string m = desk_page().bug_post;
  desk_page().bug_post.clear();
  plat_window_front();
  desk_tabs_select_chat();
  chat_page_post(m.c_str());
}

void desk_bug_report(const char* context) {
  if (desk_nav().on_welcome) {
    plat_window_front();
    plat_alert("Report a bug",
               "Sign in first. A report goes to the Vexmoor team with your account, so they can write back.");
    return;
  }
  char ctx[1300];
  if (context && context[0] == '{' && strlen(context) <= 1099) {
    snprintf(ctx, sizeof ctx, "%s", context);
  } else if (plat_front_surface()[0]) {
    desk_bug_from(ctx, sizeof ctx, plat_front_surface(), "", "", "", 0);
  } else if (desk_remote_on_page()) {
    desk_bug_from(ctx, sizeof ctx, "devices", "Sessions", "", "", 0);
  } else if (desk_tabs_bug_context(ctx, sizeof ctx)) {
    // The strip's active tab names the screen (a terminal tab is no chat).
  } else {
    desk_bug_from(ctx, sizeof ctx, "chat", desk_nav().page_title.c_str(), "", "", 0);
  }
  std::string m = std::string("{\"t\":\"menu\",\"cmd\":\"bug\",\"from\":") + ctx + "}";
  long long now = unix_now();
  // The context is bounded where it is made; the message is kept whole, as cutting it would
  // leave it no JSON.
  if (desk_page().bug_wait_at && now - desk_page().bug_wait_at <= 4) {
    desk_page().bug_post = m;
    return;
  }
  desk_page().bug_post = m;
  if (desk_page().bug_wait_at) {
    desk_page().bug_wait_at = 0;
    bug_send_waiting();
    return;
  }
  desk_page().bug_wait_at = now;
  plat_web_capture(-7);
}

int bug_shot_answer(long long id) {
  if (desk_page().bug_shot.empty() || unix_now() - desk_page().bug_shot_at > 20) return 0;
  // The kept answer is {"id":-7,"png":...}: the request's id takes the place of -7.
  size_t rest = desk_page().bug_shot.find(',');
  std::string m =
      "{\"id\":" + std::to_string(id) + (rest != std::string::npos ? desk_page().bug_shot.substr(rest) : "}");
  desk_page().bug_shot.clear();
  plat_web_post(m.c_str());
  return 1;
}
