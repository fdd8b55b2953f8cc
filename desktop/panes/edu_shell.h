// The visible run's script, shared by the panes that start a command in a terminal window.
#pragma once

#include <string>
#include <string_view>

/// The bash script a visible terminal runs (`plat_terminal_run`): sets PATH, shows the command
/// quoted, runs it verbatim in a `set -e -o pipefail` subshell, prints "Finished. You can close
/// this window." only when every step succeeded, else "It stopped with an error (exit N). You
/// can close this window.", then waits for Enter.
std::string desk_edu_shell(std::string_view command, std::string_view path);
