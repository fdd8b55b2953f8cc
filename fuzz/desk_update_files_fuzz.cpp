// The desktop app's update files as any local process may leave them: "update-now.req" (a verb
// and an id that is only ever plain characters), "update-now.last" (two versions, a time and an
// id, each cut to its width), and the escape every text of "update-now.json" goes through
// (nothing raw below 0x20, an escape never cut, and undone it gives back the text's start).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "deskupdate/desk_update.h"
#include "fuzz_input.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

bool plain(const std::string& s) {
  for (unsigned char c : s)
    if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// The escape undone; false when it holds what the escape never writes.
bool unescape(const std::string& e, std::string& out) {
  for (size_t i = 0; i < e.size(); i++) {
    unsigned char c = static_cast<unsigned char>(e[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (i + 1 >= e.size()) return false;
    char n = e[++i];
    if (n == '"' || n == '\\') {
      out += n;
    } else if (n == 'u' && i + 4 < e.size() && e.compare(i + 1, 2, "00") == 0) {
      out += static_cast<char>(std::stoi(e.substr(i + 3, 2), nullptr, 16));
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      std::string verb, id;
      bool ok = un_parse_req(text, verb, id);
      if (ok == verb.empty() || verb.size() > 11 || id.size() > 47 || !plain(id)) broken("request", text);
      break;
    }
    case 1: {
      std::string from, to, req;
      long long when = 0;
      if (un_parse_last(text, from, to, when, req) &&
          (from.size() > 47 || to.size() > 47 || req.size() > 47 || from.empty() || to.empty() || req == "-"))
        broken("last", text);
      break;
    }
    default: {
      size_t cap = data[0] % 97;
      std::string e = un_escape(text, cap);
      std::string back;
      if (!unescape(e, back) || text.compare(0, back.size(), back) != 0 || e.size() > cap + 5) broken("escape", text);
      if (e.size() < cap && back != text) broken("escape cut short", text);
      break;
    }
  }
  return 0;
}
