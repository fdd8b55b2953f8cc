// The Agents and RED UVE views beside the chat and as tabs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Declares the calls that decide what the tab strip and the inline view show; `aid` names an agent
// session, `id` a tab.
void desk_tabs_inline_tell();
void desk_tabs_inline_view(const char* name);
void desk_tabs_inline_close();
void desk_tabs_agent_show(int aid);
void desk_tabs_agent_sync(int aid, const char* kind, const char* prov, const char* title, const char* was,
                          const char* astate, int select, int on_strip);
void desk_tabs_agent_gone(int aid);
void desk_tabs_edu_open(int select);
void desk_tabs_agents_home(int select);
void desk_tabs_side_width(int w, int closed);
void desk_tabs_page_cut(int x, int y, int w, int h);
void desk_tabs_layout_log(const char* focus, int home, int scroll, int kept);
// An unknown tab or pane index is ignored; `frac` is held to 0.05 to 0.9.
void desk_tabs_pane_frac(int id, int pane, double frac);
