// Edits of Claude Code's state file (".claude.json") before a tab starts: first-run answers,
// onboarding and folder trust, through one read-modify-write that keeps every byte it does not
// change; and the rule for when a folder is safe to trust on the person's behalf.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vxm {

/// A JSON object's members as their raw texts, by decoded key.
using rawObject = std::map<std::string, std::string>;
/// The members of a JSON object text; false when it is no object.
bool rawMembers(std::string_view text, rawObject& out);
/// The object written with two blanks per level, keys in order, every value's bytes kept but
/// for the white space between its tokens.
std::string rawEncode(const rawObject& obj);

/// An edit that changed nothing; its text is never shown.
extern const base::Error errUnchanged;
/// Reads the state file as an object of raw values, lets `edit` change it (true: changed) and
/// writes it back whole with its old mode, once backed up. A file that is no plain file, over
/// 64 MiB or no JSON object is never rewritten; one that changes under the edit four times
/// gives "the state file kept changing".
base::Error claudeStateEdit(const std::string& stateFile, const std::function<bool(rawObject&)>& edit);
/// The state file + ".bak-vxm", made once (0600) from the given bytes; never replaced.
void claudeStateBackup(const std::string& stateFile, std::string_view bytes);

/// The folder cleaned, with links resolved, and their forward-slash forms: each once.
std::vector<std::string> claudeTrustKeys(const std::string& folder);
/// Whether the file trusts one of the keys or a folder above one.
bool claudeTrustsAny(const std::string& stateFile, const std::vector<std::string>& keys);
bool claudeTrusts(const std::string& stateFile, const std::string& folder);
/// Marks each key trusted; an edit that changes nothing is no error.
base::Error claudeMarkTrustedKeys(const std::string& stateFile, const std::vector<std::string>& keys);
base::Error claudeMarkTrusted(const std::string& stateFile, const std::string& folder);
/// Makes the sign-in of config folder `cfg` trust `work`: "copied" when another of the
/// person's sign-ins trusts it, "set" when `maySet` allowed it, else empty.
std::string claudeTrustFor(const std::string& cfg, const std::string& work, bool maySet);

/// The default sign-in's state file, then those of the person's sign-ins, without `stateFile`.
std::vector<std::string> claudeOnboardSources(const std::string& stateFile);
/// Onboarding done, a theme, the copied first-run answers and the version; true when written.
bool claudeOnboard(const std::string& stateFile, const std::vector<std::string>& sources, const std::string& version);
/// claudeOnboard for the sign-in of config folder `cfg` with the installed version.
bool claudeOnboardFor(const std::string& exe, const std::string& cfg);
/// What a first run's marks did: the trust answer of claudeTrustFor, and whether the
/// onboarding marks were written.
struct claudeFirstRun {
  std::string trust;
  bool onboarded = false;
};
/// claudeTrustFor, then claudeOnboardFor, in one edit: the state file is read and written once.
claudeFirstRun claudeFirstRunFor(const std::string& exe, const std::string& cfg, const std::string& work, bool maySet);
/// The version `exe --version` prints (cached per file and modification time); empty on failure.
std::string claudeVersion(const std::string& exe);
bool versionLess(std::string_view a, std::string_view b);

/// A code-host name of the person: `host` empty counts for any host.
struct personName {
  std::string host, name;
};
/// VEXMOOR_PERSON_NAMES (NAME or HOST/NAME, comma-separated), else gh's hosts.yml users (for
/// their host) and .gitconfig's [github] user (for github.com).
std::vector<personName> personNames();
/// The "url" of remote "origin" of the checkout (a .git file and "commondir" followed).
std::string gitOriginURL(const std::string& checkout);
/// Local, or its host and owner name one of the person's.
bool originOwnedBy(const std::string& url, const std::vector<personName>& names);
/// Walks up from `folder` while `inside` holds; false only when the first checkout found
/// fetches from someone else's repository.
bool gitCheckoutOwn(const std::string& folder, const std::function<bool(const std::string&)>& inside);
/// A folder of this computer is safe to trust: in the home folder, no download or temporary
/// place, and in no checkout of someone else's repository.
bool claudeTrustSafe(const std::string& folder);

}  // namespace vxm
