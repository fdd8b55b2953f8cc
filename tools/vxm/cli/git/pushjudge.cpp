#include "pushjudge.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/procs.h"
#include "gitrun.h"
#include "hosttools/judge.h"
#include "savejudge.h"

namespace vxm {

namespace {

bool isHexId(std::string_view s) {
  return (s.size() == 40 || s.size() == 64) && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// `cat-file --batch` read as it streams: each object's first part is kept, the rest passed over,
// so a history of large files costs no more memory than one first part.
struct batchReader {
  std::function<void(std::string id, std::string head)> each;
  std::string line, id, head;
  size_t left = 0;  // content bytes still to come, then its line feed
  bool inBody = false;

  void feed(std::string_view in) {
    while (!in.empty()) {
      if (!inBody) {
        size_t nl = in.find('\n');
        line.append(in.substr(0, nl));
        if (nl == std::string_view::npos) return;
        in.remove_prefix(nl + 1);
        // "<id> <type> <size>", or "<id> missing".
        size_t a = line.find(' '), b = line.rfind(' ');
        if (a != std::string::npos && b > a) {
          id = line.substr(0, a);
          left = static_cast<size_t>(std::strtoull(line.c_str() + b + 1, nullptr, 10)) + 1;
          inBody = true;
          head.clear();
        }
        line.clear();
        continue;
      }
      size_t take = std::min(left, in.size());
      if (head.size() < kJudgedBytes) head.append(in.substr(0, std::min(take, kJudgedBytes - head.size())));
      in.remove_prefix(take);
      left -= take;
      if (left == 0) {
        inBody = false;
        // The line feed after the content is no part of it.
        if (!head.empty() && head.size() < kJudgedBytes && head.back() == '\n') head.pop_back();
        each(std::move(id), std::move(head));
        head.clear();
      }
    }
  }
};

struct entry {
  size_t commit;  // index into the range
  std::string path, blob;
};

}  // namespace

std::vector<std::string> lsRemoteIds(std::string_view out) {
  std::vector<std::string> ids;
  for (const auto& line : gitSplit(out, '\n')) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos && isHexId(line.substr(0, tab))) ids.push_back(line.substr(0, tab));
  }
  return ids;
}

