// The devservice's request parsers: every route's reading of the target, query and JSON body
// (the box upgrade's byte stream is not run). Input: the first line is "METHOD TARGET", the
// lines up to a blank one are headers, the rest is the body.
#include <nlohmann/json.hpp>

#include "base/text.h"

#include "fuzz_input.h"
#include "http.h"
#include "routes.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static devservice::State state("");
  static devservice::Handler app = devservice::makeApp(state);
  std::string_view in = fuzzin::text(data, size);
  devservice::Request req;
  size_t nl = in.find('\n');
  std::string_view first = in.substr(0, nl);
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return 0;
  req.method = std::string(first.substr(0, sp));
  req.target = std::string(first.substr(sp + 1));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(base::trimSpace(line.substr(colon + 1))));
  }
  req.body = std::string(rest);
  devservice::Response resp = app(req);
  (void)resp.status;
  return 0;
}
