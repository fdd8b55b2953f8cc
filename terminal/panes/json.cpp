#include "termpanes/json.h"

#include <cmath>

#include "base/json.h"

namespace panes {

std::optional<nlohmann::json> json_parse(std::string_view text) {
  if (text.size() > kJsonMaxText) return std::nullopt;
  return base::jsonReadOutside(text, kJsonMaxDepth, base::JsonDeep::refused);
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
