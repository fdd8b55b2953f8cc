// Running git for the git commands: one child, its output collected, bound to a context.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vxm {

struct gitOut {
  std::string out;  ///< standard output (and error when combined), white space trimmed
  base::Error err;  ///< a failed start, a non-zero exit or the context's end
};

/// Runs `git` with the arguments in the environment (in `dir` when given), `input` on its
/// standard input, standard output and error taken together (only standard output when
/// `withErr` is false, standard error then going to ours). Output past 4 MiB is dropped.
gitOut gitRunIn(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& dir = "", const std::string& input = "",
                bool withErr = true);

/// Runs `git` for a whole list (`-z`): its standard output complete and untrimmed, its errors
/// dropped. For lists a decision is made on, which must hold every entry git printed.
gitOut gitRunList(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& input = "");

/// Runs `git` with its standard output handed to `sink` piece by piece as it comes, its errors
/// dropped: for output too large to hold whole.
base::Error gitRunInto(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& input,
                       const std::function<void(std::string_view)>& sink);

/// Runs `git` with the arguments, its output and errors passed to the writers as they come
/// and standard input taken from ours; the error of a failed start, a non-zero exit or the
/// context's end.
base::Error gitRunShown(const base::Context& ctx, const std::string& git, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, base::Writer& out, base::Writer& err);

/// The pieces of `s` between the separators (an empty text gives none).
std::vector<std::string> gitSplit(std::string_view s, char sep);
/// `s` without white space at either end.
std::string gitTrim(std::string_view s);

}  // namespace vxm
