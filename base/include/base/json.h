// JSON output with this system's rules, whatever the value: map keys in byte order (objects
// of nlohmann::json), record fields in declared order (objects of nlohmann::ordered_json),
// "<", ">" and "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD, one space per indent level. Encoding never throws.
//
// Only the forward declarations are included here; code that builds values includes
// <nlohmann/json.hpp> itself (it is in the precompiled header).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {

/// The deepest nesting of arrays and objects that is read or written; no real document comes
/// near it. Deeper text is a parse error; a deeper value built in memory is written with its
/// containers past this depth as null.
inline constexpr int kJsonMaxDepth = 512;

/// Compact (indent false) or indented form, without a trailing newline. With `htmlEscape`
/// false, "<", ">" and "&" are written as they are (the other rules hold).
std::string jsonEncode(const nlohmann::json& v, bool indent = false, bool htmlEscape = true);
std::string jsonEncode(const nlohmann::ordered_json& v, bool indent = false, bool htmlEscape = true);

/// jsonEncode's compact form appended to `out`: a large value is not built apart and copied.
void jsonEncodeTo(std::string& out, const nlohmann::ordered_json& v, bool htmlEscape = true);

/// Appends the JSON string literal for `s` (with the escapes above) to `out`.
void jsonQuoteTo(std::string& out, std::string_view s, bool htmlEscape = true);

/// Parses one JSON text; a syntax error, or nesting deeper than kJsonMaxDepth, is an error
/// value, never an exception.
Result<nlohmann::json> jsonParse(std::string_view text);
/// The same, keeping the objects' key order as written.
Result<nlohmann::ordered_json> jsonParseOrdered(std::string_view text);

/// What a reader of outside JSON does with arrays and objects nested deeper than it takes.
enum class JsonDeep {
  absent,   ///< they read as absent; the rest of the text still says what it says
  refused,  ///< the whole text is refused
};

/// Reads JSON that comes from outside this program (a page, a browser, another process): none
/// when the text is no JSON; nothing throws. Invalid UTF-8 and lone surrogate or NUL escapes
/// read as U+FFFD, and a repeated key keeps its first value, so one odd character or a second
/// member cannot change what the rest of a message says. Arrays and objects may open at most
/// `maxDepth` levels deep (the root's level is 0); deeper ones are handled as `deep` says.
std::optional<nlohmann::json> jsonReadOutside(std::string_view text, int maxDepth, JsonDeep deep = JsonDeep::absent);

}  // namespace base
