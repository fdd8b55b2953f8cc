// The settings files of the tool places as a contained command sees them: a copy written by the
// sandbox in place of the file, holding only what builds read of it. Each copy is made from the
// file's own syntax (git's, ssh's, known_hosts', a public key's), never by the content rule, so a
// command starts without compiling it.
#pragma once

#include <string>
#include <vector>

namespace vxm {

/// One copy: where the command sees it and what it holds.
struct toolCopy {
  std::string path;
  std::string text;
};

/// The syntaxes a copy is made in.
enum class settingsSyntax { none, git, ssh, knownHosts, publicKey };

/// The copy of the settings file `file` of `home`, in `syntax`. git's keeps identity (user,
/// author, committer), aliases and the core, diff, merge, push, pull and init settings, no key
/// whose name says it signs in, and url rules whose addresses carry no user or password; an
/// `[include]`'s file is read into the copy in its place, an `[includeIf]`'s becomes a copy of
/// its own at its own place (added to `more` when it lies in one of `homes`). ssh's keeps the
/// Host and Match lines, host names, users, ports, known hosts files and jumps, its Include
/// files read in; a Match that runs a command is left out with its settings. known_hosts keeps
/// its host key lines, a public key its key line. Nothing when the file cannot be read.
std::string settingsCopy(settingsSyntax syntax, const std::string& file, const std::string& home,
                         const std::vector<std::string>& homes, std::vector<toolCopy>& more);

/// A folder of a tool folder that holds a package manager's own settings file (npm's
/// `etc/npmrc` under nvm, a virtualenv's `pip.conf`, maven's `conf/settings.xml`...): the sandbox
/// covers it, and everything else in it comes back at its own place.
struct toolCover {
  std::string folder;
  std::vector<std::string> back;
};
/// The covers in the tool folders of `homes`, each folder as its real path.
std::vector<toolCover> toolSettingsCovers(const std::vector<std::string>& homes);

}  // namespace vxm
