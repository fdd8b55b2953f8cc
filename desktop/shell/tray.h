// The tray, notifications, the badge, keep-awake and start at login.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "menu.h"
#include "platgtk/plat.h"

/// The tray menu table (10 rows).
const menu_row* desk_tray_items(int* count);
using tray_row = plat_tray_row;
/// The rows of the tray menu as it is shown now.
int desk_tray_rows(tray_row* rows, int max);
/// The tab of the tray menu's tab row `index` (command 0x7E00 + index).
int desk_tray_tab(int index);
void desk_tray_install();
int desk_tray_off();
/// One visibility check; the milliseconds to the next one.
int tray_check_tick();
void plat_ask_go(const char* key);
/// 1 hide the window and keep running, 0 quit, -1 keep the window open.
int close_keeps_tray();
void plat_notify(const char* title, const char* text);
void plat_notify_open(const char* title, const char* text, const char* route);
void desk_notify_clicked();
void desk_notify_closed();
const char* desk_notify_route();
extern const int BADGE_DIGITS[11];
/// Draws the badge for a count (B, G, R, A premultiplied, top-down) into px, at most
/// max_s pixels square; its size, 0 for no badge.
int desk_badge_image(int count, int small_w, uint8_t* px, int max_s);
void plat_badge(int count);
/// Whether the window asks for attention: the count grew while it was not in front.
int badge_flash(int prev, int count, int focused);
int desk_badge_count();
int plat_login_item(int mode);
void desk_film_start();
/// One frame of the capture hook; 0 once it stopped.
int film_tick_win();
