/*
 * Finds the WSL launcher and maps Windows UNC paths of distributions to local ones, both steered
 * by environment variables.
 */
#include "plat/wsl.h"

#include <string_view>

#include "plat/fs.h"
#include "plat/proc.h"

namespace plat {

std::string wslLauncher() {
  std::string named = getEnv("VEXMOOR_WSL_EXE");
  if (!named.empty()) return named;
  return lookPath("wsl.exe");
}

// With the root "/mnt/w/", the path \\wsl$\Ubuntu\home\a gives /mnt/w/Ubuntu/home/a. Without a
// root or a known prefix the result is empty.
std::string wslLocalPath(const std::string& unc) {
  std::string root = getEnv("VEXMOOR_WSL_ROOT");
  if (root.empty()) return "";
  std::string_view rest = unc;
  bool known = false;
  for (std::string_view prefix : {std::string_view(R"(\\wsl.localhost\)"), std::string_view(R"(\\wsl$\)")}) {
    if (rest.substr(0, prefix.size()) == prefix) {
      rest.remove_prefix(prefix.size());
      known = true;
      break;
    }
  }
  if (!known) return "";
  size_t cut = rest.find('\\');
  std::string_view distro = rest.substr(0, cut);
  // The name must be exactly one folder below the root.
  if (distro.empty() || distro == "." || distro == ".." || distro.find('/') != std::string_view::npos) return "";
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  out += '/';
  out += distro;
  if (cut != std::string_view::npos) {
    for (char ch : rest.substr(cut)) out += ch == '\\' ? '/' : ch;
  }
  return out;
}

}  // namespace plat
