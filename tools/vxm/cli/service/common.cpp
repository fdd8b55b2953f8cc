// The pieces every service command uses: typed reads of replies, the natural text of a value,
// local times, help columns and the social argument rules.
#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "core/exitcode.h"
#include "core/service.h"
#include "service/service.h"
#include "svc.h"

namespace vxm {

// Usage lines with their descriptions from one column on, or after four blanks when longer.
std::string helpColumns(std::string_view indent, size_t column, std::initializer_list<helpLine> lines) {
  // Widths are counted in bytes and include the indent. With an indent of two and column 45, "vxm
  // room yes|no ID" fills 20 bytes and gets 25 blanks. A line that already ends at the column gets
  // the four blanks too, so usage and description never touch.
  std::string out;
  for (const auto& l : lines) {
    std::string line = std::string(indent) + std::string(l.usage);
    if (!l.what.empty()) {
      line += line.size() < column ? std::string(column - line.size(), ' ') : std::string(4, ' ');
      line += l.what;
    }
    out += line + "\n";
  }
  return out;
}

// Keeps the first error only. A caller can therefore read all its fields in a row and look at err
// once at the end, where it finds the earliest mismatch.
void shape::wrong(std::string_view key, std::string_view want) {
  if (!err) err = base::errorf("decode {}: \"{}\" is not {}", what, key, want);
}

// Call this on the whole reply before reading fields: the field readers take a non-object for an
// empty one and record nothing.
bool shape::object(const json& v) {
  if (v.is_object()) return true;
  if (!err) err = base::errorf("decode {}: the reply is not a JSON object", what);
  return false;
}

std::string shape::str(const json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) {
    wrong(key, "a text");
    return {};
  }
  return it->get<std::string>();
}

// A missing or null key gives 0 without an error. A float without a fraction counts as whole, so
// 3.0 gives 3, while 2.5 gives 0 and records an error.
int64_t shape::num(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  wrong(key, "a whole number");
  return 0;
}

bool shape::flag(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    wrong(key, "true or false");
    return false;
  }
  return it->get<bool>();
}

// The result refers into `o`, or to a static empty list when there is nothing to give, so `o` must
// outlive its use. A loop over it needs no check of its own.
const json& shape::list(const json& o, const char* key) {
  static const json empty = json::array();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return empty;
  if (!it->is_array()) {
    wrong(key, "a list");
    return empty;
  }
  return *it;
}

// One entry of another type drops the entire list, so a caller does not get half of it.
std::vector<std::string> shape::texts(const json& o, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : list(o, key)) {
    if (!v.is_string()) {
      wrong(key, "a list of texts");
      return {};
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// The empty object stands in for a missing one, so reading fields from the result gives their
// defaults without an error.
const json& shape::obj(const json& o, const char* key) {
  static const json empty = json::object();
  if (!o.is_object()) return empty;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return empty;
  if (!it->is_object()) {
    wrong(key, "an object");
    return empty;
  }
  return *it;
}

std::string safe(std::string_view s) { return termClean(s); }

// Unlike the shape readers this records no error: whatever the type, there is something to print.
// Lists and objects are cleaned after encoding, because they can hold texts from the service.
std::string natural(const json& o, const char* key) {
  if (!o.is_object()) return "<nil>";
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return safe(it->get<std::string>());
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  if (it->is_number()) return base::jsonEncode(*it);
  return safe(base::jsonEncode(*it));
}

namespace {

// localtime_r fills the caller's own tm, so threads do not share a result. A text that does not
// fit the buffer comes back empty.
std::string localFormat(int64_t unix, const char* f) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, f, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string localMonthDay(int64_t unix) {
  std::string mon = localFormat(unix, "%b");
  // The number conversion drops the leading zero of %d: "05" becomes 5, as in "Jan 5".
  return fmt::format("{} {}", mon, std::stoi(localFormat(unix, "%d")));
}

std::string localMonthDayTime(int64_t unix) { return localMonthDay(unix) + " " + localFormat(unix, "%H:%M"); }

std::string localClock(int64_t unix) { return localFormat(unix, "%H:%M"); }

std::string joinWords(const args_t& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); i++) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// The cancel test comes first and needs both signs, a finished context and a cancel error.
// Wrapping keeps the first error in the chain, so callers can still test for it.
base::Error inPlainWords(const base::Context& ctx, base::Error err) {
  if (!err) return err;
  if (ctx.done() && base::is(err, base::errCanceled)) return base::wrapError("interrupted", {err});
  bool notJSON = base::walkChain(err, [](const base::Error& e) {
    return base::hasPrefix(e.text(), "decode the reply of ") && !base::as<apiError>(e);
  });
  if (notJSON) return base::wrapError("the service's answer is not JSON", {err});
  return err;
}

// "as ann (pro)" gives "ann"; a line with neither part comes back whole.
std::string accountOnly(const std::string& line) {
  std::string acct = line.substr(0, line.find(" ("));
  return acct.rfind("as ", 0) == 0 ? acct.substr(3) : acct;
}

base::Error put(base::Writer& w, std::string_view text) { return w.write(text); }

// Options with a value take the next word whatever it looks like, or an empty text at the end.
// "--limit 5 --json hi" gives one value, the flag --json and the position "hi". Reading ends at a
// bare "--".
socialArgs parseSocialArgs(const args_t& args) {
  static const std::vector<std::string_view> valued = {"--name",  "--with",   "--repo", "--agent",
                                                       "--limit", "--before", "--since"};
  socialArgs a;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (std::find(valued.begin(), valued.end(), w) != valued.end()) {
      bool hasNext = i + 1 < args.size();
      a.values.emplace_back(w, hasNext ? args[i + 1] : std::string());
      if (hasNext) i++;
      continue;
    }
    if (w.size() >= 2 && w.compare(0, 2, "--") == 0) a.flags.push_back(w);
    else a.pos.push_back(w);
  }
  return a;
}

// The first of repeated options wins. An option without a value and a missing one both give an
// empty text; has() tells them apart.
std::string socialArgs::value(std::string_view name) const {
  for (const auto& [k, v] : values)
    if (k == name) return v;
  return {};
}

bool socialArgs::has(std::string_view name) const {
  for (const auto& kv : values)
    if (kv.first == name) return true;
  return false;
}

bool socialArgs::flag(std::string_view name) const {
  return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// Keeps the order of the command line, for options that may be repeated.
args_t socialArgs::all(std::string_view name) const {
  args_t out;
  for (const auto& [k, v] : values)
    if (k == name) out.push_back(v);
  return out;
}

std::string chatPath(const std::string& chat) { return "/api/social/chats/" + base::pathSegmentEscape(chat); }

}  // namespace vxm
