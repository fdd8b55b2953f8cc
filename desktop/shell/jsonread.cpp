// The page bridge's small JSON readers: members of one message found by name, strings read
// with a backslash taking the next character literally, and the full string reader of the
// `vxm` answers.
#include <cstdio>
#include <cstring>
#include <string>

#include "desk.h"

namespace {

// Reads JSON in place, without building a tree, in two ways. `json_str` and `json_num` take the
// first matching name anywhere in the text, nested objects included. The `j_` functions walk
// properly: `j_get` steps through the members of one object, using `j_skip` to pass over values,
// and returns a pointer into the caller's text that `j_str`, `j_true` or `j_int` then decodes.
// Those pointers last only as long as that text.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first place where "name" is followed (after blanks) by ":"; the value's start, or null.
const char* find_member(const char* text, const char* name) {
  if (!text || !name) return nullptr;
  std::string key = std::string("\"") + name + "\"";
  // A hit without a colon after it is a value, not a name. For "id" in {"a":"id","id":5} the first
  // hit is followed by a comma and passed over, and the second returns the 5.
  for (const char* p = strstr(text, key.c_str()); p; p = strstr(p + 1, key.c_str())) {
    const char* q = p + key.size();
    while (blank(*q)) q++;
    if (*q != ':') continue;
    q++;
    while (blank(*q)) q++;
    return q;
  }
  return nullptr;
}

// Picks one to four bytes by size: 0xE9 becomes C3 A9. Surrogates are not filtered here; `j_str`
// replaces them before calling.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) out += static_cast<char>(cp);
  else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

size_t json_str(const char* text, const char* name, char* out, size_t size) {
  if (size) out[0] = 0;
  const char* v = find_member(text, name);
  if (!v || *v != '"' || !size) return 0;
  size_t n = 0;
  for (const char* p = v + 1; *p && *p != '"'; p++) {
    // Only the backslash is dropped, so \n gives the letter n; `j_str` is the reader that decodes
    // escapes.
    if (*p == '\\' && p[1]) p++;
    // One byte is kept for the terminator. With size 4, "abcdef" is stored as "abc" and 3 is
    // returned.
    if (n + 1 < size) out[n++] = *p;
  }
  out[n] = 0;
  return n;
}

// Reads whole digits only, so 12.7 gives 12. A missing member, a quoted number or a lone "-" gives
// `def`.
long long json_num(const char* text, const char* name, long long def) {
  const char* v = find_member(text, name);
  if (!v || !(*v == '-' || (*v >= '0' && *v <= '9'))) return def;
  bool neg = *v == '-';
  if (neg) v++;
  if (!(*v >= '0' && *v <= '9')) return def;
  long long n = 0;
  while (*v >= '0' && *v <= '9') n = n * 10 + (*v++ - '0');
  return neg ? -n : n;
}

// Returns the place just after one value, or null when the text ends before a string or bracket is
// closed.
const char* j_skip(const char* v) {
  if (!v) return nullptr;
  while (blank(*v)) v++;
  if (!*v) return nullptr;
  if (*v == '"') {
    for (v++; *v && *v != '"'; v++)
      if (*v == '\\' && v[1]) v++;
    return *v ? v + 1 : nullptr;
  }
  if (*v == '{' || *v == '[') {
    int depth = 0;
    for (; *v; v++) {
      if (*v == '"') {
        v = j_skip(v);
        if (!v) return nullptr;
        // `j_skip` stopped after the closing quote and the loop steps once more, so one step back
        // avoids missing a character. Skipping strings whole keeps brackets inside them out of the
        // depth.
        v--;
        continue;
      }
      if (*v == '{' || *v == '[') depth++;
      if (*v == '}' || *v == ']') {
        // Both bracket kinds share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at the last
        // brace.
        if (--depth == 0) return v + 1;
      }
    }
    return nullptr;
  }
  while (*v && *v != ',' && *v != '}' && *v != ']' && !blank(*v)) v++;
  return v;
}

const char* j_get(const char* text, const char* key) {
  if (!text || !key) return nullptr;
  const char* p = text;
  while (blank(*p)) p++;
  if (*p != '{') return nullptr;
  p++;
  size_t klen = strlen(key);
  for (;;) {
    while (blank(*p)) p++;
    if (*p != '"') return nullptr;
    const char* ks = p + 1;
    const char* ke = j_skip(p);
    if (!ke) return nullptr;
    // `ke` is just after the closing quote, so `ke - 1 - ks` is the key's raw length. Keys are
    // compared undecoded; one written with escapes does not match its plain form.
    bool match = static_cast<size_t>(ke - 1 - ks) == klen && !strncmp(ks, key, klen);
    p = ke;
    while (blank(*p)) p++;
    if (*p != ':') return nullptr;
    p++;
    while (blank(*p)) p++;
    // The first of duplicate members wins, and the rest of the object is not checked.
    if (match) return p;
    p = j_skip(p);
    if (!p) return nullptr;
    while (blank(*p)) p++;
    if (*p == ',') {
      p++;
      continue;
    }
    return nullptr;
  }
}

int j_true(const char* v) {
  // A null from `j_get` is accepted, so a missing member reads as false.
  if (!v) return 0;
  while (blank(*v)) v++;
  return !strncmp(v, "true", 4) ? 1 : 0;
}

int j_hex4(const char* p) {
  int n = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    // The terminator is not a hex digit either, so a short text stops here before reading past its
    // end. "00e9" gives 233.
    if (d < 0) return -1;
    n = n * 16 + d;
  }
  return n;
}

