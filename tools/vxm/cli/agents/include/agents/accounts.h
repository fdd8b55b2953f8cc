// The person's choices per agent provider on this computer: whether other agents may call it,
// its saved API key (sealed, one file per provider) and whether unofficial usage readings are
// allowed; the Accounts view built from them and `vxm accounts`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/providers.h"
#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// One provider's facts in "accounts.json"; a provider without an entry counts as all zero.
struct accountEntry {
  std::string Provider;
  bool Enabled = false;   ///< other agents may call it
  bool HasKey = false;    ///< a key is saved (here or on another device)
  bool HasLogin = false;  ///< a subscription sign-in was seen once; never cleared here
  int64_t Updated = 0;    ///< Unix milliseconds of the last key change
  std::string KeyTail;    ///< the last 4 characters of a key of 8 or more
};
using accountEntries = std::map<std::string, accountEntry>;

/// "accounts.json" in the desk state folder.
std::string accountsPath();
/// The entries and the unofficial flag; a missing or malformed file gives none and false.
std::pair<accountEntries, bool> accountsLoad();
/// The entries and flag of a file's text, and whether it was well formed (a malformed text
/// gives none and false).
std::pair<accountEntries, bool> accountsParse(std::string_view text, bool* wellFormed = nullptr);
/// Replaces the file whole (0600); a malformed file found there is first kept beside it as
/// "accounts.json.bad-UNIXTIME".
base::Error accountsSave(const accountEntries& entries, bool unofficial);
/// Edits one provider's entry under the process's accounts lock; "unknown provider %q" for an
/// id not in the table, and then nothing is read or written.
base::Error accountUpdate(std::string_view id, const std::function<void(accountEntry&)>& change);
/// The key without white space around it: 1 to 4096 bytes, no blank, tab, line break or NUL;
/// else "that does not look like an API key".
base::Result<std::string> cleanKey(std::string_view text);
/// Under the accounts lock: the entries loaded, `change` run on them, and saved when it says it
/// changed something (the unofficial flag unchanged); the save's error.
base::Error accountsChange(const std::function<bool(accountEntries&)>& change);
/// Seals the cleaned key into the provider's key file and marks the entry.
base::Error accountSetKey(std::string_view id, std::string_view text);
/// Removes the key file (a missing one is fine) and marks the entry.
base::Error accountRemoveKey(std::string_view id);
/// Sets the unofficial-readings flag, keeping the entries.
base::Error setUnofficial(bool on);

/// {"rows": one row per provider in table order, "unofficial": bool}.
nlohmann::ordered_json accountsView();
/// A signed-in state marks the entry's "has_login" once; a signed-out one with a key here
/// reads signed in "api key".
providerState accountsDecorate(providerState s);
/// Whether other agents may call the provider, and the sentence of a refusal.
std::pair<bool, std::string> peerAllowed(const provider& row, const accountEntry& e, bool keyHere, bool signedIn);
/// True when agy's settings file says "modelProvider" "gemini".
bool agyKeyMode();
/// The saved key for each of the row's KeyEnv names ("NAME=KEY"), only when the provider has
/// no sign-in file here; else none.
std::vector<std::string> accountEnv(const provider& row);

/// The sealed key files, one per name: the provider ids and "zezaze-view-code" only.
namespace fileKeys {
/// The file of the name in the "keys" folder; empty for a name that is not allowed.
std::string path(std::string_view name);
base::Error set(std::string_view name, std::string_view value);
/// The key; errNotSignedIn when the file cannot be read, the unseal error for a damaged one.
/// A plain key (from before keys were sealed) is taken and sealed in place.
base::Result<std::string> get(std::string_view name);
bool has(std::string_view name);
void remove(std::string_view name);
}  // namespace fileKeys

/// `vxm accounts`.
base::Error accountsCmd(client& c, const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace vxm
