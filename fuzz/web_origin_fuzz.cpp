// Origins, loopback and card numbers: an origin is "about:blank", a scheme and ":", or an http
// origin without path, query, fragment or user; it reads back as itself; only http origins are
// loopback; a card number is 13 to 19 digits once blanks and dashes are gone.
#include <cstdio>
#include <cstdlib>

#include "fuzz_input.h"
#include "webpane.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "web_origin: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzzin::text(data, size);
  std::string o = vxm::webOrigin(in);
  check(!o.empty(), "an empty origin");
  bool web = o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0;
  if (web) {
    std::string_view host = std::string_view(o).substr(o.find("://") + 3);
    check(host.find_first_of("/?#@") == std::string_view::npos, "a path, query, fragment or user in the origin");
    check(vxm::webOrigin(o) == o, "an origin that does not read back as itself");
  } else {
    check(o == "about:blank" || o.back() == ':', "an origin of another form");
  }
  if (vxm::webLoopback(in)) check(web || vxm::webOrigin(in).rfind("http", 0) == 0, "loopback that is no http origin");
  if (vxm::webLoopback(o)) check(web, "a loopback origin that is not http");
  if (vxm::luhnCard(in)) {
    size_t digits = 0;
    for (char c : in) {
      if (c >= '0' && c <= '9') digits++;
      else check(c == ' ' || c == '-', "a card number with other characters");
    }
    check(digits >= 13 && digits <= 19, "a card number of another length");
  }
  return 0;
}
