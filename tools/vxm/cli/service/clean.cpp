// The two filters of outside text: what the service sends before it reaches the person's
// terminal, and what a bug report carries before it leaves the computer.
#include <array>
#include <memory>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/text.h"
#include "service/service.h"

namespace vxm {

namespace {

// Controls a terminal acts on, and the marks that reorder how a line reads.
bool unsafe(char32_t cp) { return cp != '\t' && cp != '\n' && base::controlRune(cp); }

// The service's own token kinds: access, refresh and web ticket.
constexpr const char* kTokenWords = R"((?i)((?:bearer|token|authorization)["':= ]+)[A-Za-z0-9._~+/=-]{12,})";
constexpr const char* kStart = "(^|[^A-Za-z0-9_])";

struct pattern {
  std::unique_ptr<re2::RE2> re;
  const char* with;
};

// Compiled once, at the first report: every run of the program starts, few file a report, and
// the report's own path (`vxm bug`, the queue of unsent reports) runs in an ordinary context.
const std::array<pattern, 6>& patterns() {
  static const std::array<pattern, 6> all = [] {
    auto at = [](std::string body) { return std::make_unique<re2::RE2>(std::string(kStart) + body); };
    return std::array<pattern, 6>{{
        {std::make_unique<re2::RE2>(kTokenWords), "\\1[removed]"},
        {at("(?:vxa_|vxr_|vxw_|vxg_|vxp_)[A-Za-z0-9]{12,}"), "\\1[removed]"},
        {at("sk-[A-Za-z0-9_-]{16,}"), "\\1[removed]"},
        {at("gh[pousr]_[A-Za-z0-9]{20,}"), "\\1[removed]"},
        {at("hf_[A-Za-z0-9]{20,}"), "\\1[removed]"},
        {at("eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}"), "\\1[removed]"},
    }};
  }();
  return all;
}

}  // namespace

std::string termClean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, n] = base::decodeRune(s);
    if (cp == base::kRuneError && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      base::appendRune(out, base::kRuneError);
    } else if (!unsafe(cp)) {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string scrubText(std::string_view s, const std::vector<std::string>& known) {
  std::string out(s);
  for (const std::string& t : known) {
    if (t.size() < 8) continue;
    for (size_t at = out.find(t); at != std::string::npos; at = out.find(t, at + 15))
      out.replace(at, t.size(), "[token removed]");
  }
  for (const pattern& p : patterns()) re2::RE2::GlobalReplace(&out, *p.re, p.with);
  return out;
}

void scrub(nlohmann::json& v, const std::vector<std::string>& known) {
  if (v.is_string()) {
    v = scrubText(v.get_ref<const std::string&>(), known);
  } else if (v.is_object() || v.is_array()) {
    for (auto& child : v) scrub(child, known);
  }
}

}  // namespace vxm
