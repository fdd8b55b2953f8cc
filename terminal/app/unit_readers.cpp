// The battery's reader checks: the JSON reader of outside data (what the browser reads of the
// DevTools replies), the address bar's reading of typed addresses and the music feed's reader.
// The music feed's reader is not in this build: its line comes with it.
#include <nlohmann/json.hpp>

#include <string>

#include "base/json.h"
#include "termapp/unit.h"
#include "termpanes/url.h"

namespace {

// The browser's replies nest a few levels; 65 nested arrays are read, 66 refused.
constexpr int kBrowserJsonDepth = 64;

std::optional<nlohmann::json> read_json(std::string_view text) {
  return base::jsonReadOutside(text, kBrowserJsonDepth, base::JsonDeep::refused);
}

int check_json(FILE* f) {
  static const char kDoc[] = "{\"a\":[1,\"x\\u00e9\",true,null],\"b\":{\"c\":\"\\ud83d\\ude00\",\"d\":-2.5e1}}";
  static_assert(sizeof kDoc - 1 == 65);
  bool ok = false;
  if (auto doc = read_json(kDoc); doc && doc->is_object()) {
    const auto a = doc->find("a");
    ok = a != doc->end() && a->is_array() && a->size() == 4 && (*a)[0].is_number() && (*a)[0] == 1 && (*a)[1] == "xé" &&
         (*a)[2] == true && (*a)[3].is_null();
    const auto b = doc->find("b");
    ok = ok && b != doc->end() && b->is_object() && b->contains("c") && (*b)["c"] == "\xf0\x9f\x98\x80" &&
         b->contains("d") && (*b)["d"].is_number() && (*b)["d"].get<double>() == -25;
  }
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  for (std::string_view bad :
       {std::string_view("{\"a\":1,}"), std::string_view("[1 2]"), std::string_view("{\"a\"}"),
        std::string_view("\"open"), std::string_view("[1]x"), std::string_view(""), std::string_view(deep)})
    ok = ok && !read_json(bad);
  fprintf(f, "%s json reads Chrome's replies and refuses malformed ones\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

int check_addresses(FILE* f) {
  struct Row {
    const char* typed;
    const char* want;  // null: refused
  };
  const std::string search = std::string(panes::kSearch) + "hello+world";
  const Row urls[10] = {
      {"example.com", "https://example.com"},
      {"localhost:3000/x", "http://localhost:3000/x"},
      {"hello world", search.c_str()},
      {"javascript:alert(1)", nullptr},
      {"/home/you/x y.txt", "file:///home/you/x%20y.txt"},
      {"chrome://settings", "chrome://settings"},
      {"ftp://x", nullptr},
      {"", "vexmoor:welcome"},
      {"https://example.com/a b", "https://example.com/a b"},
      {"http://", nullptr},
  };
  bool ok = true;
  for (const Row& r : urls) {
    std::string out;
    bool taken = panes::wb_url(r.typed, out);
    bool good = r.want ? taken && out == r.want : !taken;
    if (good) continue;
    ok = false;
    fprintf(f, "     address %s -> %s\n", r.typed, taken ? out.c_str() : "(refused)");
  }
  fprintf(f, "%s browser addresses: hosts, searches, files; no scripts or other schemes\n", unit_verdict(ok));
  return ok ? 0 : 1;
}

}  // namespace

int unit_win_menu(FILE* f) { return check_json(f) + check_addresses(f); }