base::Result<pushRange> judgePushRange(const base::Context& ctx, judgement& judged, const std::string& git,
                                       const std::vector<std::string>& env, const std::string& folder,
                                       const std::string& tip, const std::vector<std::string>& known) {
  auto in = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", folder});
    return args;
  };
  // What the remote has and this repository does not cannot limit the walk (git would stop at it).
  std::string not_;
  if (!known.empty()) {
    std::string ask;
    for (const auto& id : known) ask += id + "\n";
    auto have =
        gitRunList(ctx, git, in({"cat-file", "--buffer", "--batch-check=%(objectname) %(objecttype)"}), env, ask);
    if (have.err) return std::unexpected(base::errorf("git cat-file: {}", have.err.text()));
    for (const auto& line : gitSplit(have.out, '\n'))
      if (size_t sp = line.find(' '); sp != std::string::npos && line.substr(sp + 1) != "missing")
        not_ += "^" + line.substr(0, sp) + "\n";
  }
  pushRange r;
  auto walk = gitRunList(ctx, git, in({"rev-list", "--topo-order", "--objects", "--stdin", tip}), env, not_);
  if (walk.err) return std::unexpected(base::errorf("git rev-list: {}", walk.err.text()));
  // Commits come as bare ids, the trees and files they bring as "ID PATH".
  std::unordered_set<std::string> sent;
  for (const auto& line : gitSplit(walk.out, '\n')) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) {
      if (isHexId(line)) r.commits.push_back(line);
    } else {
      sent.insert(line.substr(0, sp));
    }
  }
  if (r.commits.empty()) return r;
  std::unordered_map<std::string, size_t> indexOf;
  std::string ask;
  for (size_t i = 0; i < r.commits.size(); i++) {
    indexOf[r.commits[i]] = i;
    ask += r.commits[i] + "\n";
  }
  // Each commit against each of its parents: a file it adds or changes is one it carries.
  auto diffs = gitRunList(ctx, git, in({"diff-tree", "--stdin", "-r", "-m", "--root", "--no-renames", "-z"}), env, ask);
  if (diffs.err) return std::unexpected(base::errorf("git diff-tree: {}", diffs.err.text()));
  std::vector<entry> carried;
  std::map<std::string, std::vector<size_t>> touched;  // path: the commits that change it
  {
    std::vector<std::string> parts = nulSplit(diffs.out);
    size_t at = SIZE_MAX;
    for (size_t i = 0; i < parts.size(); i++) {
      const std::string& p = parts[i];
      if (p[0] != ':') {
        auto it = indexOf.find(gitTrim(p));
        at = it == indexOf.end() ? SIZE_MAX : it->second;
        continue;
      }
      if (i + 1 >= parts.size()) break;
      const std::string& path = parts[++i];
      // ":OLDMODE NEWMODE OLDID NEWID STATUS"
      std::vector<std::string> f = gitSplit(p.substr(1), ' ');
      if (at == SIZE_MAX || f.size() < 5) continue;
      touched[path].push_back(at);
      // A deletion carries nothing, a submodule is another repository, and a version the
      // service already has (a file put back as it was) is not sent again.
      if (f[4] == "D" || f[1] == "160000" || !sent.contains(f[3])) continue;
      carried.push_back({at, path, f[3]});
    }
  }
  // The place and name rules once a path, on one thread, while a few `cat-file` read every
  // version once, each judged as it arrives: reading the objects is what costs, and no more
  // than one first part a reader is held.
  std::vector<std::string> paths, toRead;
  {
    std::unordered_set<std::string> once;
    for (const auto& e : carried) {
      paths.push_back(e.path);
      if (once.insert(e.blob).second) toRead.push_back(e.blob);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<std::string> placeWhy(paths.size());
  const size_t readers = std::min<size_t>(3, (toRead.size() + 255) / 256);
  std::vector<std::unordered_map<std::string, std::string>> found(readers);
  std::vector<base::Error> failed(readers);
  judgeOnThreads(
      readers + 1,
      [&](size_t t) {
        if (t == readers) {
          for (size_t i = 0; i < paths.size(); i++) placeWhy[i] = judged.keptHomePlaceWhy(folder + "/" + paths[i]);
          return;
        }
        std::string ask;
        for (size_t i = t; i < toRead.size(); i += readers) ask += toRead[i] + "\n";
        batchReader reader;
        reader.each = [&](std::string id, std::string head) {
          if (std::string why = judged.secretInText(head); !why.empty()) found[t][id] = why;
        };
        failed[t] = gitRunInto(ctx, git, in({"cat-file", "--batch", "--buffer"}), env, ask,
                               [&](std::string_view piece) { reader.feed(piece); });
      },
      1);
  std::unordered_map<std::string, std::string> whyOfPath, whyOfBlob;
  for (size_t i = 0; i < paths.size(); i++)
    if (!placeWhy[i].empty()) whyOfPath[paths[i]] = placeWhy[i];
  for (size_t g = 0; g < readers; g++) {
    if (failed[g]) return std::unexpected(base::errorf("git cat-file: {}", failed[g].text()));
    whyOfBlob.merge(found[g]);
  }
  std::set<std::pair<size_t, std::string>> seen;
  std::set<std::pair<std::string, std::string>> keptPairs;  // (path, version)
  for (const auto& e : carried) {
    auto p = whyOfPath.find(e.path);
    auto b = whyOfBlob.find(e.blob);
    const std::string why = p != whyOfPath.end() ? p->second : b != whyOfBlob.end() ? b->second : "";
    if (why.empty() || !seen.insert({e.commit, e.path}).second) continue;
    keptPairs.insert({e.path, e.blob});
    r.kept.push_back({r.commits[e.commit], e.path, why});
  }
  // The bottom of the range along the first parents: what the summary's changes start from.
  auto chain = gitRunList(ctx, git, in({"rev-list", "--first-parent", "--stdin", tip}), env, not_);
  std::vector<std::string> line = gitSplit(gitTrim(chain.out), '\n');
  if (!line.empty()) {
    auto parent = gitRunIn(ctx, git, in({"rev-parse", "--verify", "-q", line.back() + "^"}), env);
    if (!parent.err) r.base = parent.out;
  }
  if (r.kept.empty()) return r;
  std::stable_sort(r.kept.begin(), r.kept.end(), [&](const keptInCommit& a, const keptInCommit& b) {
    size_t ia = indexOf[a.commit], ib = indexOf[b.commit];
    return ia != ib ? ia < ib : a.path < b.path;
  });

  // What the refusal needs to say how to take them out.
  std::vector<std::string> ids;
  for (const auto& k : r.kept) {
    if (ids.empty() || ids.back() != k.commit) ids.push_back(k.commit);
    for (size_t later : touched[k.path])
      if (later < indexOf[k.commit]) r.redone.insert({k.commit, k.path});
  }
  std::vector<std::string> logArgs = {"log", "--no-walk=unsorted", "--format=%H%x00%h%x00%P%x00%s%x00"};
  logArgs.insert(logArgs.end(), ids.begin(), ids.end());
  auto log = gitRunList(ctx, git, in(logArgs), env);
  std::vector<std::string> f = gitSplit(log.out, '\0');
  for (size_t i = 0; i + 3 < f.size(); i += 4)
    r.keptCommits.push_back({gitTrim(f[i]), f[i + 1], f[i + 3], gitTrim(f[i + 2]).empty()});
  auto tree = gitRunList(ctx, git, in({"ls-tree", "-r", "-z", "--full-tree", tip}), env);
  for (const auto& e : nulSplit(tree.out)) {
    // "MODE TYPE ID\tPATH"
    size_t tab = e.find('\t');
    std::vector<std::string> m = gitSplit(e.substr(0, tab), ' ');
    if (tab != std::string::npos && m.size() == 3 && keptPairs.contains({e.substr(tab + 1), m[2]}))
      r.keptAtTip.push_back(e.substr(tab + 1));
  }
  return r;
}

std::string pushRefusal(const pushRange& r) {
  auto quoted = [](const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += " " + shQuote(p);
    return out;
  };
  std::map<std::string, const keptCommit*> byId;
  for (const auto& c : r.keptCommits) byId[c.id] = &c;
  auto shortOf = [&](const std::string& id) {
    auto it = byId.find(id);
    return it != byId.end() ? it->second->shortId : id.substr(0, 7);
  };
  std::set<std::string> carrying;
  for (const auto& k : r.kept) carrying.insert(k.commit);
  std::string out = fmt::format(
      "nothing was pushed: {} of the {} commits this push would send {} files that stay on this computer:\n",
      carrying.size(), r.commits.size(), carrying.size() == 1 ? "carries" : "carry");
  if (r.commits.size() == 1)
    out = "nothing was pushed: the commit this push would send carries files that stay on this computer:\n";
  for (const auto& k : r.kept) {
    auto it = byId.find(k.commit);
    std::string subject = it != byId.end() ? it->second->subject : "";
    out += fmt::format("  {} \"{}\": {} ({})\n", shortOf(k.commit), subject, k.path, k.why);
  }
  out +=
      "A commit cannot be sent without a file it carries. Take them out of their commits, in this order, and save "
      "again; the files stay in the folder, and a save then leaves them out and names them:\n";
  const std::string& last = r.commits.front();
  std::vector<std::string> lastPaths;
  std::map<std::string, std::vector<std::string>> olderPaths;
  std::vector<std::string> order;
  for (const auto& k : r.kept) {
    if (k.commit == last) {
      lastPaths.push_back(k.path);
      continue;
    }
    if (!olderPaths.contains(k.commit)) order.push_back(k.commit);
    olderPaths[k.commit].push_back(k.path);
  }
  auto rootOf = [&](const std::string& id) {
    auto it = byId.find(id);
    return it != byId.end() && it->second->root;
  };
  // Back to what the parent had: a file the commit added goes, one it changed keeps its old
  // content. A first commit has no parent, so its files simply go.
  auto takeOut = [&](const std::string& id, const std::vector<std::string>& paths) {
    return (rootOf(id) ? "git rm -q --cached --" : "git reset -q HEAD~ --") + quoted(paths) +
           " && git commit -q --amend --allow-empty --no-edit";
  };
  if (!lastPaths.empty())
    out += fmt::format("  from the last commit, {}:\n    {}\n", shortOf(last), takeOut(last, lastPaths));
  for (const auto& id : order) {
    const std::string s = shortOf(id);
    std::vector<std::string> again;
    for (const auto& p : olderPaths[id])
      if (r.redone.contains({id, p})) again.push_back(p);
    if (!again.empty()) {
      out += fmt::format("  from the older commit {}: a later commit changes{} again, so fold them (below)\n", s,
                         quoted(again));
      continue;
    }
    out += fmt::format(
        "  from the older commit {} (git stops there, the file is taken out, and the later commits are made "
        "again):\n    GIT_SEQUENCE_EDITOR=\"sed -i 's/^pick {}/edit {}/'\" git rebase -q -i {} && {} && git rebase "
        "--continue\n",
        s, s, s, rootOf(id) ? "--root" : s + "~", takeOut(id, olderPaths[id]));
  }
  if (r.commits.size() > 1 || !order.empty()) {
    std::string start = r.base.empty() ? "git update-ref -d HEAD" : "git reset -q --soft " + r.base.substr(0, 12);
    std::string rm = r.keptAtTip.empty() ? "" : " && git rm -q --cached --" + quoted(r.keptAtTip);
    out += fmt::format(
        "  or fold the {} commits the service does not have into one, with the folder's files as the last commit "
        "has them{}:\n    {}{} && git commit -q --allow-empty -C {}\n",
        r.commits.size(), r.keptAtTip.empty() ? "" : ", less those", start, rm, shortOf(last));
  }
  return out;
}

}  // namespace vxm
