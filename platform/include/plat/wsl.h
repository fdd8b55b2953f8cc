// WSL, as far as this computer has one: the launcher program and the Windows network paths of
// the distributions' files. Linux has no WSL of its own; a launcher named by the environment
// (a test's fake) stands in, and it lays each distribution's files out in a folder here.
#pragma once

#include <string>

namespace plat {

/// The WSL launcher: VEXMOOR_WSL_EXE when set, else "wsl.exe" on PATH; empty when there is none.
std::string wslLauncher();
/// The local folder a "\\wsl.localhost\DISTRO\..." or "\\wsl$\DISTRO\..." path stands for:
/// DISTRO's folder under VEXMOOR_WSL_ROOT with the rest, "/" for each backslash. Empty for any
/// other path, a path without a distribution, or when no such root is named.
std::string wslLocalPath(const std::string& unc);

}  // namespace plat
