#include "base/json.h"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text.h"

namespace base {

void jsonQuoteTo(std::string& out, std::string_view s, bool htmlEscape) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // Runs of bytes that stand for themselves go over in one append.
  auto plain = [htmlEscape](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(htmlEscape && (c == '<' || c == '>' || c == '&'));
  };
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) run++;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          if (!htmlEscape) {
            out.push_back(static_cast<char>(c));
            break;
          }
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    auto [cp, len] = decodeRune(s.substr(i));
    if (cp == kRuneError && len <= 1) {
      out += "\xef\xbf\xbd";
      i += 1;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

namespace {

template <class J>
void encode(std::string& out, const J& v, bool indent, int depth, bool html) {
  // Parsing refuses deeper text, so only a value built in memory gets here; it is written as
  // null rather than recursing on until the stack runs out.
  if ((v.is_array() || v.is_object()) && depth >= kJsonMaxDepth) {
    out += "null";
    return;
  }
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; return;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      if (!std::isfinite(d)) {
        out += "null";
        return;
      }
      out += J(d).dump();
      return;
    }
    case nlohmann::json::value_t::string: jsonQuoteTo(out, v.template get_ref<const std::string&>(), html); return;
    case nlohmann::json::value_t::binary: out += "null"; return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        encode(out, e, indent, depth + 1, html);
      }
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        jsonQuoteTo(out, it.key(), html);
        out += indent ? ": " : ":";
        encode(out, it.value(), indent, depth + 1, html);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// The deepest nesting of arrays and objects in a JSON text, counted without parsing, stopping
// as soon as it passes `limit`. Brackets inside strings do not count, nor what follows a NUL
// byte outside a string: the parser takes that byte as the end of the text.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '\0': return deepest;
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        if (deepest > limit) return deepest;
        break;
      case ']':
      case '}':
        if (depth > 0) depth--;
        break;
      default: break;
    }
  }
  return deepest;
}

template <class J>
Result<J> parse(std::string_view text) {
  // The value is refused before it is built: a document nested this deep is an attack or a
  // fault, and everything that walks a value (the encoder first) recurses per level.
  if (nestingDepth(text, kJsonMaxDepth) > kJsonMaxDepth)
    return std::unexpected(errorf("invalid JSON: nested deeper than {} levels", kJsonMaxDepth));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(errorf("invalid JSON: {}", std::string(e.what())));
  }
}

}  // namespace

std::string jsonEncode(const nlohmann::json& v, bool indent, bool htmlEscape) {
  std::string out;
  encode(out, v, indent, 0, htmlEscape);
  return out;
}

void jsonEncodeTo(std::string& out, const nlohmann::ordered_json& v, bool htmlEscape) {
  encode(out, v, false, 0, htmlEscape);
}

std::string jsonEncode(const nlohmann::ordered_json& v, bool indent, bool htmlEscape) {
  std::string out;
  encode(out, v, indent, 0, htmlEscape);
  return out;
}

Result<nlohmann::json> jsonParse(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> jsonParseOrdered(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

namespace {

int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int n = 0;
  for (size_t i = at; i < at + 4; i++) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    n = n * 16 + d;
  }
  return n;
}

// The text with every escape the parser refuses but a page's text may hold (a lone surrogate,
// NUL) written as U+FFFD, so one odd character cannot make a whole message unreadable.
std::string mend_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_string = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      i++;
      continue;
    }
    int cp = hex4(s, i + 2);
    if (cp < 0) {
      out += c;  // the parser reports it
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int lo = hex4(s, i + 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        out.append(s.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (cp == 0 || (cp >= 0xD800 && cp < 0xE000)) out += "\\ufffd";
    else out.append(s.substr(i, 6));
    i += 5;
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> jsonReadOutside(std::string_view text, int maxDepth, JsonDeep deep) {
  std::string clean = sanitizeUTF8(text);
  std::string mended = mend_escapes(clean);
  wipe(clean);
  // keys[d]: the keys seen so far in the object open at depth d.
  std::vector<std::set<std::string>> keys;
  bool too_deep = false;
  auto keep = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    size_t d = static_cast<size_t>(depth);
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (depth > maxDepth) {
          too_deep = true;
          return false;
        }
        if (keys.size() <= d) keys.resize(d + 1);
        keys[d].clear();
        return true;
      case E::key:
        if (d == 0 || keys.size() < d) return true;
        return keys[d - 1].insert(parsed.get<std::string>()).second;
      default: return true;
    }
  };
  nlohmann::json v = nlohmann::json::parse(mended, keep, false);
  // The text may hold a login's tokens.
  wipe(mended);
  if (v.is_discarded() || (too_deep && deep == JsonDeep::refused)) return std::nullopt;
  return v;
}

}  // namespace base
