// The RED UVE page's messages in the pane's test mode: whatever the text, the handler answers
// with at most one reply of JSON, acts only on a well-formed message, and never reads past the
// text's end.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "edu.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "edu message: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  edu::edu_state& s = edu::state();
  s.g_test = true;
  s.g_home = "/h/me";
  s.g_desktop = "/h/me/Desktop";
  s.g_test_reply.clear();
  s.g_test_effect.clear();
  s.g_test_replies = 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  desk_edu_message(in.c_str());
  check(s.g_test_replies <= 1, "more than one reply");
  if (!s.g_test_reply.empty()) {
    auto back = base::jsonParse(s.g_test_reply);
    check(back && back->is_object() && back->contains("t"), "a reply that is no object with a kind");
  }
  if (s.g_test_effect.starts_with("open ")) check(edu::url_ok(s.g_test_effect.substr(5)), "an unsafe link opened");
  std::string items;
  if (edu::gh_repos_json(in.c_str(), items)) {
    auto back = base::jsonParse("[" + items + "]");
    check(back && back->is_array(), "repository items that are no JSON");
  }
  return 0;
}
