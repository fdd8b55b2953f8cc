// The script a visible terminal window runs for a command the person confirmed: it shows the
// command, runs it verbatim and says truthfully how it ended, then keeps the window open.
#include "edu_shell.h"

#include <string>

namespace {

// Inside single quotes only the quote itself needs care: close, an escaped quote, reopen.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string desk_edu_shell(std::string_view command, std::string_view path) {
  std::string s = "export PATH=" + single_quoted(path) + "\n";
  s += "printf '%s\\n' 'Running:' ''\n";
  s += "printf '%s\\n' " + single_quoted(std::string("  ") + std::string(command)) + "\n";
  s += "printf '%s\\n' ''\n";
  // The subshell stands on its own, outside any `if` or `||`, where `set -e` would be ignored:
  // the first failing step ends it and its status is the one reported.
  s += "( set -e -o pipefail\n";
  s += command;
  s += "\n)\n";
  s += "rc=$?\n";
  s += "printf '%s\\n' ''\n";
  s += "if [ \"$rc\" -eq 0 ]; then printf '%s\\n' 'Finished. You can close this window.'; "
       "else printf '%s\\n' \"It stopped with an error (exit $rc). You can close this window.\"; fi\n";
  s += "read -r _\n";
  return s;
}
