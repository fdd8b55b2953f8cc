#include "termpanes/json.h"

#include <cmath>

#include "base/crypto.h"
#include "base/json.h"

namespace panes {

namespace {

// The characters a number's text is taken from; the decimal conversion then reads what it can.
bool number_char(char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

// The reader's own rules over the general JSON parser's: a number's text is at most
// kJsonMaxNumber characters (false when one is longer), and a backslash before a character
// that names no escape stands for that character: the text without such backslashes goes to
// `out`, and `rewrote` says whether there were any.
bool own_rules(std::string_view text, std::string& out, bool& rewrote) {
  bool in_string = false;
  size_t copied = 0;  // text before this is in `out` once something was rewritten
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t run = 1;
        while (i + run < text.size() && number_char(text[i + run])) run++;
        if (run > kJsonMaxNumber) return false;
        i += run - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    char e = text[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't' || e == 'u') {
      i++;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    copied = i + 1;  // the backslash goes; the character after it is copied as it is
    rewrote = true;
    i++;
  }
  if (rewrote) out.append(text.substr(copied));
  return true;
}

}  // namespace

std::optional<nlohmann::json> json_parse(std::string_view text) {
  if (text.size() > kJsonMaxText) return std::nullopt;
  std::string rewritten;
  bool rewrote = false;
  if (!own_rules(text, rewritten, rewrote)) return std::nullopt;
  if (!rewrote) return base::jsonReadOutside(text, kJsonMaxDepth, base::JsonDeep::refused);
  auto doc = base::jsonReadOutside(rewritten, kJsonMaxDepth, base::JsonDeep::refused);
  // The text may hold a page's secrets.
  base::wipe(rewritten);
  return doc;
}

const nlohmann::json* jget(const nlohmann::json* node, std::string_view name) {
  if (!node || !node->is_object()) return nullptr;
  auto it = node->find(name);
  return it == node->end() ? nullptr : &*it;
}

const nlohmann::json* jpath(const nlohmann::json* node, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    node = jget(node, n);
    if (!node) return nullptr;
  }
  return node;
}

int32_t jint(const nlohmann::json* node) {
  if (!node) return 0;
  if (node->is_boolean()) return node->get<bool>() ? 1 : 0;
  if (!node->is_number()) return 0;
  double d = node->get<double>();
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d > 2147483647.0) return 2147483647;
  if (d < -2147483647.0) return -2147483647;
  return static_cast<int32_t>(d);
}

std::string jstr(const nlohmann::json* node) {
  if (!node || !node->is_string()) return {};
  return node->get<std::string>();
}

void sb_json(std::string& out, std::string_view text) { base::jsonQuoteTo(out, text, false); }

}  // namespace panes
