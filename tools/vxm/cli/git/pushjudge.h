// What a push sends is judged whole: every file of every commit the service does not have yet,
// by its path and its content, each version once. A commit cannot be sent without a file it
// carries, so a commit that carries one the judgement keeps home stops the whole push.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hosttools/judge.h"

namespace vxm {

/// A file a commit carries that stays home, and why.
struct keptInCommit {
  std::string commit;  ///< the full id
  std::string path;
  std::string why;
};

/// A kept commit as the refusal names it.
struct keptCommit {
  std::string id, shortId, subject;
  bool root = false;  ///< it has no parent
};

/// The commits a push of a tip would send, and what in them stays home.
struct pushRange {
  std::vector<std::string> commits;  ///< full ids, children before their parents
  std::vector<keptInCommit> kept;    ///< newest commit first, by path within one
  /// The newest commit the service has below the range along the first parents; empty for a
  /// history it has none of.
  std::string base;
  // Known only when something is kept:
  std::vector<keptCommit> keptCommits;                   ///< newest first
  std::set<std::pair<std::string, std::string>> redone;  ///< (commit, path): a newer commit changes it again
  std::vector<std::string> keptAtTip;                    ///< kept paths the tip's own tree still holds
};

/// The object ids an `ls-remote` lists, read from its lines' first fields only.
std::vector<std::string> lsRemoteIds(std::string_view out);

/// The commits reachable from `tip` in the repository at `folder` that none of `known` (the
/// remote's ids; those this repository lacks are passed over) reaches, with every file they
/// add or change that the one judgement keeps home. Each version of a file is read once, the
/// first part of it, and judged on several threads.
base::Result<pushRange> judgePushRange(const base::Context& ctx, judgement& judged, const std::string& git,
                                       const std::vector<std::string>& env, const std::string& folder,
                                       const std::string& tip, const std::vector<std::string>& known);

/// The refusal of a push whose commits carry kept files: each commit and file with its reason,
/// and the git commands that take them out (from the last commit, from an older one, or by
/// folding the unsent commits into one).
std::string pushRefusal(const pushRange& r);

}  // namespace vxm
