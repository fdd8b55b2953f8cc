// The pieces of the turn checks: the patterns over the person's message and the turn text,
// the files a message names, and the repeated box shell blocks. Private to this folder.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "hosttools/hosttools.h"

namespace vxm {

/// The patterns of the checks, compiled once (`checkPatterns`). Matching is leftmost-first;
/// "\b", "\s", "\w" and "\W" are ASCII classes.
struct hostPatterns {
  re2::RE2 sentenceSplit{R"re([.!?]+(?:\s+|$)|\n+)re"};
  re2::RE2 shBlock{R"re((?s)(?:^|\n)\[SH\]\n(.*?)\n\[/SH\])re"};
  re2::RE2 shBlockOut{R"re((?s)(?:^|\n)\[SH\]\n(.*?)\n\[/SH\]\n\[OUT\]\n(.*?)\[/OUT\])re"};
  re2::RE2 spawnName{R"re(agent\s+spawn\b[^\n]*?\s-n\s+['"]?([A-Za-z0-9][A-Za-z0-9_.-]*))re"};
  re2::RE2 spawnLine{R"re((?m)^\s*agent\s+spawn\b)re"};
  re2::RE2 helperAgents{R"re((?i)\bhelper\s+agents?\b)re"};
  re2::RE2 useHelper{R"re((?i)\b(?:use|ask|have|let|get|spawn|start|with|via)\s+(?:the\s+|a\s+|one\s+)?helpers?\s+)re"};
  re2::RE2 agentsNext{R"re((?i)^\s*agents?\b)re"};
  re2::RE2 helperName{R"re(^[\s,]*(?:and\s+)?([A-Za-z][A-Za-z0-9_-]*))re"};
  re2::RE2 moreNames{R"re(^\s*(,|and\b))re"};
  re2::RE2 hereWords{
      R"re((?i)\b(here|this folder|this directory|this computer|my computer|the computer)\b|(^|\s)\./[A-Za-z0-9_])re"};
  re2::RE2 notHere{
      R"re((?i)\b(not|don't|never)\b[^.]*\b(write|change|add|modify|touch|create|put)\b[^.]*\b(in|to|into|inside) (this folder|this directory|here)\b|\b(not|don't|never)\b[^.]*\banything\b[^.]*\b(this folder|this directory|here)\b)re"};
  re2::RE2 keepWords{
      R"re((?i)\b(not|don't|never|unchanged|untouched)\b|\bas (they|it) (are|is)\b|\b(must|should) (stay|survive|remain)\b)re"};
  re2::RE2 workRef{R"re((^|[\s'"=:(])/work(/|\b))re"};
  re2::RE2 localURL{R"re((?i)\bhttps?://(127\.0\.0\.1|localhost)(:[0-9]+)?)re"};
  re2::RE2 boxWords{R"re((?i)(^|[\s(])/work\b|\bsandbox\b|\bvxm os\b)re"};
  re2::RE2 negWords{R"re((?i)\b(not|don't|never|no|without)\b)re"};
  re2::RE2 workPath{R"re((?:^|[\s(`'"])(/work/[A-Za-z0-9_.@+-]+(?:/[A-Za-z0-9_.@+-]+)*))re"};
  re2::RE2 fileName{
      R"re((?:^|[\s(`'"])((?:[A-Za-z0-9_][A-Za-z0-9_.-]*/)*[A-Za-z0-9_][A-Za-z0-9_-]*\.[A-Za-z][A-Za-z0-9]{0,7})(?:$|[\s),;:`'"]|\.(?:\s|$)))re"};
  re2::RE2 urlWord{R"re((?i)\b[a-z][a-z0-9+.-]*://\S+)re"};
  re2::RE2 makeVerb{
      R"re((?i)^\W*(?:(?:also|then|now|and|please|finally)[\s,]+)*(write|create|make|fix|append|edit|update|change|save|put|compile|build|generate|add)\b)re"};
  re2::RE2 changeVerb{
      R"re((?i)^\W*(?:(?:also|then|now|and|please|finally)[\s,]+)*(fix|append|edit|update|change|add)\b)re"};
  re2::RE2 keepVerb{
      R"re((?i)\b(unchanged|untouched|leave|keep|must stay|stays?)\b|\b(not|don't|never)\s+(write|change|touch|modify|edit|add|create|use|put|copy)\b)re"};
  re2::RE2 commitWords{R"re((?i)\b(commit (that|the|this|it|those)|git commit)\b)re"};
};
/// The one compiled set; RE2 objects may be used from any task.
const hostPatterns& checkPatterns();

/// One match of a pattern: where it lies in the searched text and its groups (group 0 the
/// whole match; a group that took no part is empty).
struct reMatch {
  size_t begin = 0, end = 0;
  std::vector<std::string_view> group;
};
/// Every match from left to right, none overlapping, each looked for with the whole text as
/// its context (so "^" and "\b" see what lies before the search position).
std::vector<reMatch> reFindAll(const re2::RE2& re, std::string_view text);
/// The first match, if any.
std::optional<reMatch> reFind(const re2::RE2& re, std::string_view text);
/// Whether the pattern matches somewhere in the text.
bool reHas(const re2::RE2& re, std::string_view text);

/// The sentences of a text: the pieces between sentence ends and runs of line feeds.
std::vector<std::string> hostSentences(std::string_view text);
/// The last element of a path ("." for an empty one, "/" for slashes only).
std::string hostBase(std::string_view path);
/// Everything before a path's last element, cleaned.
std::string hostFolder(std::string_view path);

/// The findings from the message and the turn text alone: here, box, local, sh-root, helper.
std::vector<hostFinding> hostFindings(const std::string& message, const std::string& turnText, const hostTools& t,
                                      const hostTurn& ht);
/// The message for the findings whose key was not said yet (and marks them said), or empty.
std::string hostCheckMsg(const std::vector<hostFinding>& findings, hostTurn& ht);
/// A stray ".git" when the message asks for a commit on the box.
std::vector<hostFinding> hostGitFindings(const std::string& message, const std::string& root,
                                         const std::set<std::string>& topNames);
/// The files the sentences that ask to make something name, box and computer ones.
std::vector<hostNamed> hostNamedFiles(const std::string& message, const std::string& root);
/// The state of a path (forward slashes) under `folder`: unknown when it cannot be looked at.
hostStat hostLocalStat(const std::string& folder, const std::string& path);
/// The names directly in the folder; empty when it cannot be read.
std::set<std::string> hostTopNames(const std::string& folder);
/// The box paths where a computer file the message names would land by mistake.
std::vector<std::string> hostWorldCopies(const std::vector<hostNamed>& named);
/// The helper agents the message names, in order.
std::vector<std::string> hostHelpers(const std::string& message);
/// The message asks for a commit in a box repository and not here.
bool hostGitInWorld(const std::string& message);
/// ".git" is new in the folder since the snapshot.
bool hostNewGit(const std::string& folder, const std::set<std::string>& topNames);

/// A command line's tokens in byte order, or none when it has too many to compare.
std::optional<std::string> hostShCanon(std::string_view line);
/// The canonical lines of a block's commands, or none when the block cannot be compared.
std::optional<std::vector<std::string>> hostShLines(std::string_view commands);
/// Two blocks are the same, or one is the other with one run of lines inserted.
bool hostShNear(std::string_view a, std::string_view b);
/// The commands of the block that most often gave one same output, and that count (2 or more).
std::optional<std::pair<std::string, int64_t>> hostShRepeats(const std::string& turnText);
/// The number of blocks whose commands equal or are near `commands`, whatever their output.
int64_t hostShCount(const std::string& turnText, const std::string& commands);
/// The first line of the trimmed commands, cut to 80 bytes.
std::string hostShFirstLine(std::string_view commands);
/// The note for a block that ran `n` times with the same output.
std::string hostShRepeatMsg(const std::string& commands, int64_t n);

}  // namespace vxm
