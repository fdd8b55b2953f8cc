// The small helpers every host tool shares: the cleaning of text that goes to the model or the
// person, argument readers, the readers of the secret places' table and the box's own paths.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "hosttools/hosttools.h"
#include "hosttools/judge.h"
#include "hosttools/secrets.h"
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

namespace {

bool alwaysSecret(std::string_view path) {
  const secretPlace* e = secretPlaceOf(path);
  return e && !e->byContent;
}

}  // namespace

bool hostCredential(std::string_view path) { return alwaysSecret(path); }

bool sentSecret(std::string_view path) { return alwaysSecret(path); }

std::string sentSecretWhy(std::string_view path) {
  const secretPlace* e = secretPlaceOf(path);
  if (!e || e->byContent) return {};
  return "is " + std::string(e->what.empty() ? "a secret" : e->what);
}

std::vector<std::string> sentSecretExcludes() { return secretExcludes(); }

bool hostCredentialCommand(std::string_view command) {
  // The whole text as one path and four words: the sandbox keeps the home folders out of a
  // command's sight, so a word that merely names a secret's kind ("credentials", a .key file
  // made in the project) runs.
  if (secretPath(command)) return true;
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
