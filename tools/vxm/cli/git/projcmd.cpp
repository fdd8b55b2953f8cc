/*
 * Sends the project commands' calls to the service and reads its JSON answers leniently, so a
 * missing member or one of the wrong type becomes a plain default. memberCI does the lookup that
 * the text, number, flag and list readers rest on, and each of them checks the type before
 * converting. The pointer memberCI returns leads into the caller's object, which must outlive it
 * and stay unchanged meanwhile. shown only filters text and projSay only writes it, so a caller
 * that prints service text has to join the two.
 */
#include "projcmd.h"

#include "base/text.h"
#include "core/client.h"
#include "core/exitcode.h"
#include "core/service.h"

namespace vxm {

base::Error projCall(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                     const nlohmann::json* body, nlohmann::json* out) {
  socialCLI s{c};
  return s.call(ctx, method, path, body, out);
}

base::Error projCallText(client& c, const base::Context& ctx, std::string_view method, const std::string& path,
                         const nlohmann::json* body, std::string* out) {
  auto tok = accessToken(c, ctx, "");
  if (!tok) return tok.error();
  base::Error err = callText(c, ctx, method, path, *tok, body, out);
  // Only a 401 leads to a second attempt; any other error goes back as it came. The token that was
  // just refused is handed to accessToken, where the first request passed "", and the second
  // answer is final even if it is another 401.
  if (const auto* api = base::as<apiError>(err); api && api->Status == 401) {
    auto again = accessToken(c, ctx, *tok);
    if (!again) return again.error();
    err = callText(c, ctx, method, path, *again, body, out);
  }
  return err;
}

const nlohmann::json* memberCI(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Reached only without an exact match. If several keys differ only in case, the first in the
  // object's own order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::equalFold(it.key(), key)) return &*it;
  return nullptr;
}

std::string textCI(const nlohmann::json& obj, std::string_view key) {
  const auto* v = memberCI(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t intCI(const nlohmann::json& obj, std::string_view key) {
  const auto* v = memberCI(obj, key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  return v->get<int64_t>();
}

bool flagCI(const nlohmann::json& obj, std::string_view key) {
  const auto* v = memberCI(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<nlohmann::json> listCI(const nlohmann::json& obj, std::string_view key) {
  const auto* v = memberCI(obj, key);
  if (!v || !v->is_array()) return {};
  return std::vector<nlohmann::json>(v->begin(), v->end());
}

std::string plainValue(const nlohmann::json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole-valued float prints without a fraction: 3.0 gives "3", while 2.5 goes on to the next
    // line and gives "2.5".
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
    return fmt::format("{}", d);
  }
  if (v->is_array()) {
    std::string out = "[";
    // Items go through this same function, so [1, null, "a"] becomes "[1 <nil> a]" and nested
    // lists keep their own brackets.
    for (size_t i = 0; i < v->size(); i++) out += (i ? " " : "") + plainValue(&(*v)[i]);
    return out + "]";
  }
  return v->dump();
}

std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, n] = base::decodeRune(s);
    if (cp == '\n' || cp == '\t' || !base::controlRune(cp)) out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

std::string joinWords(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += sep;
    out += words[i];
  }
  return out;
}

std::string padRight(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

base::Error projSay(client& c, std::string_view text) { return c.stdout_->write(text); }

}  // namespace vxm
