/*
 * Turns header, query and reply data between raw text and the forms the route handlers use.
 * Lookups on a request scan its stored text on each call and return the first match as a copy.
 * Both JSON reply forms end in one helper that sets the status, content type and trailing newline,
 * and error replies go through the same path.
 */
#include "http.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace devservice {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // std::tolower is undefined for negative values, so a char above 127 must become unsigned
    // first.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Response jsonBody(int status, std::string encoded) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(encoded);
  r.body += '\n';
  return r;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::queryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // Decoding comes after the split on "&" and "=", so an escaped %26 or %3D stays part of its
    // key or value.
    std::string key = percentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    // A bare key counts as present but empty: "a&b=1" gives "" for a and nullopt for c.
    return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // Two characters must follow the "%": "%41" becomes "A", while "%4" and "%zz" are copied
    // through unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

Response jsonReply(int status, const nlohmann::json& v) { return jsonBody(status, base::jsonEncode(v)); }

Response jsonReply(int status, const nlohmann::ordered_json& v) { return jsonBody(status, base::jsonEncode(v)); }

Response errorReply(int status, std::string_view code, std::string_view message) {
  nlohmann::ordered_json e;
  e["error"] = std::string(code);
  e["message"] = std::string(message);
  return jsonReply(status, e);
}

}  // namespace devservice
