// The client checks of a finished turn: what the person's message asked for, held against what
// the turn did here and on the box, and the snapshot of the named files they compare with.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "checks.h"
#include "files.h"
#include "plat/fd.h"
#include "plat/fs.h"
#include "plat/nofollow.h"

namespace vxm {

namespace fs = std::filesystem;

namespace {

// A named computer file's checksum covers its head only, so a huge file costs little to look at.
constexpr size_t kSumBytes = 1 << 20;

// Words that can follow a mention of a helper without being its name. They are all lower case, so
// hostHelpers lowers a candidate before looking it up.
const std::set<std::string>& helperStopWords() {
  static const std::set<std::string> words = {
      "in",     "to",    "that", "which",   "the",      "a",      "an",      "writes",   "write",
      "runs",   "run",   "for",  "of",      "with",     "should", "must",    "will",     "named",
      "called", "does",  "do",   "reads",   "is",       "each",   "your",    "one",      "two",
      "three",  "who",   "and",  "program", "programs", "script", "scripts", "function", "functions",
      "tool",   "tools", "file", "files",   "binary",   "command"};
  return words;
}

std::string trimRight(std::string_view s, std::string_view chars) {
  size_t n = s.size();
  while (n > 0 && chars.find(s[n - 1]) != std::string_view::npos) n--;
  return std::string(s.substr(0, n));
}

// The text with every match of the pattern replaced by one space.
std::string blankOut(const re2::RE2& re, std::string_view text) {
  // The space stops the text on either side of a match from running together into a new word or
  // path.
  std::string out;
  size_t last = 0;
  for (const reMatch& m : reFindAll(re, text)) {
    out.append(text.substr(last, m.begin - last));
    out += ' ';
    last = m.end;
  }
  out.append(text.substr(last));
  return out;
}

// The commands of every box shell block in the turn text.
std::vector<std::string> shCommands(const std::string& turnText) {
  // Group 1 is copied into strings, because the matches themselves are only views into `turnText`.
  std::vector<std::string> out;
  for (const reMatch& m : reFindAll(checkPatterns().shBlock, turnText)) out.emplace_back(m.group[1]);
  return out;
}

// Returns an empty string when the file cannot be opened or read. An empty file still has a
// checksum.
std::string fileSum(const std::string& path) {
  auto opened = plat::openFd(path, plat::oflags::read);
  if (!opened) return {};
  plat::Fd own = std::move(*opened);
  int fd = own.get();
  std::string head(kSumBytes, '\0');
  size_t got = 0;
  // One read may bring less than was asked for, so it goes on until the head is full or the file
  // ends.
  while (got < head.size()) {
    auto r = plat::readSome(fd, std::span<char>(head.data() + got, head.size() - got));
    if (r.err) return {};
    if (r.n == 0) break;
    got += static_cast<size_t>(r.n);
  }
  // Cut to what was read, or the zero padding of a short file would go into the checksum.
  head.resize(got);
  return base::sha256Hex(head);
}

// `known` is not compared: the caller must have checked it on both sides. A change beyond the
// summed head still shows through the size or the time.
bool sameState(const hostStat& a, const hostStat& b) {
  return a.ok == b.ok && a.dir == b.dir && a.size == b.size && a.mtime == b.mtime && a.sum == b.sum;
}

// The working folder joined with a path given with forward slashes.
std::string localJoin(const std::string& folder, const std::string& path) {
  // An absolute `path` replaces the folder instead of being joined to it.
  return (fs::path(folder) / fs::path(path)).string();
}

}  // namespace

// Built on the first call and shared from then on, so the patterns are not compiled again for each
// check.
const hostPatterns& checkPatterns() {
  static const hostPatterns p;
  return p;
}

// Finds matches from left to right without overlap. Offsets count from the start of `text`, and
// the groups are views into it, so `text` must outlive the result.
std::vector<reMatch> reFindAll(const re2::RE2& re, std::string_view text) {
  std::vector<reMatch> out;
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece whole(text.data(), text.size());
    if (!re.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) break;
    reMatch m;
    m.begin = static_cast<size_t>(sub[0].data() - text.data());
    m.end = m.begin + sub[0].size();
    // group[0] is the whole match. A group that took no part becomes an empty view, which keeps
    // the indexes in step with the pattern's own numbering.
    for (const auto& g : sub)
      m.group.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
    // An empty match moves on by one byte, or the loop would find it forever: a match over 3 to 5
    // continues at 5, an empty one at 5 continues at 6.
    pos = m.end > m.begin ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

// The first match only, with the same offsets and the same borrowed views as reFindAll.
std::optional<reMatch> reFind(const re2::RE2& re, std::string_view text) {
  const int n = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  re2::StringPiece whole(text.data(), text.size());
  if (!re.Match(whole, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  reMatch m;
  m.begin = static_cast<size_t>(sub[0].data() - text.data());
  m.end = m.begin + sub[0].size();
  for (const auto& g : sub) m.group.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
  return m;
}

// Asks for no groups, so RE2 only has to say whether there is a match, not where.
bool reHas(const re2::RE2& re, std::string_view text) {
  return re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

// Returns the text between the separators, so n separators give n + 1 pieces, some possibly empty.
// Text without a separator comes back as one piece.
std::vector<std::string> hostSentences(std::string_view text) {
  std::vector<std::string> out;
  size_t last = 0;
  for (const reMatch& m : reFindAll(checkPatterns().sentenceSplit, text)) {
    out.emplace_back(text.substr(last, m.begin - last));
    last = m.end;
  }
  out.emplace_back(text.substr(last));
  return out;
}

// "a/b/" gives "b", "///" gives "/" and an empty path gives ".".
std::string hostBase(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "/work/x/a.c" gives "/work/x", "/a" gives "/", and a bare name gives ".". Dot parts are resolved
// by text alone, without looking at the disk: "/work/x/../a" gives "/work".
std::string hostFolder(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string dir(path.substr(0, slash + 1));
  std::string clean = fs::path(dir).lexically_normal().generic_string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// One sentence is enough. A workRef match counts even in a sentence with negWords, while boxWords
// count only without them. Judging by sentence keeps a "not" elsewhere from cancelling the
// request.
bool hostBoxAsked(const std::string& message) {
  const hostPatterns& p = checkPatterns();
  for (const std::string& s : hostSentences(message)) {
    if (reHas(p.workRef, s)) return true;
    if (reHas(p.boxWords, s) && !reHas(p.negWords, s)) return true;
  }
  return false;
}

// Works in two steps: collect where the message mentions helpers, then read names from the text
// after each mention. Names come back once each, in the order first met, and hostFindings compares
// them with the agents actually spawned.
std::vector<std::string> hostHelpers(const std::string& message) {
  const hostPatterns& p = checkPatterns();
  std::vector<std::pair<size_t, size_t>> mentions;
  for (const reMatch& m : reFindAll(p.helperAgents, message)) mentions.emplace_back(m.begin, m.end);
  for (const reMatch& m : reFindAll(p.useHelper, message))
    if (!reHas(p.agentsNext, std::string_view(message).substr(m.end))) mentions.emplace_back(m.begin, m.end);
  // The two patterns were searched one after the other, so their matches must be put in text order
  // before the next mention can serve as the end of the current one.
  std::stable_sort(mentions.begin(), mentions.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<std::string> names;
  for (size_t i = 0; i < mentions.size(); i++) {
    size_t from = mentions[i].second;
    size_t to = message.size();
    // A next mention that overlaps this one starts before `from`; using it would make `to - from`
    // wrap around.
    if (i + 1 < mentions.size() && mentions[i + 1].first >= from) to = mentions[i + 1].first;
    std::string seg = message.substr(from, to - from);
    // Names are read only up to the first of these marks, so the following sentence adds none.
    size_t cut = seg.find_first_of(".:;!?\n");
    if (cut != std::string::npos) seg.resize(cut);
    std::string low = base::lower(seg);
    // Skips to just past the word: " named alpha and beta" leaves "alpha and beta". "named " is
    // looked for first, and "called " only when it is absent.
    if (size_t at = low.find("named "); at != std::string::npos) seg = seg.substr(at + 6);
    else if (size_t at2 = low.find("called "); at2 != std::string::npos) seg = seg.substr(at2 + 7);

    std::string_view rest = seg;
    for (;;) {
      auto m = reFind(p.helperName, rest);
      if (!m) break;
      std::string name(m->group[1]);
      // A stop word ends the list for this mention instead of being skipped, since ordinary prose
      // has begun.
      if (helperStopWords().count(base::lower(name))) break;
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      // Goes on behind the name just read, also when it was a repeat, but only while moreNames
      // still matches there.
      rest = rest.substr(m->end);
      if (!reHas(p.moreNames, rest)) break;
    }
  }
  return names;
}

// Holds the message against the turn's text and flags; the state of single files is left to
// namedFindings and copyFindings. The last field of each finding marks it as soft. Soft findings
// let the reply say the task is done after all, and hostCheckTurn drops them once a repeat stop is
// called.
std::vector<hostFinding> hostFindings(const std::string& message, const std::string& turnText, const hostTools& t,
                                      const hostTurn& ht) {
  const hostPatterns& p = checkPatterns();
  std::vector<hostFinding> out;
  const std::vector<std::string> sentences = hostSentences(message);

  // Gathered over all sentences, so one refusal outweighs every request for a result here,
  // whichever comes first.
  bool asks = false, refuses = false;
  for (const std::string& s : sentences) {
    if (!reHas(p.hereWords, s)) continue;
    if (reHas(p.notHere, s)) refuses = true;
    else if (!reHas(p.keepWords, s)) asks = true;
  }
  if (asks && !refuses && !ht.changed)
    out.push_back({"here",
                   fmt::format("the request asks for a result here, in this folder ({}, on the computer), but nothing "
                               "on the computer changed this turn: no write, edit, from_world or run. Put the result "
                               "there now with the computer tools: from_world for a file made in Vxm OS, write for "
                               "text, run to build or install with the computer's own tools.",
                               t.root),
                   true});

  // Reported only when work did happen on the computer; a turn with no local call at all is not
  // held to this.
  if (hostBoxAsked(message) && !reHas(p.shBlock, turnText) && !ht.worldDone && ht.localCalls > 0)
    out.push_back({"box", kHostBoxFinding, true});

  if (auto url = reFind(p.localURL, message); url && !ht.ranCmd)
    out.push_back({"local",
                   fmt::format("the request names {}, an address on the computer: a server started in Vxm OS cannot "
                               "be reached there. Start it on the computer with run, in the background (nohup CMD > "
                               "server.log 2>&1 &), from files there (from_world copies a file out of Vxm OS).",
                               url->group[0]),
                   true});

  const std::vector<std::string> cmds = shCommands(turnText);
  // An empty root would be found in every command, and "/" in nearly every one, so neither is
  // searched for.
  if (!t.root.empty() && t.root != "/") {
    for (const std::string& c : cmds) {
      if (c.find(t.root) == std::string::npos) continue;
      out.push_back({"sh-root",
                     fmt::format("an [SH] block used {}, a path on the computer. [SH] runs only in Vxm OS, where that "
                                 "path does not exist; reach computer files with the computer tools, or copy them in "
                                 "with to_world.",
                                 t.root),
                     false});
      // One finding is enough, however many blocks used the path.
      break;
    }
  }

  // Names are taken from the shell blocks alone; a spawn command merely quoted in the prose does
  // not count.
  std::set<std::string> spawned;
  for (const std::string& c : cmds)
    for (const reMatch& m : reFindAll(p.spawnName, c)) spawned.emplace(m.group[1]);
  std::vector<std::string> missing;
  for (const std::string& name : hostHelpers(message))
    if (!spawned.count(name)) missing.push_back(name);
  if (!missing.empty())
    out.push_back({"helper",
                   fmt::format("the request names the helper agent(s) {}, but no agent spawn -n {} ran this turn. A "
                               "helper the user names is a Vxm OS agent, not a program to write. The user asked for "
                               "that helper by name, so the task is not done as asked until it runs, even if the "
                               "result already exists. Spawn each one now in an [SH] block (agent spawn -n NAME 'its "
                               "part of the task'), then end the reply; do not do its part yourself. An agent that "
                               "must write files needs -i merge (the default).",
                               fmt::join(missing, ", "), missing.front()),
                   false});
  return out;
}

// ---- the files a message names

hostStat hostLocalStat(const std::string& folder, const std::string& path) {
  // There are three answers: there (known and ok), not there (known, not ok), and could not tell
  // (not known). Callers raise no finding on the last, so a folder without read permission is not
  // reported as a missing file.
  std::string full = localJoin(folder, path);
  plat::FileInfo fi;
  plat::SysError err = plat::statPath(full, true, fi);
  // errNotDir means that a parent in the path is a plain file, so the path cannot exist either.
  if (err.is(plat::errNotFound) || err.is(plat::errNotDir)) return {.known = true, .ok = false};
  if (err) return {};
  hostStat st{.known = true,
              .ok = true,
              .dir = fi.type == plat::FileType::directory,
              .size = static_cast<int64_t>(fi.size),
              .mtime = fi.mtimeNs};
  // Only regular files are opened: a directory has no content to sum, and opening a pipe could
  // block.
  if (fi.type == plat::FileType::regular) st.sum = fileSum(full);
  return st;
}

// A folder that cannot be read gives an empty set, or the names met before the error, and does not
// throw.
std::set<std::string> hostTopNames(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) out.insert(it->path().filename().string());
  return out;
}

// Lists the files the message asks to make or change, on either side. A sentence counts only with
// a makeVerb match and no keepVerb match. `before` is left empty here and filled in by snap.
std::vector<hostNamed> hostNamedFiles(const std::string& message, const std::string& root) {
  const hostPatterns& p = checkPatterns();
  std::vector<hostNamed> out;
  auto add = [&](std::string path, bool world, bool change) {
    // The first mention of a path on one side wins, its `change` flag included. The same path may
    // still be listed once for each side.
    for (const hostNamed& n : out)
      if (n.world == world && n.path == path) return;
    out.push_back({std::move(path), world, change, {}});
  };
  for (const std::string& s : hostSentences(message)) {
    if (!reHas(p.makeVerb, s) || reHas(p.keepVerb, s)) continue;
    const bool change = reHas(p.changeVerb, s);
    // The pattern may take in the full stop that ends a sentence: "/work/a.txt." is listed as
    // "/work/a.txt".
    for (const reMatch& m : reFindAll(p.workPath, s)) add(trimRight(m.group[1], "."), true, change);
    // Sandbox paths and addresses are blanked out first, so a piece of one is not read again as
    // the name of a computer file.
    const std::string rest = blankOut(p.urlWord, blankOut(p.workPath, s));
    const bool here = reHas(p.hereWords, s);
    for (const reMatch& m : reFindAll(p.fileName, rest)) {
      std::string path(m.group[1]);
      // "./a.txt" and "a.txt" then count as one file.
      if (base::hasPrefix(path, "./")) path.erase(0, 2);
      // When the sentence says "here", the name is taken even if no such file exists yet.
      // Otherwise it is ambiguous, and counts only if a change is asked for and the file is
      // already in the folder.
      if (here) {
        add(path, false, change);
      } else if (change && !root.empty()) {
        hostStat st = hostLocalStat(root, path);
        if (st.known && st.ok && !st.dir) add(path, false, true);
      }
    }
  }
  return out;
}

// Without a `stat` callback, or when it gives no answer, the state is unknown, and callers then
// raise no finding.
hostStat hostTools::statNamed(const std::string& path, bool world) {
  if (!world) return hostLocalStat(root, path);
  if (!stat) return {};
  auto st = stat(path);
  return st ? *st : hostStat{};
}

// Guesses where a computer file may wrongly be copied: each sandbox folder named, other than /work
// itself, joined with the base name of each computer file. Naming /work/app/main.c and a computer
// file notes.txt gives /work/app/notes.txt. A path the message names itself is not a stray copy
// and is left out.
std::vector<std::string> hostWorldCopies(const std::vector<hostNamed>& named) {
  std::vector<std::string> folders;
  for (const hostNamed& n : named) {
    if (!n.world) continue;
    std::string f = hostFolder(n.path);
    if (f != "/work" && std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
  }
  std::vector<std::string> out;
  for (const hostNamed& n : named) {
    if (n.world) continue;
    for (const std::string& f : folders) {
      std::string cand = f + "/" + hostBase(n.path);
      bool isNamed =
          std::any_of(named.begin(), named.end(), [&](const hostNamed& o) { return o.world && o.path == cand; });
      if (!isNamed && std::find(out.begin(), out.end(), cand) == out.end()) out.push_back(cand);
    }
  }
  return out;
}

// Has to run before the turn changes anything, since the later findings compare against this
// state. `named` is filled first because snapCopies reads it.
void hostTurn::snap(hostTools& t, const std::string& message) {
  named = hostNamedFiles(message, t.root);
  for (hostNamed& n : named) n.before = t.statNamed(n.path, n.world);
  topNames = hostTopNames(t.root);
  snapCopies(t, message);
}

void hostTurn::snapCopies(hostTools& t, const std::string& message) {
  // Cleared before the early return, so nothing is left over from an earlier snapshot.
  copyBefore.clear();
  worldFiles.clear();
  if (!t.stat) return;
  for (const std::string& cand : hostWorldCopies(named)) {
    auto st = t.stat(cand);
    // A candidate whose state is unknown gets no entry, and copyFindings passes over it later.
    if (st && st->known) copyBefore[cand] = st->ok;
  }
  std::set<std::string> asked;
  // Goes through the whole message, including sentences that hostNamedFiles skips. These files are
  // the ones copyFindings says to keep.
  for (const reMatch& m : reFindAll(checkPatterns().workPath, message)) {
    std::string path = trimRight(m.group[1], ".,;:");
    // A path mentioned twice is asked about once.
    if (!asked.insert(path).second) continue;
    auto st = t.stat(path);
    if (st && st->known && st->ok && !st->dir) worldFiles.push_back(path);
  }
}

// ---- findings on the named files and copies

std::vector<hostFinding> hostTurn::namedFindings(hostTools& t, const std::string& turnText) {
  // Once the turn spawns an agent, the sandbox files are not judged, since that agent may be the
  // one to make them. Files on the computer still are.
  const bool spawned = reHas(checkPatterns().spawnLine, turnText);
  std::set<std::string> localBases;
  for (const hostNamed& n : named)
    if (!n.world) localBases.insert(hostBase(n.path));

  std::vector<hostFinding> out;
  for (const hostNamed& n : named) {
    if (n.world && spawned) continue;
    hostStat now = t.statNamed(n.path, n.world);
    if (!now.known) continue;
    // Needs a known earlier state in which the file existed; one that was absent when the turn
    // began cannot count as unchanged.
    const bool unchanged = n.change && n.before.known && n.before.ok && sameState(n.before, now);
    if (n.world) {
      if (!now.ok)
        out.push_back({"missing " + n.path,
                       fmt::format("{} does not exist in Vxm OS. It is a sandbox path: make it there with an [SH] "
                                   "block (or copy a computer file in with to_world). A file of that name on the "
                                   "computer does not count.",
                                   n.path)});
      else if (unchanged)
        out.push_back({"unchanged " + n.path,
                       fmt::format("{} in Vxm OS is unchanged since this turn began, and the request asks to change "
                                   "it there. Change that file in Vxm OS with an [SH] block; a copy on the computer "
                                   "does not count.",
                                   n.path)});
      // Looks for the same name made on the computer by mistake, whether or not the sandbox file
      // is there. A name that was in the folder at the start, or that the message also wants here,
      // is no stray.
      std::string base = hostBase(n.path);
      if (topNames.count(base) || localBases.count(base)) continue;
      hostStat here = hostLocalStat(t.root, base);
      if (here.known && here.ok)
        out.push_back({"stray " + base,
                       fmt::format("{} was made here on the computer ({}) this turn, but the request puts it at {} in "
                                   "Vxm OS. Make it there, and remove the computer's {} unless the request also asks "
                                   "for it here.",
                                   base, localJoin(t.root, base), n.path, base)});
      continue;
    }
    if (!now.ok)
      out.push_back({"missing here " + n.path,
                     fmt::format("{} is not in this folder on the computer ({}). Make it there with the computer "
                                 "tools (write, run, or from_world for a file made in Vxm OS); a file in Vxm OS does "
                                 "not count.",
                                 n.path, localJoin(t.root, n.path))});
    else if (unchanged)
      out.push_back({"unchanged here " + n.path,
                     fmt::format("{} is a file on the computer ({}), and it is unchanged since this turn began. [SH] "
                                 "cannot see it; change it with the computer tools (read, then edit or write, or run).",
                                 n.path, localJoin(t.root, n.path))});
  }
  return out;
}

// Reports copies this turn made in the sandbox of files that were asked for on the computer. It
// needs the state from snapCopies, and says nothing when an agent was spawned.
std::vector<hostFinding> hostTurn::copyFindings(hostTools& t, const std::string& turnText) {
  std::vector<hostFinding> out;
  if (!t.stat || reHas(checkPatterns().spawnLine, turnText)) return out;
  for (const std::string& cand : hostWorldCopies(named)) {
    auto was = copyBefore.find(cand);
    // Only a candidate known to be absent at the start can have been made by this turn.
    if (was == copyBefore.end() || was->second) continue;
    auto st = t.stat(cand);
    if (!st || !st->known || !st->ok) continue;
    const std::string folder = hostFolder(cand);
    std::vector<std::string> kept;
    // The text tells the reader to clean up the folder, so files that were there at the start are
    // named as ones to keep.
    for (const std::string& w : worldFiles)
      if (hostFolder(w) == folder) kept.push_back(hostBase(w));
    std::string text = fmt::format(
        "{} was made in Vxm OS this turn, but the request puts {} here on the computer, not in {}. Remove it there "
        "with an [SH] block (rm {}), and any other file the turn added to {} that the request does not ask for there "
        "(a build or a test copy).",
        cand, hostBase(cand), folder, cand, folder);
    if (!kept.empty())
      text += fmt::format(" Keep the files that were in {} when the turn began: {}.", folder, fmt::join(kept, ", "));
    out.push_back({"copy " + cand, std::move(text)});
  }
  return out;
}

// ---- a stray .git

bool hostGitInWorld(const std::string& message) {
  // The message as a whole must speak of both the sandbox and a commit. A single sentence that
  // asks for the commit here, without refusing it, makes a .git on the computer legitimate.
  const hostPatterns& p = checkPatterns();
  if (!reHas(p.workRef, message) || !reHas(p.commitWords, message)) return false;
  for (const std::string& s : hostSentences(message))
    if (reHas(p.commitWords, s) && reHas(p.hereWords, s) && !reHas(p.notHere, s)) return false;
  return true;
}

// `topNames` is the listing taken when the turn began, so a .git already there is never called
// new.
bool hostNewGit(const std::string& folder, const std::set<std::string>& topNames) {
  if (folder.empty() || topNames.count(".git")) return false;
  plat::FileInfo fi;
  if (plat::statPath(localJoin(folder, ".git"), false, fi)) return false;
  // git uses a plain file named .git in linked worktrees and submodules, so that counts as well.
  return fi.type == plat::FileType::directory || fi.type == plat::FileType::regular;
}

std::vector<hostFinding> hostGitFindings(const std::string& message, const std::string& root,
                                         const std::set<std::string>& topNames) {
  // The message is tested first; the disk is looked at only when the request matters here.
  if (!hostGitInWorld(message) || !hostNewGit(root, topNames)) return {};
  return {{"host-git",
           "a .git directory is new in this folder on the computer. The request asks for a commit in a Vxm OS repo "
           "(/work), not here. Remove this folder's .git now (run: rm -rf .git). Make the commit in that Vxm OS repo "
           "with an [SH] block. A .git left in this folder changes the folder and fails the task."}};
}

// ---- the check and its message

std::string hostCheckMsg(const std::vector<hostFinding>& findings, hostTurn& ht) {
  // Joins the findings not yet told into one message and records them in ht.said. An empty result
  // means there is nothing new to say.
  std::vector<std::string> texts;
  bool allSoft = true;
  for (const hostFinding& f : findings) {
    // The key carries the path, so "missing here a.txt" and "missing here b.txt" are told
    // separately, but each only once for this hostTurn.
    if (!ht.said.insert(f.key).second) continue;
    texts.push_back(f.text);
    // Only findings told now count, so a hard one told earlier does not keep the softer ending
    // away.
    allSoft = allSoft && f.soft;
  }
  if (texts.empty()) return {};
  std::string msg = "Client check (from the client, once this turn; not the user's words): " +
                    fmt::format("{}", fmt::join(texts, " Also: "));
  if (allSoft) msg += " If the task is in fact done as asked, say so in one line and end.";
  return msg;
}

// Runs all checks after a turn and returns the message to send back, an empty string when all is
// well, or the bare word "stop". The caller has to tell that word from a message. The findings on
// files rely on the state that hostTurn::snap took before the turn.
std::string hostCheckTurn(const std::string& message, const std::string& turnText, hostTools& t, hostTurn& ht) {
  std::vector<hostFinding> findings = hostFindings(message, turnText, t, ht);
  for (auto more :
       {ht.namedFindings(t, turnText), ht.copyFindings(t, turnText), hostGitFindings(message, t.root, ht.topNames)})
    findings.insert(findings.end(), more.begin(), more.end());

  auto [note, stop] = ht.shRepeatCheck(turnText, 2);
  // On a stop, soft findings and the repeat note are dropped. A hard finding not told before still
  // earns one more message; only without one is shStop set and the turn ended.
  if (stop) {
    std::vector<hostFinding> hard;
    for (const hostFinding& f : findings)
      if (!f.soft) hard.push_back(f);
    std::string msg = hostCheckMsg(hard, ht);
    if (!msg.empty()) return msg;
    ht.shStop = true;
    return "stop";
  }
  // Added as a hard finding under a fixed key, so the note is given once and the "already done"
  // ending is left off.
  if (!note.empty()) findings.push_back({"sh-repeat", note, false});
  return hostCheckMsg(findings, ht);
}

}  // namespace vxm