// Returns 1 for any string value, even one cut to fit, and 0 for anything else, with `out`
// emptied.
int j_str(const char* v, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!v) return 0;
  while (blank(*v)) v++;
  if (*v != '"') return 0;
  std::string s;
  for (const char* p = v + 1; *p && *p != '"'; p++) {
    if (*p != '\\') {
      s += *p;
      continue;
    }
    p++;
    switch (*p) {
      case 'n': s += '\n'; break;
      case 'r': s += '\r'; break;
      case 't': s += '\t'; break;
      case '"': s += '"'; break;
      case '\\': s += '\\'; break;
      case '/': s += '/'; break;
      case 'b':
      case 'f': break;
      case 'u': {
        int cp = j_hex4(p + 1);
        if (cp < 0) break;
        // Leaves `p` on the last hex digit; the loop's own step then moves past it.
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && p[1] == '\\' && p[2] == 'u') {
          int lo = j_hex4(p + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if ((cp >= 0xD800 && cp < 0xE000) || cp == 0) {
          // A lone surrogate has no valid UTF-8 form, and a zero would end the C string early, so
          // both become the replacement character.
          cp = 0xFFFD;
        }
        put_utf8(s, static_cast<unsigned>(cp));
        break;
      }
      // The text ended after a backslash; stepping back lets the loop find the terminator instead
      // of passing it.
      case 0: p--; break;
      default: s += *p;
    }
  }
  if (!size) return 1;
  // Cut without splitting a character.
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  while (n > 0 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  // With size 3, "aé" (three bytes) is cut to "a", as two bytes would split the é.
  memcpy(out, s.data(), n);
  out[n] = 0;
  return 1;
}

int sid_ok(const char* s) {
  if (!s) return 0;
  size_t n = strlen(s);
  // At most 39 characters pass. An empty string passes too; null does not.
  if (n >= 40) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return 0;
  }
  return 1;
}

std::string json_escape(const char* s, size_t cut) {
  std::string out;
  // `cut` counts escaped bytes and is tested before each character, so an escape is never split
  // and the result can run up to 6 bytes past it.
  for (const char* p = s ? s : ""; *p && out.size() <= cut; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string j_text(const char* json, const char* key, size_t size) {
  std::string out(size, '\0');
  j_str(j_get(json, key), out.data(), size);
  // Drops the zero padding after the decoded text; a missing or non-string member leaves an empty
  // string.
  out.resize(strlen(out.c_str()));
  return out;
}

int j_int(const char* json, const char* key, int def) {
  const char* v = j_get(json, key);
  if (!v) return def;
  while (blank(*v)) v++;
  // Going through `strtod` accepts fractions and exponents: 12.7 gives 12 and 1e3 gives 1000. A
  // quoted number gives `def`.
  return *v == '-' || (*v >= '0' && *v <= '9') ? static_cast<int>(strtod(v, nullptr)) : def;
}
