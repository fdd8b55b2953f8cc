// Whether a file may leave this computer, judged by what it is: its real place, its name and
// what it holds. Every way out (git save, pages, releases, issue share and inbox, the bring,
// lifts, runner artifacts, the console's uploads) and the box's file tools ask this one
// judgement, so that what one of them keeps home none of them sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vxm {

/// How much of each file its content is judged by: a token sits near the top of the files that
/// hold one, and reading more would make sending a large folder cost a second read of it.
inline constexpr size_t kJudgedBytes = 64 * 1024;

/// Why the file at `path` stays on this computer, one short clause that follows its name in a
/// refusal ("holds a private key", "is gh's sign-in"); empty when it may leave. A path that
/// cannot be opened is judged by its place and name alone.
std::string keptHomeWhy(const std::string& path);

/// `keptHomeWhy` without reading the file: by its real place (a hard link as the file it is
/// another name of) and its name. A folder is judged by this alone.
std::string keptHomePlaceWhy(const std::string& path);

/// Why a file's first part (up to `kJudgedBytes`) holds a secret ("holds a private key",
/// "holds an AWS access key"), or empty. Binary text holds none by this rule.
std::string secretInText(std::string_view text);

}  // namespace vxm
