/*
 * Decides which files of a save stay on this computer, and refuses a folder that overlaps the
 * product's own places. The file judgement runs a callback over an index range on a few threads,
 * with each result landing in its own slot, so the list comes out in input order. The folder check
 * compares paths both as given and as resolved. Two small helpers word a left-out file and cut
 * NUL-separated lists.
 */
#include "savejudge.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/tasks.h"
#include "base/text.h"
#include "core/loginstore.h"
#include "core/settings.h"
#include "hosttools/contain.h"
#include "hosttools/judge.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

bool within(const std::string& path, const std::string& folder) {
  if (path.empty() || folder.empty()) return false;
  if (folder == "/") return true;
  // The added slash keeps siblings apart: "/a/bc" is not within "/a/b", but "/a/b/c" is.
  return path == folder || base::hasPrefix(path, folder + "/");
}

}  // namespace

void judgeOnThreads(size_t n, const std::function<void(size_t)>& judge, size_t per) {
  std::atomic<size_t> next{0};
  auto work = [&](const base::Context&) {
    // The atomic increment hands each index to exactly one thread.
    for (size_t i; (i = next++) < n;) judge(i);
  };
  // Rounded up: with `per` 32, 33 items ask for two threads and 32 for one. hardware_concurrency
  // may answer 0, hence the lower bound of 1.
  const size_t threads = std::min(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4), (n + per - 1) / per);
  if (threads <= 1) {
    work(base::Context::background());
    return;
  }
  base::TaskGroup group;
  for (size_t t = 0; t < threads; t++) group.go(work);
  group.waitFor(std::chrono::hours(24));
}

std::vector<keptFile> keptHomeOf(judgement& judged, const std::string& root, const std::vector<std::string>& rels) {
  std::vector<std::string> why(rels.size());
  // Each call writes only its own element of `why`, so the results need no lock.
  judgeOnThreads(rels.size(), [&](size_t i) { why[i] = judged.keptHomeWhy(root + "/" + rels[i]); });
  std::vector<keptFile> out;
  for (size_t i = 0; i < rels.size(); i++)
    if (!why[i].empty()) out.push_back({rels[i], std::move(why[i])});
  return out;
}

std::vector<keptFile> keptHomeOf(const std::string& root, const std::vector<std::string>& rels) {
  judgement judged;
  return keptHomeOf(judged, root, rels);
}

std::string leftOutLine(const keptFile& k) { return "Left out, not sent: " + k.path + " (" + k.why + ")"; }

base::Error ownPlacesIn(const std::string& folder) {
  std::vector<std::string> places = rcProductPlaces(configDirOf(runSettings()));
  // The default config folder holds this person's logins whichever one this run uses.
  places.push_back(cleanPath(defaultConfigDir()));
  const std::string real = plat::resolvePath(folder).value_or(folder);
  for (const auto& p : places) {
    auto there = plat::resolvePath(p);  // only a place that is there can be sent
    const bool holds = there && (within(p, folder) || within(*there, real));
    // Also checked for a place that does not exist yet, by its plain path.
    const bool inside = within(folder, p) || within(real, there ? *there : p);
    if (holds || inside)
      return base::errorf(
          "{} holds this computer's own Vexmoor files ({}): sign-ins and the keys that open them "
          "never leave it; pick the folder with just the code",
          folder, p);
  }
  return {};
}

std::vector<std::string> nulSplit(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t cut = s.find('\0');
    // "a\0\0b" gives "a" and "b"; a last piece without a NUL still counts.
    if (cut != 0) out.emplace_back(s.substr(0, cut));
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace vxm
