/*
 * Turns typed text, or the address a page reports, into an address the browser may open, or
 * refuses it. wb_url trims the text, then reads it as a local path, a host without a scheme, a
 * search or a full address. The welcome page and searches return early; whatever else it builds
 * must pass accepted(). `out` is written only on success.
 */
#include "termpanes/url.h"

#include <cstdio>

namespace panes {

namespace {

// Only `s` is folded to lower case, so `p` must be given in lower case.
bool starts_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); i++) {
    char a = s[i], b = p[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void hex_byte(std::string& out, unsigned char c) {
  // Four bytes hold the percent sign, two digits and the terminator.
  char h[4];
  snprintf(h, sizeof h, "%%%02X", c);
  out += h;
}

bool accepted(std::string_view s) {
  for (std::string_view web : {"https://", "http://"})
    if (starts_nocase(s, web)) return s.size() > web.size() && s[web.size()] != '/';
  for (std::string_view p :
       {"file:///", "data:text/html", "chrome://history", "chrome://settings", "chrome://extensions"})
    if (starts_nocase(s, p)) return true;
  return s == "about:blank";
}

}  // namespace

bool wb_url(std::string_view text, std::string& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  text = text.substr(0, 4095);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.empty() || text == kWelcome) {
    out = kWelcome;
    return true;
  }
  // Runs after trimming, so a line end at the end of the text is accepted but a tab in the middle
  // is refused.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  std::string s;
  const bool drive = text.size() >= 3 && ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
                     text[1] == ':' && (text[2] == '\\' || text[2] == '/');
  if (text.front() == '/' || drive) {
    s = "file://";
    if (text.front() != '/') s += '/';
    std::string path;
    for (char ch : text) {
      if (path.size() >= 4092) break;
      if (ch == '\\') path += '/';
      else if (ch == ' ' || ch == '#' || ch == '%' || ch == '?') hex_byte(path, static_cast<unsigned char>(ch));
      else path += ch;
    }
    s += path;
  } else if (text.find("://") == std::string_view::npos && text.substr(0, 6) != "about:" &&
             text.substr(0, 7) != "chrome:" && text.substr(0, 5) != "data:") {
    std::string_view host = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
    host = host.substr(0, 511);
    const size_t colon = host.rfind(':');
    bool port_ok = colon == std::string_view::npos;
    // What follows the last colon must be digits to count as a port. For "javascript:alert(1)" it
    // is not, so the text goes on without a scheme and accepted() refuses it.
    if (!port_ok) {
      std::string_view port = host.substr(colon + 1);
      port_ok = !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (port_ok) {
      const bool local = host == "localhost" || host.substr(0, 10) == "localhost:" || host.substr(0, 9) == "127.0.0.1";
      // A word with no dot and no port is a search, unless it is a local name.
      if (colon == std::string_view::npos && host.find('.') == std::string_view::npos && !local) {
        s = kSearch;
        for (char ch : text) {
          unsigned char c = static_cast<unsigned char>(ch);
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == '~')
            s += ch;
          else if (c == ' ') s += '+';
          else hex_byte(s, c);
        }
        out = std::move(s);
        return true;
      }
      s = std::string(local ? "http://" : "https://") + std::string(text);
    } else {
      s = text;
    }
  } else {
    s = text;
  }
  if (!accepted(s)) return false;
  out = std::move(s);
  return true;
}

}  // namespace panes
