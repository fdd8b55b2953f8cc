// Box shell blocks that keep giving the same output: the model running one [SH] block again and
// again cannot learn anything new, so the loop warns once and then stops the turn.
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "checks.h"

namespace vxm {

namespace {

// Blocks larger than this are never compared: a long script is rarely an accidental repeat,
// and the comparison stays cheap.
constexpr size_t kMaxTokens = 24;
// Counts lines that are not blank: the 48th is still accepted, the 49th makes the whole block
// incomparable.
constexpr size_t kMaxLines = 48;
constexpr size_t kFirstLineMax = 80;

// Carriage return counts as space, so a block with Windows line ends compares equal to the same
// block without them. Newline is absent because hostShLines has already split on it.
bool shSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; }

using shLines = std::optional<std::vector<std::string>>;

// True when the line lists are equal, or when the longer is the shorter with one unbroken run of
// lines added. For {a, b} and {a, x, b} the common start is 1 and the common end is 1, which adds
// up to the shorter length 2. Lists of equal length that differ are not near, so a changed line
// counts as a new attempt. Missing or empty lists never match.
bool nearLines(const shLines& a, const shLines& b) {
  if (!a || !b || a->empty() || b->empty()) return false;
  const auto& x = *a;
  const auto& y = *b;
  size_t pre = 0;
  while (pre < x.size() && pre < y.size() && x[pre] == y[pre]) pre++;
  if (x == y) return true;
  if (x.size() == y.size()) return false;
  // The end is matched only over lines the start has not used, otherwise a line could be counted
  // twice when lines repeat.
  size_t suf = 0;
  while (suf < x.size() - pre && suf < y.size() - pre && x[x.size() - 1 - suf] == y[y.size() - 1 - suf]) suf++;
  return pre + suf == std::min(x.size(), y.size());
}

struct shRun {
  std::string commands, output;
  shLines lines;
};

std::vector<shRun> shRuns(const std::string& turnText) {
  std::vector<shRun> out;
  for (const reMatch& m : reFindAll(checkPatterns().shBlockOut, turnText)) {
    shRun r{std::string(m.group[1]), std::string(m.group[2]), {}};
    r.lines = hostShLines(r.commands);
    out.push_back(std::move(r));
  }
  return out;
}

// The raw comparison comes first because blocks over the limits have no lines, and can then match
// only as identical text.
bool sameBlock(const shRun& a, const shRun& b) { return a.commands == b.commands || nearLines(a.lines, b.lines); }

}  // namespace

// Sorts the words of a line so that argument order does not matter: "ls -l -a" and "ls -a -l" both
// become "-a -l ls". A word that starts with a quote runs to the matching quote, or to the end of
// the line if there is none. A blank line gives an empty string, while too many words give
// nullopt.
std::optional<std::string> hostShCanon(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < line.size()) {
    if (shSpace(line[i])) {
      i++;
      continue;
    }
    size_t start = i;
    if (line[i] == '"' || line[i] == '\'') {
      size_t close = line.find(line[i], i + 1);
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else {
      while (i < line.size() && !shSpace(line[i])) i++;
    }
    tokens.push_back(line.substr(start, i - start));
    if (tokens.size() > kMaxTokens) return std::nullopt;
  }
  std::sort(tokens.begin(), tokens.end());
  return fmt::format("{}", fmt::join(tokens, " "));
}

// One line over the word limit makes the whole block nullopt, so a block is never compared on part
// of its lines.
std::optional<std::vector<std::string>> hostShLines(std::string_view commands) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= commands.size()) {
    size_t nl = commands.find('\n', start);
    std::string_view line = commands.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    auto canon = hostShCanon(line);
    if (!canon) return std::nullopt;
    if (!canon->empty()) {
      if (out.size() == kMaxLines) return std::nullopt;
      out.push_back(std::move(*canon));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool hostShNear(std::string_view a, std::string_view b) { return nearLines(hostShLines(a), hostShLines(b)); }

// Each run is counted against all runs, itself included, so a count of 1 means no repeat. Nearness
// does not carry over: {a} and {b} are both near {a, b} but not near each other, so every run is
// tried as the centre and {a, b} reaches 3. On a tie the earliest run wins.
std::optional<std::pair<std::string, int64_t>> hostShRepeats(const std::string& turnText) {
  const std::vector<shRun> runs = shRuns(turnText);
  int64_t best = 0;
  const shRun* top = nullptr;
  for (const shRun& r : runs) {
    int64_t n = std::count_if(runs.begin(), runs.end(),
                              [&](const shRun& o) { return o.output == r.output && sameBlock(r, o); });
    if (n > best) {
      best = n;
      top = &r;
    }
  }
  if (best < 2) return std::nullopt;
  return std::make_pair(top->commands, best);
}

// Output is ignored here, unlike in hostShRepeats, so a warned block still counts when its output
// changes.
int64_t hostShCount(const std::string& turnText, const std::string& commands) {
  const shRun warned{commands, {}, hostShLines(commands)};
  const std::vector<shRun> runs = shRuns(turnText);
  return std::count_if(runs.begin(), runs.end(), [&](const shRun& r) { return sameBlock(warned, r); });
}

// The limit is in bytes. If a three-byte character starts at byte 79, the cut moves back from 80
// to 79 and drops it whole.
std::string hostShFirstLine(std::string_view commands) {
  std::string_view t = base::trimSpace(commands);
  t = t.substr(0, t.find('\n'));
  if (t.size() <= kFirstLineMax) return std::string(t);
  // Cut where a character begins, so the note stays valid text.
  size_t n = kFirstLineMax;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) n--;
  return std::string(t.substr(0, n)) + "...";
}

std::string hostShRepeatMsg(const std::string& commands, int64_t n) {
  return fmt::format(
      "the [SH] block that begins `{}` ran {} times this turn with the same output each time; running it again cannot "
      "change that output, so do not send it again. If it looks for something Vxm OS does not have, that may be on "
      "the computer (a file \"here\" or \"in this folder\" is there: list, read); otherwise change the approach, or "
      "tell the user what blocks you.",
      hostShFirstLine(commands), n);
}

// Returns the warning text, if any, and whether to stop the turn. After a warning at 3 runs, the
// stop comes once 5 matching blocks are in the turn text. While shWarnCount is set, no other block
// gets a warning.
std::pair<std::string, bool> hostTurn::shRepeatCheck(const std::string& turnText, int64_t threshold) {
  auto rep = hostShRepeats(turnText);
  if (!rep) return {"", false};
  // A warning needs at least two runs, so a count above zero means one was given.
  if (shWarnCount > 0) return {"", hostShCount(turnText, shWarned) >= shWarnCount + 2};
  if (rep->second < threshold) return {"", false};
  // Both values are kept for later calls, which measure the turn text against this block and this
  // count.
  shWarned = rep->first;
  shWarnCount = rep->second;
  return {hostShRepeatMsg(rep->first, rep->second), false};
}

}  // namespace vxm
