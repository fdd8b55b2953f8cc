// The strip's pages and their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tabs.h"

/// The strip state at Unix time `now` (clears the one-shot focus flag).
std::string strip_state_json(long long now);
std::string guide_state_json();
std::string caps_json();
void strip_push();
/// Posts the strip and guide states to their surfaces (UI thread).
void strip_ui();
/// Posts one message to the strip page (and to the strip log of the tests).
void strip_post(const char* json);
/// Appends the banners of the strip state (lock held).
void desk_tabs_banners(jout& w, long long now);
/// Queues a slow Chrome-tab operation for the worker.
void desk_tabs_job(int type, int id, int value, const char* text);
/// How often the guide's "install" ran, and what the last one said (lock held).
int desk_tabs_install_runs();
const std::string& desk_tabs_install_error();
void desk_tabs_strip_message(const char* json);
void desk_tabs_newtab_message(const char* json);
void desk_tabs_guide_message(const char* json);
void newtab_done();
/// The rows of the strip's "+" menu for the platform.
int desk_tabs_new_menu_rows(int* cmds, char (*labels)[96], int max);
void term_new_ui();
size_t url_normalize(const char* text, char* out, size_t size);
/// The same address whole, however long.
std::string url_normalize(const char* text);
size_t term_url_from(const char* chat, const char* base, char* out, size_t size);
void desk_tabs_term_message(int id, const char* json);
/// The page script of a terminal tab with that id.
std::string term_tab_script(int id);
std::string panes_json(const desk_tab& t);
/// The same list as the member `name` of what `w` writes.
void panes_out(jout& w, std::string_view name, const desk_tab& t);
const char* tab_kind_name(int kind);
extern const std::string_view stripHtml;
extern const std::string_view newtabHtml;
