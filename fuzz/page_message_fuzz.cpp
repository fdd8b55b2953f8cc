// The desktop app's readers of outside messages: a page's message to the bridge and a `vxm`
// answer line. Whatever the text, reading never throws; every string the app takes is valid
// UTF-8 within its limit; what was read writes as JSON that reads back as the same value.
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "deskjson.h"
#include "fuzz_input.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "page message: %s\n", what);
  std::abort();
}

void check_text(const std::string& s, size_t size, const char* what) {
  check(s.size() < size && base::validUTF8(s), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = fuzzin::text(data + 1, size - 1);
  if (data[0] & 1) {
    vxm_answer a = desk_vxm_answer(in);
    check_text(a.email, 200, "email past its limit or not UTF-8");
    check_text(a.web_ticket, 4096, "ticket past its limit or not UTF-8");
    check_text(a.error, 64, "error past its limit or not UTF-8");
    return 0;
  }
  page_msg m = desk_page_read(in);
  check_text(m.t, 32, "kind past its limit or not UTF-8");
  check(m.body.is_object() || m.body.is_null() || m.body.is_primitive() || m.body.is_array(), "odd value");
  // The members the kinds read, with the types and limits they read them with.
  for (const char* name : {"account", "why", "title", "body", "open", "url", "kind", "sid", "folder", "theme", "look",
                           "op", "mode", "cmd", "key", "text", "path", "chars"})
    check_text(jstr(m.body, name, 300), 300, "member past its limit or not UTF-8");
  for (const char* name : {"tid", "x", "y", "w", "h", "id", "add"}) (void)jint(m.body, name, 0);
  (void)jreal(m.body, "frac", 0.4);
  (void)jtrue(m.body, "on");
  // What the app read and writes again reads back as the same value.
  nlohmann::json back = desk_json_read(base::jsonEncode(m.body, false, false));
  check(back == m.body, "the written value does not read back as itself");
  return 0;
}
