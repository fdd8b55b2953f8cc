// The small helpers every host tool shares: the cleaning of text that goes to the model or the
// person, argument readers, and the names of credential files and of the box's own paths.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "hosttools/hosttools.h"
#include "plat/nofollow.h"

namespace vxm {

namespace {

bool escaped(char32_t cp) {
  if (cp < 32 || (cp >= 127 && cp <= 159)) return true;
  if (cp == base::kRuneError || cp == 0x2028 || cp == 0x2029) return true;
  if (cp < 0xA0) return false;
  std::string_view cat = base::runeCategory(cp);
  return cat == "Cf" || cat == "Co";
}

void flushBreaks(std::string& out, size_t& run, bool atEnd) {
  if (run == 0) return;
  if (run <= 2) {
    out.append(run, '\n');
  } else {
    out += fmt::format("\n[{} line breaks]", run);
    if (!atEnd) out += '\n';
  }
  run = 0;
}

}  // namespace

std::string hostSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t breaks = 0;
  while (!text.empty()) {
    auto [cp, n] = base::decodeRune(text);
    std::string_view bytes = text.substr(0, n);
    text.remove_prefix(n);
    if (cp == '\n') {
      breaks++;
      continue;
    }
    flushBreaks(out, breaks, false);
    if (cp == '\t' || !escaped(cp)) {
      out += bytes;
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
  flushBreaks(out, breaks, true);
  return out;
}

hostResult hostErr(std::string_view text) { return hostResult{{"ok", false}, {"error", hostSafe(text)}}; }
hostResult hostErr(const base::Error& err) { return hostErr(err.text()); }

std::string str(const hostResult& args, const std::string& key, const std::string& def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return def;
  return it->get<std::string>();
}

int64_t num(const hostResult& args, const std::string& key, int64_t def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return def;
    // Values beyond the range saturate so that range checks of the callers still refuse them.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] == '+') return def;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return def;
    return n;
  }
  return def;
}

bool hostCredential(std::string_view path) {
  std::string p = base::lower(path);
  size_t sep = p.find_last_of("/\\");
  size_t dot = p.rfind('.');
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) {
    std::string_view ext = std::string_view(p).substr(dot);
    if (ext == ".pem" || ext == ".key") return true;
  }
  static const char* const exact[] = {".ssh",      ".aws",        ".gnupg",           ".env",
                                      "keychains", "credentials", "credentials.json", ".netrc"};
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string::npos) j = p.size();
    std::string_view el = std::string_view(p).substr(i, j - i);
    i = j + 1;
    if (el.empty()) continue;
    for (const char* e : exact)
      if (el == e) return true;
    if (base::hasPrefix(el, ".env.") || base::hasPrefix(el, "id_rsa") || base::hasPrefix(el, "id_ed25519")) return true;
    if (base::hasSuffix(el, ".env") || el.find(".keychain") != std::string_view::npos) return true;
  }
  return false;
}

const std::vector<sentSecretName>& sentSecretNames() {
  static const std::vector<sentSecretName> names = {
      // What the host tools take for credentials.
      {".ssh", true},
      {".aws", true},
      {".gnupg", true},
      {".env", true},
      {".env.*", true},
      {"*.env", true},
      {"keychains", true},
      {"*.keychain*", true},
      {"credentials", true},
      {"credentials.json", true},
      {".netrc", true},
      {"id_rsa*", true},
      {"id_ed25519*", true},
      {"*.pem", false},
      {"*.key", false},
      // What a session's snapshot leaves out besides.
      {"*.p12", false},
      {"*.pfx", false},
      {"*.keystore", false},
      {".npmrc", false},
      {".pypirc", false},
      {"id_ecdsa*", false},
      {"*.kdbx", false},
      // The stores of git's and the agent programs' sign-ins.
      {".git-credentials", false},
      {".credentials.json", false},
  };
  return names;
}

namespace {

// '*' matches any run of characters of one path step; nothing else is special in these names.
bool stepMatch(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, starP = std::string_view::npos, starI = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starI = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      p++;
      i++;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') p++;
  return p == pat.size();
}

}  // namespace

bool sentSecret(std::string_view path) {
  std::string p = base::lower(path);
  std::vector<std::string_view> steps;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find_first_of("/\\", i);
    if (j == std::string::npos) j = p.size();
    if (j > i) steps.push_back(std::string_view(p).substr(i, j - i));
    i = j + 1;
  }
  if (steps.empty()) return false;
  for (size_t s = 0; s < steps.size(); s++) {
    const bool last = s + 1 == steps.size();
    for (const auto& n : sentSecretNames())
      if ((last || n.anyStep) && stepMatch(n.glob, steps[s])) return true;
  }
  // Codex keeps its sign-in under a name too plain to hold back anywhere else.
  return steps.size() >= 2 && steps.back() == "auth.json" && steps[steps.size() - 2] == ".codex";
}

bool sendRefused(const std::string& path) {
  if (sentSecret(path)) return true;
  auto real = plat::resolvePath(path);
  return real && sentSecret(*real);
}

std::vector<std::string> sentSecretExcludes() {
  std::vector<std::string> out;
  for (const auto& n : sentSecretNames()) {
    out.push_back(":(exclude,glob,icase)**/" + std::string(n.glob));
    if (n.anyStep) out.push_back(":(exclude,glob,icase)**/" + std::string(n.glob) + "/**");
  }
  out.push_back(":(exclude,glob,icase)**/.codex/auth.json");
  return out;
}

bool hostCredentialCommand(std::string_view command) {
  if (hostCredential(command)) return true;
  for (std::string_view w : {".ssh", ".aws", ".env"})
    if (command.find(w) != std::string_view::npos) return true;
  return base::lower(command).find("keychain") != std::string::npos;
}

bool hostVxmOSPath(std::string_view path) {
  std::string p(base::trimSpace(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p == "/lib/vxm" || p == "/work" || p == "/.vxm") return true;
  for (std::string_view pre : {"/lib/vxm/", "/work/", "/.vxm/", "/img/"})
    if (base::hasPrefix(p, pre)) return true;
  return false;
}

}  // namespace vxm
