// The remote-control pane's readers of outside text: the Sessions page's messages (in the
// pane's test mode, where nothing runs), `vxm remote status`'s output as the service page's
// state, and the join record of the device folder. Whatever the text, a command line holds
// only checked words, the state is one JSON object with its members in order, and every text
// shown is valid UTF-8 without control or bidi characters.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "deskshell/desk.h"
#include "fuzz_input.h"
#include "remote.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "remote pane: %s\n", what);
  std::abort();
}

bool shown_ok(const std::string& s) {
  if (!base::validUTF8(s)) return false;
  std::string_view rest = s;
  while (!rest.empty()) {
    auto [c, n] = base::decodeRune(rest);
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C)
      return false;
    rest.remove_prefix(n);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(fuzzin::text(data + 1, size - 1));
  remote::state& s = remote::st();
  s.test = true;
  s.t_dir = "/desk/accounts/fuzz";
  s.t_email = "fuzz";
  switch (data[0] % 3) {
    case 0: {
      std::string m = remote::site_state_json(in.c_str());
      auto v = base::jsonParseOrdered(m);
      check(v && v->is_object() && v->size() == 13 && v->begin().key() == "t", "the state is no record");
      for (const char* k : {"name", "where", "hint"}) check(shown_ok((*v)[k].get<std::string>()), "an unsafe text");
      break;
    }
    case 1: {
      desk_remote_open();
      s.dir = "/desk/accounts/fuzz/remote";
      s.test_argv.clear();
      // The message carries the page's token, so every op is tried.
      std::string m = in;
      size_t brace = m.find('{');
      if (brace != std::string::npos) m.insert(brace + 1, "\"tok\":\"" + s.tok + "\",");
      desk_remote_message("rc.do", m.c_str());
      for (char c : s.test_argv)
        check(c != ';' && c != '|' && c != '&' && c != '`' && c != '$' && c != '\n' && c != '<' && c != '>' && c != '"',
              "an unchecked word on a command line");
      desk_remote_left();
      s.dir.clear();
      break;
    }
    default: {
      std::string where, hint;
      remote::join_words(in.c_str(), where, hint);
      check(where.size() < 120 && hint.size() < 400, "join words past their limits");
      check(shown_ok(where) && shown_ok(hint), "unsafe join words");
      check(shown_ok(remote::clean(in, 200)) && remote::clean(in, 200).size() < 200, "a cleaned text is unsafe");
      break;
    }
  }
  s.test = false;
  return 0;
}
