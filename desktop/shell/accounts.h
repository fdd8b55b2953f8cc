// Where things are: the service address, the data folder and the accounts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern const char* const kDefaultBase;  ///< the service's public address

/// Who the app talks to and as whom (UI thread; workers take copies).
struct login_state {
  std::string base = "https://vexmoor.com";  ///< the service address in force, no trailing "/" (255 bytes)
  std::string account;                       ///< the open account, empty while signed out (199)
  std::string launch_cfg;                    ///< VEXMOOR_CONFIG_DIR as the process received it (1023)
  std::string want_ticket;                   ///< a web ticket for the next opening of the web app (4095)
  std::string who;                           ///< the account `vxm` says is signed in, welcome page (199)
};
login_state& desk_login();

const char* desk_base();
/// The data folder: VEXMOOR_DESK_DIR when set and not empty, else the app folder.
const char* desk_data_dir();
/// The safe folder name of an account (also names web profiles).
std::string desk_safe_name(const char* name);
/// The folder of an account's login and settings.
std::string account_dir(const char* account);
int desk_account_config(char* config_out, size_t config_size, char* name_out, size_t name_size);
const char* desk_account_email();
/// Reads the known accounts into 200-byte slots; returns how many (at most 16).
int account_list(char (*out)[200]);
/// Whether a server.url value may be used.
int server_url_ok(const char* v);
void desk_load_base();
