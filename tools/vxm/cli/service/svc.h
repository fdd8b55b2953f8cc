// What the service commands share inside this folder: reading replies into fixed shapes,
// the natural text form of a reply value, local times, and the argument rules of the social
// commands.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vxm {

struct client;
struct socialCLI;

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using args_t = std::vector<std::string>;

/// Reads members of a reply with their types checked: a member that is missing or null is
/// the empty value; one of another type is remembered as the first error, so a whole record
/// is read and then judged once.
struct shape {
  std::string what;  ///< the reply's name for the error
  base::Error err;

  std::string str(const json& o, const char* key);
  int64_t num(const json& o, const char* key);
  bool flag(const json& o, const char* key);
  /// The member when it is a list; an empty list for missing or null.
  const json& list(const json& o, const char* key);
  /// The member when it is a list of texts; empty for missing or null.
  std::vector<std::string> texts(const json& o, const char* key);
  /// The member when it is an object; an empty object for missing or null.
  const json& obj(const json& o, const char* key);
  /// The value itself must be an object.
  bool object(const json& v);
  void wrong(std::string_view key, std::string_view want);
};

/// A reply value in its natural text form: text as it is, numbers shortest, true or false,
/// "<nil>" for a missing member. Text that came from the service is made safe to print.
std::string natural(const json& o, const char* key);
/// Service text made safe to print (termClean).
std::string safe(std::string_view s);

/// Unix seconds in local time as "Jan 2" and as "Jan 2 15:04"; the time of day as "15:04".
std::string localMonthDay(int64_t unix);
std::string localMonthDayTime(int64_t unix);
std::string localClock(int64_t unix);

/// The words joined by single blanks.
std::string joinWords(const args_t& words, size_t from = 0);

/// The account of an account line ("as EMAIL (WHERE)") for JSON: the e-mail, or the words
/// that stand for an unknown account.
std::string accountOnly(const std::string& line);

/// A command's failure as the person should read it: an interruption says so (and keeps the
/// cancellation, so the exit code stays 130), and a reply that was not JSON says that rather
/// than quoting the parser.
base::Error inPlainWords(const base::Context& ctx, base::Error err);

/// Writes and reports a failed write.
base::Error put(base::Writer& w, std::string_view text);

/// The arguments of a social sub-command: read up to "--", value options, flags, positionals.
struct socialArgs {
  args_t pos;
  std::vector<std::pair<std::string, std::string>> values;  ///< value options in order
  args_t flags;
  /// The first occurrence's value; empty when absent or last.
  std::string value(std::string_view name) const;
  bool has(std::string_view name) const;  ///< a value option given
  bool flag(std::string_view name) const;
  /// Every value of a repeated option.
  args_t all(std::string_view name) const;
};
socialArgs parseSocialArgs(const args_t& args);

/// The chat's path "/api/social/chats/" + the escaped id.
std::string chatPath(const std::string& chat);

/// `vxm social chat ...` after "chat".
base::Error chatCmd(socialCLI& s, const base::Context& ctx, const socialArgs& a);
/// One help line: a usage and what it does.
struct helpLine {
  std::string_view usage, what;
};
/// Usage lines with their descriptions from `column` on, or after four blanks when longer.
std::string helpColumns(std::string_view indent, size_t column, std::initializer_list<helpLine> lines);

/// The usage texts of `vxm social` and `vxm room`, composed at the first ask.
std::string_view socialHelp();
std::string_view roomHelp();
extern const std::string_view kUsageHelp;

/// `vxm social ...`, `vxm room ...` and `vxm usage ...` with the arguments after the word.
base::Error socialCmd(client& c, const base::Context& ctx, const args_t& args);
base::Error roomCmd(client& c, const base::Context& ctx, const args_t& args);
base::Error usageCmd(client& c, const base::Context& ctx, const args_t& args);
/// The usage card's text lines.
base::Result<std::string> usageText(const json& v);

/// The read query of a chat's messages, from --limit, --before and --since; a usage error
/// (exit 2) for a value out of range.
base::Result<std::map<std::string, std::string>> socialReadQuery(const socialArgs& a);
/// The keys in byte order, the values as form values.
std::string encodeQuery(const std::map<std::string, std::string>& q);

/// The newlines of a text as blanks, cut to `limit` bytes and "..." when longer.
std::string socialClipLine(std::string s, size_t limit);

}  // namespace vxm
