// Permission cards from a permission log's Apple Events lines (plain text functions; nothing
// feeds them log lines on this platform) and the rule that finds the app's own entry among
// the notification area's stored executable paths.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tcc.h"

namespace {

// A match counts as a key at the very start of the line or right after a separator, so a search
// for "service=" passes over "subservice=".
bool key_start(const char* line, const char* at) {
  if (at == line) return true;
  char c = at[-1];
  return c == '\t' || c == '\n' || c == ' ' || c == ',' || c == '{';
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII case and treats both slashes as one. The casts matter because tolower is undefined
// for negative char values, which UTF-8 bytes can be.
bool same_char(char a, char b) {
  if (a == '\\') a = '/';
  if (b == '\\') b = '/';
  return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
}

}  // namespace

// Returns 1 once the key is found, even if its value is empty or was cut to fit. The buffer is
// emptied first, so callers that ignore the result read "" for an absent key. A size of 0 just
// tests for the key.
int tcc_val(const char* line, const char* name, char* out, size_t size) {
  if (size) out[0] = 0;
  if (!line || !name) return 0;
  std::string key = std::string(name) + "=";
  for (const char* p = strstr(line, key.c_str()); p; p = strstr(p + 1, key.c_str())) {
    if (!key_start(line, p)) continue;
    const char* v = p + key.size();
    const char* end;
    if (*v == '"') {
      v++;
      end = strchr(v, '"');
      // Without a closing quote the value runs to the end of the line.
      if (!end) end = v + strlen(v);
    } else {
      end = v;
      while (*end && *end != '\n' && *end != ' ' && *end != ',' && *end != '}') end++;
    }
    size_t n = static_cast<size_t>(end - v);
    if (size) {
      if (n > size - 1) n = size - 1;
      memcpy(out, v, n);
      out[n] = 0;
    }
    return 1;
  }
  return 0;
}

// Reads the number after `name={pid:`; atoi stops at the first non-digit, so
// "target_token={pid:412, ..." gives 412. An absent key gives 0.
int tcc_pid(const char* line, const char* name) {
  std::string key = std::string(name) + "={pid:";
  const char* p = line ? strstr(line, key.c_str()) : nullptr;
  return p ? atoi(p + key.size()) : 0;
}

size_t url_path(const char* url, char* out) {
  const char* p = url ? url : "";
  if (!strncmp(p, "file://", 7)) p += 7;
  size_t n = 0;
  while (*p && n < 599) {
    int h1, h2;
    // The order of the tests keeps the read inside the string: if p[1] is the terminator, hexv
    // gives -1 and p[2] is not looked at.
    if (*p == '%' && (h1 = hexv(p[1])) >= 0 && (h2 = hexv(p[2])) >= 0) {
      out[n++] = static_cast<char>(h1 * 16 + h2);
      p += 3;
    } else {
      out[n++] = *p++;
    }
  }
  out[n] = 0;
  return n;
}

// Tries the decision form first, then the request form, and returns the same number it puts in
// kind. The event is reset before anything else, so on 0 it holds no data from an earlier line.
int desk_tcc_parse(const char* line, tcc_event* out) {
  *out = tcc_event{};
  out->auth = -1;
  if (!line || !strstr(line, "kTCCServiceAppleEvents")) return 0;
  const char* h = strstr(line, "Handling access request: kTCCServiceAppleEvents");
  if (h) {
    const char* a = strstr(h, "authValue: ");
    if (a) {
      out->kind = 2;
      out->auth = atoi(a + 11);
      return 2;
    }
  }
  if (!strstr(line, "REQUEST_MSG")) return 0;
  char v[600];
  tcc_val(line, "service", v, sizeof v);
  if (strcmp(v, "kTCCServiceAppleEvents") != 0) return 0;
  tcc_val(line, "function", v, sizeof v);
  if (strcmp(v, "TCCAccessRequest") != 0 && strcmp(v, "TCCAccessRequestIndirect") != 0) return 0;
  out->kind = 1;
  tcc_val(line, "preflight", v, sizeof v);
  out->preflight = !strcmp(v, "true") ? 1 : 0;
  tcc_val(line, "target_identifier", out->target_id, sizeof out->target_id);
  tcc_val(line, "target_path", v, sizeof v);
  url_path(v, out->target_path);
  out->target_pid = tcc_pid(line, "target_token");
  out->indirect_pid = tcc_pid(line, "indirect_object_token");
  return 1;
}

void desk_app_name(const char* path, char* out, size_t size) {
  if (!size) return;
  out[0] = 0;
  if (!path || !*path) return;
  std::string p = path, name;
  // Takes the first ".app/", so a helper nested in a bundle gets the outer name:
  // "/Applications/Foo.app/Contents/Bar.app/x" gives "Foo". A path ending in ".app" is handled
  // next, and anything else falls back to its last component.
  size_t app = p.find(".app/");
  if (app == std::string::npos && p.size() >= 4 && p.compare(p.size() - 4, 4, ".app") == 0) app = p.size() - 4;
  if (app != std::string::npos) {
    size_t slash = p.rfind('/', app);
    name = p.substr(slash == std::string::npos ? 0 : slash + 1, app - (slash == std::string::npos ? 0 : slash + 1));
  } else {
    size_t slash = p.rfind('/');
    name = slash == std::string::npos ? p : p.substr(slash + 1);
  }
  snprintf(out, size, "%s", name.c_str());
}

void desk_tcc_card(int prompt, const char* asker, const char* target, char* id, size_t id_size, char* title,
                   size_t title_size, char* button, size_t button_size, char* body, size_t body_size) {
  const char* a = asker && *asker ? asker : "An app";
  const char* t = target && *target ? target : "another app";
  snprintf(button, button_size, "Open Settings");
  if (prompt) {
    snprintf(id, id_size, "tcc-prompt");
    snprintf(title, title_size, "%s is asking to control %s", a, t);
    snprintf(body, body_size,
             "The macOS box is from %s, not Vexmoor: a script in it wants to drive %s (Apple Events). Choose Don't "
             "Allow unless you asked %s to do this. To change it later: Privacy & Security > Automation > %s.",
             a, t, a, a);
  } else {
    snprintf(id, id_size, "tcc-denied");
    snprintf(title, title_size, "macOS stopped %s controlling %s", a, t);
    snprintf(body, body_size,
             "%s tried to drive %s (Apple Events) and macOS refused, as set before (Don't Allow). Nothing to do if "
             "that is what you want. To allow it: Privacy & Security > Automation > %s, turn on %s.",
             a, t, a, t);
  }
}

// A stored path may start with a {...} part in place of its leading folders. Then the rest has to
// match the end of exe: "{X}\App\a.exe" matches "C:/Programs/App/a.exe". Without braces both
// lengths must be equal, so the whole path is compared.
int desk_tray_path_match(const char* stored, const char* exe) {
  if (!stored || !*stored || !exe || !*exe) return 0;
  const char* rest = stored;
  bool known = stored[0] == '{';
  if (known) {
    const char* close = strchr(stored, '}');
    if (!close) return 0;
    rest = close + 1;
  }
  size_t n = strlen(rest), m = strlen(exe);
  if (n == 0 || n > m) return 0;
  if (!known && n != m) return 0;
  // The match has to begin at a folder boundary, or "{X}a.exe" would also match "/opt/data.exe".
  // The n < m test comes first so that m - n - 1 cannot wrap below zero.
  if (known && n < m && rest[0] != '/' && rest[0] != '\\') {
    char before = exe[m - n - 1];
    if (before != '/' && before != '\\') return 0;
  }
  for (size_t i = 0; i < n; i++)
    if (!same_char(exe[m - n + i], rest[i])) return 0;
  return 1;
}
