// Tab labels: the name a tab goes by in the window title and the tab rows.
#pragma once

#include <string>

struct Tab;

/// The program of a command line: the first word that is not an assignment, an option or
/// one of env, exec, command, without its folder (and a trailing ".exe"); "" when none.
std::string command_program(const char* command_line);
/// The tab's label as UTF-16, at most `capacity` - 1 units and terminated; `columns` cuts a
/// chat's title. Returns the units written.
int tab_label_fit(const Tab* t, char16_t* buffer, int capacity, int columns);
/// The same label as UTF-8.
std::string tab_label(const Tab* t, int columns);
