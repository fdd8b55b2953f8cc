// Which shared project a project command means (from -R, VXM_PROJECT or the checkout's
// origin), the argument-word rules those commands share, the sentences for the service's
// refusals of them, and the project token a host with no login acts with.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

struct client;

/// The project a command means and the words left once the project option is taken out.
struct projectPick {
  std::string project;  ///< OWNER/PROJECT, matching the project pattern
  std::vector<std::string> words;
};

/// The project from the words' first "-R"/"--repo" option (taken out), else VXM_PROJECT, else
/// the origin of the git checkout in the current folder; "-R takes OWNER/PROJECT" or "which
/// project? -R OWNER/PROJECT (or run it in a clone of one)". Nothing is asked of the service
/// unless the origin is on no host named for it (then the git account's base is read).
base::Result<projectPick> issueProject(client& c, const base::Context& ctx, const std::vector<std::string>& words);
/// The same rules with the environment's value and the ways to read the origin and the git
/// account's base given (either may give an empty text; each is asked at most once, and only
/// when the rules before it gave nothing).
base::Result<projectPick> issueProjectWith(const std::vector<std::string>& words, std::string_view envProject,
                                           const std::function<std::string()>& origin,
                                           const std::function<std::string()>& gitBase);
/// OWNER/PROJECT of a git remote address on the service's git: "vxm:OWNER/PROJECT", a URL on a
/// host holding "vexmoor", or one under `gitBase` (same scheme, host and port, the path below its path).
/// Empty for anything else (scp-like forms, other hosts, a path of one part, a name that
/// does not match the project pattern).
std::string issueProjectOf(std::string_view url, std::string_view gitBase = {});
/// Whether the text is OWNER/PROJECT by the project pattern.
bool projectNameOK(std::string_view project);
/// "/api/git/OWNER/PROJECT" with each of the two segments path-escaped.
std::string projectBase(std::string_view project);

/// A failed project request in words for people: 401 "sign in first: vxm login", 404 "no such
/// project or issue (or it is private and you are not in it)", others the service's message,
/// else its code; anything else (and a refusal with neither) unchanged.
base::Error issueErr(const base::Error& err);

/// The service's project-token prefix.
inline constexpr std::string_view kProjectTokenPrefix = "vxp_";
/// With VXM_GIT_TOKEN_FILE set and not empty: the file's token becomes the client's fixed
/// token ("VXM_GIT_TOKEN_FILE: " and the read error, or "not an vxp_ token" for a text that is
/// not one). Nothing without the variable.
base::Error useProjectTokenFile(client& c);
/// The same for the named file (`path` not empty).
base::Error useProjectTokenFileAt(client& c, const std::string& path);

/// The words before the first lone "--", with each value option and the word after it left out
/// and every other word beginning with "--" left out.
std::vector<std::string> wordsPositional(const std::vector<std::string>& words,
                                         std::initializer_list<std::string_view> valueOpts);
/// The word after the option's first occurrence before the first lone "--"; none when the
/// option is missing or the last of those words.
std::optional<std::string> wordsValue(const std::vector<std::string>& words, std::string_view opt);
/// Whether the word occurs before the first lone "--".
bool wordsSwitch(const std::vector<std::string>& words, std::string_view name);

/// The names and the "--why" reason of delete arguments: "--why" takes the next word whatever
/// it is, "--why=TEXT" gives TEXT, any other word beginning with "-" is ignored, every other
/// word is a name; a later reason replaces an earlier one.
std::pair<std::vector<std::string>, std::string> rmArgs(const std::vector<std::string>& args);

}  // namespace vxm
