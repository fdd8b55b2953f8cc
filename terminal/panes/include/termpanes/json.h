// How the browser tab reads what a page or the browser sends: every DevTools message, every
// notice and projection of the page script. The text is outside input: it is read whole or not
// at all, never more than 64 MiB or 64 levels deep, and a missing or mistyped member reads as
// "" or 0 by the caller's own rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace panes {

/// The longest text `json_parse` reads.
inline constexpr size_t kJsonMaxText = 64u << 20;
/// How deep below the root arrays and objects may open.
inline constexpr int kJsonMaxDepth = 64;
/// The longest text of one number; a longer one fails the parse.
inline constexpr size_t kJsonMaxNumber = 63;

/// The document `text` holds, or none when it is not one complete JSON value (white space
/// around it allowed), is longer than kJsonMaxText, nests deeper than kJsonMaxDepth or holds
/// a number whose text (its run of "+-0123456789.eE") is longer than kJsonMaxNumber. A
/// backslash before a character that names no escape stands for that character ("\q" is
/// "q"). Invalid UTF-8 and lone surrogate or NUL escapes read as U+FFFD; a repeated member
/// name keeps its first value.
std::optional<nlohmann::json> json_parse(std::string_view text);

/// The member `name` of the object `node`; null when `node` is null, no object, or has no such
/// member.
const nlohmann::json* jget(const nlohmann::json* node, std::string_view name);

/// Follows `names` through nested objects from `node`: `node` itself with no names, null when
/// a node on the way is no object or a member is missing.
const nlohmann::json* jpath(const nlohmann::json* node, std::initializer_list<std::string_view> names);

/// A number as every DevTools number is read (ids, context ids, entry ids): the double
/// truncated and clamped to -2147483647..2147483647; true is 1, anything else 0.
int32_t jint(const nlohmann::json* node);

/// A string member's text; "" when it is missing or no string.
std::string jstr(const nlohmann::json* node);

/// Appends `text` as a JSON string literal (invalid UTF-8 mended): every string that goes into
/// a DevTools parameter.
void sb_json(std::string& out, std::string_view text);

}  // namespace panes
