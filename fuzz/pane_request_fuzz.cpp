// What agents may send the pane socket and what the app may send the pane hub: the first line of
// the input is a request line, each later line one app message given to a real hub of a desk host
// without a bridge. A decoded request must write back as a line that decodes the same; shown texts
// must keep within their length and carry no control characters; nothing may crash or hang.
#include <cstdio>
#include <cstdlib>

#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "core/client.h"
#include "deskhost/host.h"
#include "panes/panes.h"
#include "wire.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "pane_request: %s\n", what);
  std::abort();
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void checkShown(const std::string& s, size_t max) {
  check(codePoints(s) <= max, "a shown text over its length");
  for (unsigned char c : s) check(c >= 0x20 && c != 0x7f, "a control character in a shown text");
}

vxm::deskHost& host() {
  static auto out = std::make_shared<base::BufferWriter>();
  static auto c = vxm::newClientWith(std::make_shared<base::StringReader>(""), out, out);
  static auto* h = new vxm::deskHost(*c, out);
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  if (auto r = vxm::paneParseReq(first)) {
    std::string line = vxm::paneReqLine(*r);
    check(!line.empty() && line.back() == '\n', "a request line without its end");
    auto again = vxm::paneParseReq(std::string_view(line).substr(0, line.size() - 1));
    check(again.has_value(), "a written request that does not decode");
    check(vxm::paneReqLine(*again) == line, "a request that changes when written again");
    if (base::validUTF8(r->Text)) checkShown(vxm::paneCleanText(r->Text), 240);
    if (base::validUTF8(r->Where)) checkShown(vxm::paneCleanWhere(r->Where), 120);
  }
  if (nl == std::string_view::npos) return 0;
  static auto hub = vxm::newPaneHub(host());
  std::string_view rest = in.substr(nl + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto j = base::jsonParse(l);
    if (!j || !j->is_object()) continue;
    auto t = j->find("t");
    if (t == j->end() || !t->is_string()) continue;
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind.rfind("h.pane.", 0) == 0) hub->line(kind, *j);
  }
  return 0;
}
