// Navigation: where the main view may go, the welcome page and the window title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/// Where the main view is (UI thread).
struct nav_state {
  int on_welcome = 0;
  int off_chat = 0;
  std::string last_app;  ///< at most 2047 bytes
  bool signing_out = false;
  std::string welcome_note;  ///< at most 399 bytes
  std::string page_title;    ///< at most 299 bytes
  double zoom = 1.0;
};
nav_state& desk_nav();

int ieq_prefix(const char* text, const char* prefix);
int url_web(const char* url);
int path_is_chat(const char* path);
int desk_research_url(const char* url);
/// The path of a URL of ours (after the base address), or null when it is not ours.
const char* desk_ours(const char* url);
int desk_nav_decide(const char* url);
void desk_new_window(const char* url);
void desk_web_ready();
void desk_window_reveal();
void desk_nav_failed();
void desk_go_home();
void desk_go_back();
void show_welcome(const char* note);
void desk_signed_out_nav();
void signed_out_here(int reason);
void desk_title_changed(const char* title);
void desk_title_refresh();
/// The window title for the page title in force.
std::string desk_title_text();
int desk_on_welcome();
/// Loads base + path into the view (a service page).
void load_service_path(const char* path);
