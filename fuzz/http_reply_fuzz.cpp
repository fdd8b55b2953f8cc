// The service's replies as base/http reads them: status line, headers, bodies (plain,
// chunked, cut off, longer than the limit) from a loopback server that answers with the
// input and closes.
#include <chrono>

#include "base/http.h"
#include "fuzz_input.h"
#include "fuzz_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzin::answerServer server;
  server.answer(std::string(fuzzin::text(data, size)));
  base::HttpRequest req;
  req.url = server.url() + "/api/me";
  req.headers = {{"Accept", "application/json"}};
  auto r = base::httpDo(base::Context::background(), req, std::chrono::milliseconds(2000), 4096);
  if (r) (void)r->body.size();
  return 0;
}
