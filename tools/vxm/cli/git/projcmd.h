// Private to the project commands: their service calls and the readings of the service's
// answers they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"

namespace vxm {

struct client;

/// The authenticated JSON call (one retry with a fresh token after a 401).
base::Error projCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                     const nlohmann::json* body, nlohmann::json* out);
/// The same with the answer's raw text.
base::Error projCallText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                         const nlohmann::json* body, std::string* out);

/// The member of an object whose key matches in any letter case (an exact match first); none.
const nlohmann::json* memberCI(const nlohmann::json& obj, std::string_view key);
/// A member read as text ("" when missing or not text), in any letter case.
std::string textCI(const nlohmann::json& obj, std::string_view key);
/// A member read as a whole number (0 when missing or not a number), in any letter case.
int64_t intCI(const nlohmann::json& obj, std::string_view key);
/// A member read as a flag (false when missing or not one), in any letter case.
bool flagCI(const nlohmann::json& obj, std::string_view key);
/// A member read as a list (empty when missing or not a list), in any letter case.
std::vector<nlohmann::json> listCI(const nlohmann::json& obj, std::string_view key);
/// A JSON value in its plain form: text as it is, numbers as digits, a list as its items
/// between square brackets, "<nil>" for none or null.
std::string plainValue(const nlohmann::json* v);

/// Service text safe to print: control characters (C0, DEL, C1) other than line feed and tab,
/// and the marks that reorder a line, left out.
std::string shown(std::string_view s);
/// The words joined by single blanks.
std::string joinWords(const std::vector<std::string>& words, std::string_view sep = " ");
/// The text padded with blanks on the right to `n` bytes.
std::string padRight(std::string s, size_t n);

/// Writes the text to the client's standard output.
base::Error projSay(client& c, std::string_view text);

}  // namespace vxm
