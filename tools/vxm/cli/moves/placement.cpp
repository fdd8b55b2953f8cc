// Where an arriving work tree goes on this device: a copy of the same repository (told apart
// by its first commit) whose files are the person's own is never written over; the session's
// tree is written only into a folder that is clean or exactly as the session left it.
#include <array>
#include <filesystem>

#include "agents/record.h"
#include "base/text.h"
#include "moves/agentmove.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

// A fetch from a peer's origin may speak only https or ssh: no helper program, no local file.
constexpr std::array<std::string_view, 6> kFetchSafe = {
    "-c", "protocol.allow=never", "-c", "protocol.https.allow=always", "-c", "protocol.ssh.allow=always"};

bool isFolder(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, true, fi) && fi.type == plat::FileType::directory;
}

bool exists(const std::string& p) {
  plat::FileInfo fi;
  return !plat::statPath(p, false, fi);
}

std::string lastStep(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// A move's source bundles the session's ref alone: a bundle that carries more (a branch, a
// tag) or another snapshot was not made by a move, and is refused before anything here changes.
base::Error onlyTheSession(const xdLiftInfo& info, const std::string& bundle) {
  std::string folder = std::filesystem::path(bundle).parent_path().string();
  auto heads = xdGit(folder, {"bundle", "list-heads", bundle});
  if (heads.err) return heads.err;
  bool snapshot = false;
  for (const auto& line : xdOutLines(heads.out)) {
    size_t cut = line.find(' ');
    if (cut == std::string::npos || line.substr(cut + 1) != std::string(kXdRefPrefix) + info.Sid)
      return base::newError("the move's bundle carries other refs than the session's");
    snapshot = snapshot || line.substr(0, cut) == info.Snap;
  }
  return snapshot ? base::Error() : base::newError("the move's bundle does not carry the session's snapshot");
}

struct placer {
  const xdLiftInfo& info;
  const std::map<std::string, xdLifted>& lifted;
  std::vector<std::string> notes;
  // A repository this placement made, removed again when the snapshot cannot be brought in.
  std::string made;

  const xdLifted* record() const {
    auto it = lifted.find(info.Sid);
    return it == lifted.end() || it->second.Tree.empty() ? nullptr : &it->second;
  }
  bool unchanged(const std::string& f) const {
    const xdLifted* r = record();
    if (!r || xdRealPath(r->Path) != xdRealPath(f)) return false;
    auto snap = xdSnapshot(f, info.Sid, false);
    return snap && snap->tree == r->Tree;
  }
  bool headFits(const std::string& f) const {
    auto h = xdGit(f, {"rev-parse", "--verify", "-q", "HEAD"});
    if (h.err || h.out.empty()) return true;
    if (info.Head.empty()) return false;
    return !xdGit(f, {"merge-base", "--is-ancestor", "--end-of-options", h.out, info.Head}).err;
  }
  // A clean checkout whose branch is another than the session's is the person's own choice
  // of branch: switching it would surprise them, so it counts as other work.
  bool sameBranch(const std::string& f) const {
    if (info.Branch.empty()) return true;
    if (auto h = xdGit(f, {"rev-parse", "--verify", "-q", "HEAD"}); h.err || h.out.empty()) return true;
    // A detached checkout is on no branch of the person's to switch away from.
    auto b = xdGit(f, {"symbolic-ref", "-q", "--short", "HEAD"});
    return b.err || b.out.empty() || b.out == info.Branch;
  }

  base::Result<std::string> findPlace() {
    std::vector<std::string> candidates;
    if (auto it = lifted.find(info.Sid); it != lifted.end() && !it->second.Path.empty())
      candidates.push_back(it->second.Path);
    for (const auto& c : xdLoadConfig().Checkouts) candidates.push_back(c);
    candidates.push_back(info.Root);
    for (const auto& c : candidates) {
      if (c.empty() || c[0] != '/' || !isFolder(c)) continue;
      auto top = xdGit(c, {"rev-parse", "--show-toplevel"});
      if (top.err || top.out.empty()) continue;
      if (info.First.empty() || !xdGit(top.out, {"cat-file", "-e", "--end-of-options", info.First + "^{commit}"}).err)
        return top.out;
    }
    std::string base = plat::homeDir() + "/Vexmoor Lifted";
    std::string name = lastStep(info.Root);
    if (name.empty() || name == "." || name == "..") name = "repository";
    if (auto err = plat::makeFolders(base, 0700)) return std::unexpected(base::newError(err.text()));
    for (int i = 1; i < 10000; i++) {
      std::string dir = base + "/" + name + (i == 1 ? "" : "-" + std::to_string(i));
      auto err = plat::makeFolder(dir, 0700);
      if (err.is(plat::errExists)) continue;
      if (err) return std::unexpected(base::newError(err.text()));
      if (auto r = xdGit(dir, {"init", "-q"}); r.err) return std::unexpected(r.err);
      if (!info.Origin.empty() && xdOriginOK(info.Origin))
        (void)xdGit(dir, {"remote", "add", "--", "origin", info.Origin});
      made = dir;
      notes.push_back("no copy of this repository was here; made " + dir);
      return dir;
    }
    return std::unexpected(base::newError("no free name under " + base));
  }

  base::Error verify(const std::string& place, const std::string& bundle) {
    if (!xdGit(place, {"bundle", "verify", "-q", bundle}).err) return {};
    auto url = xdGit(place, {"remote", "get-url", "origin"});
    if (!url.err && !url.out.empty()) {
      std::vector<std::string> fetch(kFetchSafe.begin(), kFetchSafe.end());
      fetch.insert(fetch.end(), {"fetch", "-q", "--", "origin"});
      if (auto r = xdGit(place, fetch, {}, kXdFetchLimit); r.err)
        return base::newError("this copy of the repository lacks commits the move needs, and fetching origin failed: " +
                              r.err.text());
      notes.push_back("fetched origin here first");
    }
    if (auto r = xdGit(place, {"bundle", "verify", "-q", bundle}); r.err)
      return base::newError("this copy of the repository (" + place +
                            ") lacks commits the move needs: " + r.err.text());
    return {};
  }

  // The destination and the tree its index is to describe first (empty: the index as it is).
  base::Result<std::pair<std::string, std::string>> destination(const std::string& place) {
    const xdLifted* r = record();
    if (r && unchanged(place) && headFits(place)) return std::pair{place, r->Tree};
    auto st = xdGit(place, {"status", "--porcelain", "--untracked-files=normal"});
    if (!st.err && st.out.empty() && headFits(place) && sameBranch(place)) return std::pair{place, std::string()};
    std::string stem = place + "-xd-" + info.Sid.substr(0, 8);
    for (int i = 1; i < 10000; i++) {
      std::string name = stem + (i == 1 ? "" : "-" + std::to_string(i));
      if (exists(name)) {
        if (r && isFolder(name) && unchanged(name) && headFits(name)) return std::pair{name, r->Tree};
        continue;
      }
      const std::string& at = info.Head.empty() ? info.Snap : info.Head;
      if (auto w = xdGit(place, {"worktree", "add", "-q", "--detach", "--end-of-options", name, at}); w.err)
        return std::unexpected(w.err);
      notes.push_back(place + " has other changes, so the session's tree is in a new worktree: " + name);
      return std::pair{name, std::string()};
    }
    return std::unexpected(base::newError("no free name beside " + place));
  }

  bool checkedOutElsewhere(const std::string& dest) {
    auto list = xdGit(dest, {"worktree", "list", "--porcelain"});
    if (list.err) return false;
    std::string realDest = xdRealPath(dest), current;
    for (const auto& line : xdOutLines(list.out)) {
      if (base::hasPrefix(line, "worktree ")) current = line.substr(9);
      else if (line == "branch refs/heads/" + info.Branch && xdRealPath(current) != realDest) return true;
    }
    return false;
  }

  base::Error setHead(const std::string& dest) {
    if (info.Head.empty()) return {};
    if (!info.Branch.empty()) {
      std::string ref = "refs/heads/" + info.Branch;
      auto local = xdGit(dest, {"rev-parse", "--verify", "-q", "--end-of-options", ref});
      bool mayMove = local.err || local.out.empty() ||
                     !xdGit(dest, {"merge-base", "--is-ancestor", "--end-of-options", local.out, info.Head}).err;
      std::string at = info.Head.substr(0, 12);
      if (!mayMove) {
        notes.push_back("branch " + info.Branch +
                        " here has commits the session's does not; the session is on a "
                        "detached HEAD at " +
                        at);
      } else if (checkedOutElsewhere(dest)) {
        notes.push_back("branch " + info.Branch +
                        " is checked out in another folder here; the session is on a "
                        "detached HEAD at " +
                        at);
      } else if (!xdGit(dest, {"update-ref", "--end-of-options", ref, info.Head}).err &&
                 !xdGit(dest, {"symbolic-ref", "HEAD", ref}).err) {
        return {};
      }
    }
    return xdGit(dest, {"update-ref", "--no-deref", "--end-of-options", "HEAD", info.Head}).err;
  }
};

}  // namespace

