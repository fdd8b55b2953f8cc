// A folder brought up to date with a project's repository on the service's git, and the small
// readings of repository addresses it takes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vxm {

/// OWNER/NAME of letters, digits, "_", "." and "-", neither beginning with "." or "-".
bool hxRepoNameOK(std::string_view repo);
/// The OWNER/NAME an address ends in (".git" and a trailing "/" left out).
std::string hxRepoOf(std::string_view address);
/// The address ends in OWNER/NAME `repo`, in any letter case.
bool hxSameRepo(std::string_view address, std::string_view repo);
/// A duration in words ("12 s", "3 min", "5 h", "2 days").
std::string hxAgo(std::chrono::seconds d);
/// Runs git in the folder: (trimmed output, error).
using hxGitRun = std::function<std::pair<std::string, base::Error>(const std::vector<std::string>& args)>;
/// The remote's default branch (as the remote names it, else main, master, or any it has).
std::string hxRemoteBranch(const hxGitRun& git);
/// What the checkout holds that the project does not, as a sentence beginning ". NEWER HERE";
/// empty when nothing.
std::string hxLocalOnly(const hxGitRun& git, const std::string& folder);
/// Runs git with "-C folder" and the environment under the context; (trimmed output with
/// errors, error).
std::pair<std::string, base::Error> gitRunDir(const base::Context& ctx, const std::string& git,
                                              const std::vector<std::string>& env, const std::string& folder,
                                              const std::vector<std::string>& args);
/// The address without a trailing ".git".
std::string gitStripDotGit(std::string s);
/// The git steps of one sync: the "project folder:" line and whether a step failed. The folder
/// is made (0755) when missing.
std::pair<std::string, base::Error> hxSyncDir(const base::Context& ctx, const std::string& gitProg,
                                              const std::vector<std::string>& env, const std::string& folder,
                                              const std::string& remote, const std::string& repo);

}  // namespace vxm
