// Reading outside JSON once into a value, and its members by name with their types checked.
#include "deskjson.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"

namespace {

// One shared null, built on first use and kept until the program ends. It lets jget hand back a
// reference even when there is nothing to refer to.
const nlohmann::json& null_value() {
  static const nlohmann::json v;
  return v;
}

// A number as a long long: truncated toward zero, NaN as `def`, kept within the range.
long long to_long(const nlohmann::json& v, long long def) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (!v.is_number_float()) return def;
  double d = v.get<double>();
  if (std::isnan(d)) return def;
  // 9.2e18 lies just under 2^63 (about 9.223e18), so a double that reaches the cast below fits in
  // a long long; casting one that does not fit is undefined. 1e30 and infinity therefore read as
  // the largest value.
  if (d >= 9.2e18) return std::numeric_limits<long long>::max();
  if (d <= -9.2e18) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

// One body for both value types, which differ in how they order members. Walking an object yields
// its member values, so member names and numbers are left as they are.
template <class J>
void wipe_all(J& v) {
  if (v.is_string()) base::wipe(v.template get_ref<std::string&>());
  else if (v.is_structured())
    for (auto& e : v) wipe_all(e);
}

}  // namespace

void jwipe(nlohmann::json& v) { wipe_all(v); }
void jwipe(nlohmann::ordered_json& v) { wipe_all(v); }

// A text that cannot be read becomes null, and the readers below give their defaults for null, so
// callers need no separate check for a failed parse.
nlohmann::json desk_json_read(std::string_view text) {
  // Levels 0 to kDeskJsonDepth - 1 are kept: "deeper than kDeskJsonDepth" counts the root as 1.
  return base::jsonReadOutside(text, kDeskJsonDepth - 1).value_or(nlohmann::json());
}

// The reference points into `o` or at the shared null. It must not outlive `o`, so never pass a
// temporary and keep the result.
const nlohmann::json& jget(const nlohmann::json& o, std::string_view name) {
  if (!o.is_object()) return null_value();
  auto it = o.find(name);
  return it == o.end() ? null_value() : *it;
}

bool jhas(const nlohmann::json& o, std::string_view name) { return o.is_object() && o.contains(name); }

// `size` counts like a C buffer, with room for a NUL. Zero is turned away first because `size - 1`
// would wrap round to a huge length.
std::string jstr(const nlohmann::json& o, std::string_view name, size_t size) {
  const nlohmann::json& v = jget(o, name);
  if (!v.is_string() || !size) return {};
  const std::string& s = v.get_ref<const std::string&>();
  // If the first byte left out is a UTF-8 continuation byte, the cut steps back to the start of
  // that character. "aé" is 3 bytes; with size 3, n starts at 2, the byte there is the second half
  // of "é", and "a" is returned.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

long long jnum(const nlohmann::json& o, std::string_view name, long long def) { return to_long(jget(o, name), def); }

// Out-of-range numbers stop at the int limits instead of wrapping: 5000000000 reads as 2147483647.
int jint(const nlohmann::json& o, std::string_view name, int def) {
  const nlohmann::json& v = jget(o, name);
  if (!v.is_number()) return def;
  long long n = to_long(v, def);
  if (n > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (n < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(n);
}

double jreal(const nlohmann::json& o, std::string_view name, double def) {
  const nlohmann::json& v = jget(o, name);
  return v.is_number() ? v.get<double>() : def;
}

bool jtrue(const nlohmann::json& o, std::string_view name) {
  const nlohmann::json& v = jget(o, name);
  return v.is_boolean() && v.get<bool>();
}

std::string jcut(std::string_view s, size_t cut) {
  size_t written = 0, i = 0;
  std::string part;
  // The length is tested before a character is added, so the one that crosses `cut` is kept whole.
  // For ab"c with cut 2, a and b bring `written` to 2, the quote is still taken and adds 2 for its
  // escaped form, and c is left out.
  while (i < s.size() && written <= cut) {
    size_t n = base::decodeRune(s.substr(i)).second;
    if (!n) break;
    part.clear();
    base::jsonQuoteTo(part, s.substr(i, n), false);
    written += part.size() - 2;
    i += n;
  }
  return std::string(s.substr(0, i));
}

std::string jquote(std::string_view s, size_t cut) {
  std::string out;
  // The string from jcut is a temporary that lives until this statement ends. Keeping the view in
  // a variable of its own would leave it dangling.
  base::jsonQuoteTo(out, cut == SIZE_MAX ? s : std::string_view(jcut(s, cut)), false);
  return out;
}

std::string jquote(const char* s) { return jquote(std::string_view(s ? s : "")); }
std::string jquote(const char* s, size_t cut) { return jquote(std::string_view(s ? s : ""), cut); }

std::string jwrite(const nlohmann::ordered_json& v) { return base::jsonEncode(v, false, false); }

void jout::name(std::string_view n) {
  if (!fresh_) out_ += ',';
  fresh_ = false;
  if (!closers_.empty() && closers_.back() == '}') {
    base::jsonQuoteTo(out_, n, false);
    out_ += ':';
  }
}

// name() must run before the new closer is pushed, because the parent decides whether a name is
// written. obj().num("a", 1).arr("b").num({}, 2).end().end() gives {"a":1,"b":[2]}.
jout& jout::obj(std::string_view n) {
  name(n);
  out_ += '{';
  closers_ += '}';
  fresh_ = true;
  return *this;
}

jout& jout::arr(std::string_view n) {
  name(n);
  out_ += '[';
  closers_ += ']';
  fresh_ = true;
  return *this;
}

jout& jout::end() {
  if (closers_.empty()) return *this;
  out_ += closers_.back();
  closers_.pop_back();
  // The closed container is itself a member of its parent, so whatever follows it needs a comma,
  // even when the container was empty.
  fresh_ = false;
  return *this;
}

jout& jout::str(std::string_view n, std::string_view v) {
  name(n);
  base::jsonQuoteTo(out_, v, false);
  return *this;
}

jout& jout::num(std::string_view n, long long v) {
  name(n);
  out_ += std::to_string(v);
  return *this;
}

jout& jout::flag(std::string_view n, bool v) {
  name(n);
  out_ += v ? "true" : "false";
  return *this;
}

jout& jout::fixed(std::string_view n, double v, int decimals) {
  name(n);
  // JSON has no form for NaN or infinity, so they are written as null.
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  int len = snprintf(nullptr, 0, "%.*f", decimals, v);
  if (len <= 0) return *this;
  std::string f(static_cast<size_t>(len) + 1, '\0');
  snprintf(f.data(), f.size(), "%.*f", decimals, v);
  out_.append(f, 0, static_cast<size_t>(len));
  return *this;
}

page_msg desk_page_read(std::string_view text) {
  page_msg m;
  m.body = desk_json_read(text);
  m.t = jstr(m.body, "t", 32);
  m.id = jnum(m.body, "id", 0);
  return m;
}

vxm_answer desk_vxm_answer(std::string_view text) {
  nlohmann::json v = desk_json_read(text);
  vxm_answer a{jstr(v, "email", 200), jstr(v, "web_ticket", 4096), jstr(v, "error", 64)};
  // The parsed value still holds the ticket, so it is wiped once the members are copied out. The
  // copy in the result is the caller's to clear.
  jwipe(v);
  return a;
}
