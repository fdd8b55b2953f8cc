// Whether a file may leave this computer, judged by what it is: its real place, its name and
// what it holds. Every way out (git save, pages, releases, issue share and inbox, the bring,
// lifts, runner artifacts, the console's uploads) and the box's file tools ask this one
// judgement, so that what one of them keeps home none of them sends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vxm {

/// How much of each file (and of each member of an archive) its content is judged by: a token
/// sits near the top of the files that hold one, and reading more would make sending a large
/// folder cost a second read of it.
inline constexpr size_t kJudgedBytes = 64 * 1024;

/// A file a way out leaves home and why ("holds a private key").
struct keptFile {
  std::string path;  ///< as the way out names it: relative to the folder sent
  std::string why;
};

/// The judgement of one run of a way out (a save, a publish, one call of a file tool): it
/// compiles its content rule once, the first time it reads, and finds the places the tools'
/// variables and the settings name, and the hard links among them, once, the first time it
/// needs them, so that a place made while the run goes on counts from the next run. Its calls
/// may come from several threads at once.
class judgement {
 public:
  judgement();
  ~judgement();
  judgement(const judgement&) = delete;
  judgement& operator=(const judgement&) = delete;

  /// Why the file at `path` stays on this computer, one short clause that follows its name in
  /// a refusal ("holds a private key", "is gh's sign-in"); empty when it may leave. A path that
  /// cannot be opened is judged by its place and name alone.
  std::string keptHomeWhy(const std::string& path);
  /// `keptHomeWhy` without reading the file: by its real place (a hard link as the file it is
  /// another name of) and its name. A folder is judged by this alone.
  std::string keptHomePlaceWhy(const std::string& path);
  /// Why a file's bytes hold a secret ("holds a private key", "holds an AWS access key"), or
  /// empty. The first `kJudgedBytes` are read as text as the secret scanners read it (UTF-16 as
  /// its characters, a NUL as the end of a piece); a tar or a zip is judged member by member,
  /// each by its name and its own first part (a compressed member by its name).
  std::string secretInText(std::string_view bytes);
  /// The number of the content rule that the text (read as `secretInText` reads a plain file)
  /// holds, the first in the rule's order; -1 when none holds.
  int ruleIn(std::string_view text);
  /// How many content rules there are.
  static size_t rules();

 private:
  struct parts;
  std::unique_ptr<parts> p_;
};

}  // namespace vxm