base::Result<xdPlaced> xdPlaceRepo(const xdLiftInfo& info, const std::string& bundle) {
  if (auto err = xdCheckFacts(info)) return std::unexpected(err);
  if (auto err = onlyTheSession(info, bundle)) return std::unexpected(err);
  auto lifted = xdLiftedLoad();
  placer p{info, lifted, {}, {}};
  auto place = p.findPlace();
  if (!place) return std::unexpected(place.error());
  // Until the snapshot is in, a repository made here holds nothing but what this placement put
  // there; left behind, each failed try would push the next one's name to "-2", "-3".
  auto unmake = [&](base::Error err) -> base::Result<xdPlaced> {
    if (!p.made.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(p.made, ec);
    }
    return std::unexpected(std::move(err));
  };
  if (auto err = p.verify(*place, bundle)) return unmake(std::move(err));
  std::string ref = std::string(kXdRefPrefix) + info.Sid;
  if (auto r = xdGit(*place, {"fetch", "-q", "--no-tags", "--force", "--", bundle, ref + ":" + ref}); r.err)
    return unmake(std::move(r.err));
  auto dest = p.destination(*place);
  if (!dest) return std::unexpected(dest.error());
  const auto& [dir, startTree] = *dest;
  if (auto err = p.setHead(dir)) return std::unexpected(err);
  if (!startTree.empty())
    if (auto r = xdGit(dir, {"read-tree", "--end-of-options", startTree}); r.err) return std::unexpected(r.err);
  if (auto r = xdGit(dir, {"read-tree", "--reset", "-u", "--end-of-options", info.Snap}); r.err)
    return std::unexpected(r.err);
  if (!info.Head.empty()) {
    if (auto r = xdGit(dir, {"reset", "-q"}); r.err) return std::unexpected(r.err);
  } else {
    (void)xdGit(dir, {"read-tree", "--empty"});
  }
  return xdPlaced{dir, std::move(p.notes)};
}

}  // namespace vxm
