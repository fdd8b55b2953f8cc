// The keyboard and paste: keys to shortcuts or byte sequences for the input tab's program,
// typed text as UTF-8, pasted text cleaned and bracketed, and files as paths or attachments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Tab;

/// Modifier bits the key functions take (the window's event bits).
enum : int { KEY_SHIFT = 1, KEY_ALT = 2, KEY_CTRL = 4, KEY_RALT = 8 };

/// The tab keys go to: the active tab, none without tabs.
Tab* input_tab();
/// A key press (a virtual key and the modifiers held): 1 when a shortcut ran or bytes were
/// sent, 0 when the key should become typed text instead.
int handle_keydown(int vk, int mods);
/// The bytes a key sends a program with those modes, "" when the key sends none itself.
std::string key_bytes(int vk, int mods, bool app_cursor);
/// The byte Ctrl and a key type (Ctrl+letter, Ctrl+[ \ ]); -1 for other keys.
int ctrl_char(int vk);
/// One typed character; `alt` puts ESC first.
void handle_char(uint32_t cp, int alt);
/// Typed UTF-8 text, one character at a time.
void handle_text(std::string_view utf8, int alt);
/// Writes bytes to the input tab's program (back to the live screen first).
void send_to_active(const char* data, size_t len);

/// Pasted text as it is sent: line ends as CR, other control characters dropped.
std::string paste_clean(std::string_view utf8);
/// Cleans text and writes it to the input tab, bracketed when its program asked.
void paste_wide(std::string_view utf8);
/// Pastes the clipboard into the input tab: a file list, else text, else a picture.
void paste();
/// Pastes the PRIMARY selection's text into the input tab, like any paste (a middle click).
void paste_primary();
/// The files of a drop or of the clipboard's file list: attached, or typed as one paste.
void paste_hdrop(const std::vector<std::string>& paths);
/// A file for a running piped chat tab: 1 when taken (or unsendable), 0 for other tabs.
int direct_attach(const std::string& path);
/// The typed form of a path for a tab of `kind`, cut to `capacity` bytes; whether it was quoted.
int dropped_path(const std::string& path, int kind, std::string* out, size_t capacity);
/// The paths of a "text/uri-list" (local file URIs only, decoded).
std::vector<std::string> uri_list_paths(std::string_view list);
/// Saves a pasted picture as "pasted/YYYYMMDD-HHMMSS-mmm.png" in the config folder; its path,
/// "" when it could not be written.
std::string save_pasted_png(std::string_view png);
